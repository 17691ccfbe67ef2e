#!/usr/bin/env bash
# Installs the Debian package on this machine with dpkg, then checks it as an
# operator and an embedder would use it, and removes it again:
#   - amctl from /usr/bin runs the demo and the installed scenario (the
#     libraries through the loader's cache, scustom.pl from /usr/share);
#   - examples/embed builds against /usr, both with find_package and with
#     pkg-config, and runs;
#   - the systemd unit passes `systemd-analyze verify` and scores at most 2.0
#     in `systemd-analyze security` (printed); actionmanagerd from /usr/sbin
#     runs the example configuration's profile (in a scratch folder);
#   - the tree holds what the package says and nothing from the build.
# Needs root (or sudo). A package that was installed before is left installed.
#
# Usage: check_deb.sh PACKAGE.deb SOURCE_DIR
set -euo pipefail

deb=$(realpath "$1") source=$(realpath "$2")
sudo=
[ "$(id -u)" = 0 ] || sudo=sudo
name=$(dpkg-deb --field "$deb" Package)
work=$(mktemp -d)
was_installed=0
dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q '^install ok installed$' && was_installed=1
cleanup() {
  rm -rf "$work"
  if [ "$was_installed" = 0 ]; then
    $sudo dpkg --purge "$name" > /dev/null || true
  fi
}
trap cleanup EXIT

echo "== dpkg -i $(basename "$deb")"
$sudo dpkg -i "$deb"

echo "== the operator's view: amctl from /usr/bin"
libdir=$(dirname "$(dpkg -L "$name" | grep '/libActionManager\.so\.[0-9]*$')")
(cd / && env -i PATH=/usr/bin:/bin amctl demo > "$work/demo.out" 2> "$work/demo.err") ||
  { cat "$work/demo.err" "$work/demo.out" >&2; exit 1; }
resolved=$(ldd /usr/bin/amctl | awk '/libActionManager\.so/ {print $3}')
[ "$(realpath "$resolved")" = "$(realpath "$libdir/libActionManager.so.1")" ] ||
  { echo "check_deb: /usr/bin/amctl loads libActionManager from '$resolved'" >&2; exit 1; }
"$source/packaging/check_installed_amctl.sh" /usr

echo "== the service: the unit, and actionmanagerd from /usr/sbin with the example's profile"
unit=$(dpkg -L "$name" | grep '/systemd/system/actionmanagerd\.service$')
systemd-analyze verify "$unit"
# The exposure score (0 to 10, lower is better); above 2.0 fails, so that a
# weakened unit does not pass unnoticed.
systemd-analyze security --offline=yes --threshold=20 "$unit" > "$work/security.txt" ||
  { cat "$work/security.txt" >&2; echo "check_deb: $unit scores above 2.0" >&2; exit 1; }
grep -F '✗' "$work/security.txt" || true
echo "check_deb: $(tail -n 1 "$work/security.txt")"
# The example configuration as the package installs it, with its folders
# moved into the scratch folder (systemd would make the real ones).
python3 - /etc/actionmanagerd/actionmanagerd.json "$work" > "$work/amd.json" <<'PY'
import json, os, sys
config = json.load(open(sys.argv[1]))
work = sys.argv[2]
# The packaged file lets no one submit anonymously: a submit token, 0600.
with open(work + "/token", "w") as f:
    f.write("check-deb-submit-token\n")
os.chmod(work + "/token", 0o600)
config["listen"].update(port=0, port_file=work + "/port", token_file=work + "/token")
config["socket"]["path"] = work + "/amd.sock"
config.update(state_dir=work + "/state", results_file=work + "/results.jsonl")
print(json.dumps(config))
PY
(cd / && exec env -i PATH=/usr/bin:/bin /usr/sbin/actionmanagerd -c "$work/amd.json" 2> "$work/amd.log") &
daemon=$!
for _ in $(seq 300); do [ -s "$work/port" ] || ! kill -0 "$daemon" 2> /dev/null && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/amd.log" >&2; echo "check_deb: actionmanagerd did not start" >&2; exit 1; }
python3 - "$(cat "$work/port")" <<'PY'
import json, sys, urllib.error, urllib.request
event = {"class": "Disk_Full", "properties": {"EventId": "e1", "Drive": "C:", "FreeMB": 120}}
url = "http://127.0.0.1:%s/v1/events?wait=1" % sys.argv[1]
try:
    urllib.request.urlopen(urllib.request.Request(url, data=json.dumps(event).encode(), method="POST"))
    raise AssertionError("an event without the token was accepted")
except urllib.error.HTTPError as refused:
    assert refused.code == 401, refused.code
request = urllib.request.Request(url, data=json.dumps(event).encode(), method="POST",
                                 headers={"Authorization": "Bearer check-deb-submit-token"})
reply = json.load(urllib.request.urlopen(request, timeout=60))
results = reply["events"][0]["result_events"]
codes = sorted(r["MsgInfo"].rsplit("|", 1)[1] for r in results)
assert codes == ["900", "900", "900", "901"], reply
print("check_deb: the installed daemon ran the example's profile:", codes)
PY
kill -TERM "$daemon"
wait "$daemon" || { cat "$work/amd.log" >&2; echo "check_deb: actionmanagerd did not stop cleanly" >&2; exit 1; }

echo "== the embedder's view: examples/embed against /usr"
"$source/packaging/build_embed.sh" cmake /usr "$work/embed-cmake" "$source/examples/embed"
"$source/packaging/build_embed.sh" pkg-config /usr "$work/embed-pkg-config" "$source/examples/embed"

echo "== the files"
dpkg -L "$name" | grep -E '^/usr/(bin|include/actionmanager|share/actionmanager)/' | head -n 5
if dpkg -L "$name" | grep -vE '^/usr(/|$)|^/\.$|^/etc(/actionmanagerd(/actionmanagerd\.json)?)?$|^/etc/logrotate\.d(/actionmanagerd)?$'; then
  echo "check_deb: files outside /usr, the example configuration and the logrotate snippet" >&2
  exit 1
fi
if [ "$was_installed" = 0 ]; then
  echo "== purge takes the service's state and logs"
  # What systemd makes for a DynamicUser= service that ran.
  for top in /var/lib /var/log; do
    $sudo mkdir -p "$top/private/actionmanagerd"
    $sudo touch "$top/private/actionmanagerd/left-behind"
    $sudo ln -sfn private/actionmanagerd "$top/actionmanagerd"
  done
  $sudo dpkg --purge "$name" > /dev/null
  for left in /var/lib/actionmanagerd /var/lib/private/actionmanagerd \
              /var/log/actionmanagerd /var/log/private/actionmanagerd; do
    if [ -e "$left" ] || [ -L "$left" ]; then
      echo "check_deb: $left is still there after the purge" >&2
      exit 1
    fi
  done
fi
echo "check_deb: $(basename "$deb") installs, runs, embeds and purges"
