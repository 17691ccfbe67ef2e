// What the HTTP server adds to the routes: limits that hold before any work
// (deadlines, connection limits, head and body bounds), the protocol's
// edges, who may do what, TLS. Driven over raw sockets where a client
// library would tidy up what is under test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "testing/daemon.h"
#include "testing/daemon_test.h"
#include "testing/process.h"
#include "testing/tls.h"

namespace amtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The status codes of the responses in `text`, in order.
std::vector<int> Statuses(const std::string& text) {
  static const std::regex kLine("HTTP/1\\.1 ([0-9]{3}) ");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// A request head: `line` ("GET /healthz") with the headers of `extra`.
std::string Head(const std::string& line, const std::string& extra = {}) {
  return line + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A POST of `body` to /v1/events; a head alone when `length` is given.
std::string PostOf(const std::string& body, const std::string& extra = {}, std::size_t length = 0) {
  const std::size_t size = length > 0 ? length : body.size();
  return Head("POST /v1/events", extra + "Content-Length: " + std::to_string(size) + "\r\n") + body;
}

class TransportTest : public DaemonTest {
 protected:
  Json Config() { return BaseConfig({{"P", Rules(Json::array({PageAction()}))}}); }
  void Stop() { ASSERT_EQ(daemon_.Stop(), 0); }
  // Sends `request` on a connection of its own and reads what comes back:
  // up to the end of the first head when `head_only`, else until the daemon
  // closes (after a half-close of ours when `half_close`).
  std::string Exchange(const std::string& request, bool head_only = false,
                       bool half_close = false) {
    Connection conn(daemon_.port());
    EXPECT_TRUE(conn.Send(request));
    if (half_close) ::shutdown(conn.fd(), SHUT_WR);
    return conn.Read(head_only ? "\r\n\r\n" : "");
  }
};

// One daemon with small bounds for every limit that holds on one connection.
TEST_F(TransportTest, ProtocolEdgesAndBoundsAreAnsweredAsHttpSays) {
  Json config = Config();
  config["listen"]["max_header_bytes"] = 1024;
  config["listen"]["max_body_bytes"] = 4096;
  config["listen"]["head_seconds"] = 1;
  config["socket"] = Json{{"path", (dir_.path() / "amd.sock").string()}};
  StartWith(config);
  const std::string event = DiskFull("p").dump();
  // {name, request, half-close, statuses, what the answers say}
  const std::tuple<const char*, std::string, bool, std::vector<int>, std::string> cases[] = {
      {"pipelined requests, each answered in order",
       PostOf(event) + PostOf("nonsense") + Head("GET /healthz", "Connection: close\r\n"),
       false,
       {202, 400, 200},
       ""},
      {"a half-closed request", PostOf(event), true, {202}, ""},
      {"a head over the limit",
       PostOf(event, "X-Filler: " + std::string(2000, 'x') + "\r\n"),
       false,
       {431},
       ""},
      {"a wrong method", Head("GET /v1/events"), false, {405}, "Allow: POST"},
      {"a compressed body",
       PostOf(std::string(64, '\x1f'), "Content-Encoding: gzip\r\n"),
       false,
       {415},
       ""},
      {"a body over the limit", PostOf(std::string(4097, ' ')), false, {413}, ""},
      {"a chunked body over the limit once decoded",
       Head("POST /v1/events", "Transfer-Encoding: chunked\r\n") + "1000\r\n" +
           std::string(4096, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
       false,
       {413},
       ""},
  };
  for (const auto& [name, request, half_close, statuses, says] : cases) {
    SCOPED_TRACE(name);
    const std::string answers = Exchange(request, false, half_close);
    EXPECT_EQ(Statuses(answers), statuses) << answers;
    EXPECT_THAT(answers, HasSubstr(says));
  }
  // Both bodies over the limit count as events refused for their size.
  EXPECT_EQ(daemon_.Metric("actionmanagerd_events_rejected_total{reason=\"too_large\"}"), 2);

  {
    SCOPED_TRACE("an endless chunked body is cut at the limit, whatever the sender goes on with");
    Connection conn(daemon_.port());
    ASSERT_TRUE(conn.Send(Head("POST /v1/events", "Transfer-Encoding: chunked\r\n")));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
      while (sent < (256u << 20) && conn.Send(chunk)) sent += 0x10000;
    });
    const std::string answer = conn.Read("\r\n\r\n");
    sender.join();
    EXPECT_THAT(Statuses(answer), ElementsAre(413)) << answer;
    // The limit, the lingering read and what the sockets hold.
    EXPECT_LT(sent.load(), 64u << 20);
  }
  // The socket's lines get the same bounds: a line over the limit, or one
  // that trickles past its deadline, is refused and ends the connection.
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a trickled socket line" : "an endless socket line");
    Connection conn(daemon_.socket_path());
    std::atomic<bool> answered{false};
    std::thread sender([&] {
      const std::string more = trickle ? "x" : std::string(4096, 'x');
      while (!answered && conn.Send(more)) ::poll(nullptr, 0, 50);  // the trickle's pace
    });
    // What the daemon said stays readable after it closed.
    const std::string got = conn.Read("\n");
    answered = true;
    sender.join();
    EXPECT_THAT(got, HasSubstr(trickle ? "\"status\":408" : "\"status\":413"));
  }
}

// A reader that does not read is cut once its buffer is full; its stream's
// place is free again.
TEST_F(TransportTest, ASlowStreamReaderIsCutAndItsPlaceFreed) {
  Json config = Config();
  config["listen"]["max_streams"] = 1;
  config["listen"]["stream_buffer_bytes"] = 4096;
  StartWith(config);
  Connection reader(daemon_.port(), 4096);
  ASSERT_TRUE(reader.Send(Head("GET /v1/results?logs=1")));
  auto client = daemon_.Client();
  Json big = DiskFull("big");
  big["properties"]["Drive"] = std::string(60000, 'd');
  EXPECT_TRUE(WaitFor([&] {
    Post(*client, Json::array({big, big, big, big}).dump());
    return reader.Closed();
  }));
  EXPECT_TRUE(WaitFor(
      [&] { return Statuses(Exchange(Head("GET /v1/results"), true)) == std::vector<int>{200}; }));
}

TEST_F(TransportTest, TrickledHeadsAreCutAtTheirDeadlineWhileOthersAreServed) {
  for (const int count : {16, 200}) {
    SCOPED_TRACE(count);
    Json config = Config();
    config["listen"]["head_seconds"] = 2;
    config["listen"]["max_connections"] = 512;
    config["listen"]["max_connections_per_peer"] = 512;
    StartWith(config);
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < count; ++i) {
      slow.push_back(std::make_unique<Connection>(daemon_.port()));
      ASSERT_TRUE(slow.back()->Send("POST /v1/events HTTP/1.1\r\nHost: t\r\n"));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    std::thread trickler([&] {
      // A byte to each every 100 ms: never idle, never done.
      while (!stop) {
        int closed = 0;
        for (auto& conn : slow) closed += (conn->Closed() || !conn->Send("x")) ? 1 : 0;
        cut = closed;
        ::poll(nullptr, 0, 100);
      }
    });
    auto client = daemon_.Client();
    const auto health = client->Get("/healthz");
    const Reply posted = Post(*client, DiskFull("during").dump());
    const int cut_by_then = cut;
    EXPECT_TRUE(WaitFor([&] { return cut == count; }));
    stop = true;
    trickler.join();
    EXPECT_EQ(std::make_pair(health ? health->status : 0, posted.status), std::make_pair(200, 202));
    EXPECT_LT(cut_by_then, count);  // they were still trickling
    client.reset();
    Stop();
  }
}

// Over a connection limit a request is answered 503 at once, never left
// waiting; the probes still answer.
TEST_F(TransportTest, OverALimitRequestsGet503AndProbesStillAnswer) {
  for (const auto& [name, all, per_peer] :
       {std::tuple("all connections", 4, 64), std::tuple("one peer's", 64, 4)}) {
    SCOPED_TRACE(name);
    Json config = Config();
    config["listen"]["max_connections"] = all;
    config["listen"]["max_connections_per_peer"] = per_peer;
    config["listen"]["max_streams"] = 1;
    StartWith(config);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Connection>(daemon_.port()));
    const std::string answer = Exchange(PostOf(DiskFull("over").dump()));
    EXPECT_THAT(Statuses(answer), ElementsAre(503)) << answer;
    EXPECT_THAT(answer, HasSubstr("Retry-After: 1"));
    EXPECT_THAT(Statuses(Exchange(Head("GET /healthz"), true)), ElementsAre(200));
    idle.clear();
    Stop();
  }
}

TEST_F(TransportTest, SendersAndReadersNeedTheirOwnTokensOrWhatTheConfigurationOpens) {
  const std::string submit = "submit-token-0123456789", read = "read-token-0123456789";
  Json config = Config();
  config["listen"]["token_file"] = WriteToken(dir_, "submit", submit);
  config["listen"]["read_token_file"] = WriteToken(dir_, "read", read);
  StartWith(config);
  const auto as = [](const std::string& token) {
    return "Authorization: Bearer " + token + "\r\n";
  };
  const std::string event = DiskFull("a").dump();
  const std::pair<std::string, int> cases[] = {
      {PostOf(event), 401},
      {PostOf(event, as(read)), 401},
      {PostOf(event, as(submit)), 202},
      {Head("POST /v1/alertmanager", "Content-Length: 2\r\n") + "{}", 401},
      // Refused from the head: the 100 MiB body is never sent.
      {PostOf("", "", 100u << 20), 401},
      {Head("GET /v1/results", as(submit)), 401},
      {Head("GET /v1/results", as(read)), 200},
      {Head("GET /metrics"), 401},
      {Head("GET /metrics", as(read)), 200},
      {Head("GET /healthz"), 200},
  };
  for (const auto& [request, status] : cases) {
    SCOPED_TRACE(request.substr(0, 200));
    const std::string answer = Exchange(request, true);
    EXPECT_THAT(Statuses(answer), ElementsAre(status)) << answer;
  }

  // Without a token, anonymous senders may only do what the configuration opens.
  Stop();
  config = Config();
  config["listen"]["anonymous_submit"] = false;
  StartWith(config);
  const std::string answer =
      Exchange(PostOf(event) + Head("GET /metrics", "Connection: close\r\n"));
  // The refusal closes the connection: the second request is never read.
  EXPECT_THAT(Statuses(answer), ElementsAre(403)) << answer;
  EXPECT_THAT(answer, HasSubstr("listen.anonymous_submit"));
}

TEST_F(TransportTest, TlsServesWithTheConfiguredIdentityAndReloadsIt) {
  // Serves `name`'s certificate: the files the configuration names are
  // replaced whole, as an operator's deployment would.
  const auto make = [&](const std::string& name) {
    const auto made = MakeCertificates(dir_, name);
    ASSERT_TRUE(made.has_value());
    using Files = std::pair<std::filesystem::path, std::string>;
    for (const auto& [from, to] :
         {Files{made->cert, "server.pem"}, Files{made->key, "server.key"}}) {
      std::filesystem::copy_file(from, dir_ / (to + ".new"),
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(dir_ / (to + ".new"), dir_ / to);
    }
  };
  make("first");
  Json config = Config();
  config["listen"]["tls_cert_file"] = (dir_ / "server.pem").string();
  config["listen"]["tls_key_file"] = (dir_ / "server.key").string();
  config["listen"]["token_file"] = WriteToken(dir_, "submit", "submit-token-0123456789");
  StartWith(config);
  const auto post = [&](const std::string& ca) {
    return amtest::Run("/usr/bin/curl",
                       {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert",
                        (dir_ / ca).string(), "-H", "Authorization: Bearer submit-token-0123456789",
                        "--data-binary", DiskFull("tls").dump(),
                        "https://127.0.0.1:" + std::to_string(daemon_.port()) + "/v1/events"})
        .out;
  };
  EXPECT_EQ(post("first-ca.pem"), "202");
  make("second");
  daemon_.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return post("second-ca.pem") == "202"; }));
  EXPECT_NE(post("first-ca.pem"), "202");
}

}  // namespace
}  // namespace amtest
