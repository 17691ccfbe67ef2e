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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "testing/daemon.h"
#include "testing/process.h"
#include "testing/tls.h"

namespace amtest {
namespace {

using ::testing::HasSubstr;

// The status codes of the responses in `text`, in order.
std::vector<int> Statuses(const std::string& text) {
  static const std::regex kLine("HTTP/1\\.1 ([0-9]{3}) ");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// A POST of `body` to /v1/events; a head alone when `length` is given.
std::string PostOf(const std::string& body, const std::string& extra = {}, std::size_t length = 0) {
  return "POST /v1/events HTTP/1.1\r\nHost: t\r\n" + extra + "Content-Length: " +
         std::to_string(length > 0 ? length : body.size()) + "\r\n\r\n" + body;
}

class TransportTest : public ::testing::Test {
 protected:
  Json Config() { return BaseConfig({{"P", Rules(Json::array({PageAction()}))}}); }
  void StartWith(const Json& config) { ASSERT_TRUE(daemon_.Start(config)) << daemon_.log(); }
  std::string Token(const std::string& name, const std::string& token) {
    return WriteToken(dir_, name, token);
  }

  TempDir dir_;
  DaemonProcess daemon_{dir_};
};

TEST_F(TransportTest, ProtocolEdgesAreAnsweredAsHttpSays) {
  Json config = Config();
  config["listen"]["max_header_bytes"] = 1024;
  config["listen"]["max_body_bytes"] = 4096;
  StartWith(config);
  const std::string event = DiskFull("p").dump();
  struct Case {
    const char* name;
    std::string request;
    bool half_close;
    std::vector<int> statuses;
    std::string says;  // in the answers
  };
  const Case cases[] = {
      {"pipelined requests, each answered in order",
       PostOf(event) + PostOf("nonsense") + "GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
       false, {202, 400, 200}, ""},
      {"a half-closed request", PostOf(event), true, {202}, ""},
      {"a head over the limit", PostOf(event, "X-Filler: " + std::string(2000, 'x') + "\r\n"), false,
       {431}, ""},
      {"a wrong method", "GET /v1/events HTTP/1.1\r\nHost: t\r\n\r\n", false, {405}, "Allow: POST"},
      {"a compressed body", PostOf(std::string(64, '\x1f'), "Content-Encoding: gzip\r\n"), false, {415}, ""},
      {"a body over the limit", PostOf(std::string(4097, ' ')), false, {413}, ""},
      {"a chunked body over the limit once decoded",
       "POST /v1/events HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string("1000\r\n") + std::string(4096, ' ') + "\r\n1\r\n \r\n0\r\n\r\n",
       false, {413}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(daemon_.port());
    ASSERT_TRUE(conn.Send(c.request));
    if (c.half_close) ::shutdown(conn.fd(), SHUT_WR);
    const std::string answers = conn.Read();
    EXPECT_EQ(Statuses(answers), c.statuses) << answers;
    EXPECT_THAT(answers, HasSubstr(c.says));
  }
  // Both bodies over the limit count as events refused for their size.
  EXPECT_EQ(daemon_.Metric("actionmanagerd_events_rejected_total{reason=\"too_large\"}"), 2);
}

// Reading stops at the limit: a 256 MiB chunked body is answered with 413
// after a bounded part of it, whatever the sender goes on sending.
TEST_F(TransportTest, AnEndlessChunkedBodyIsCutAtTheLimit) {
  StartWith(Config());
  Connection conn(daemon_.port());
  ASSERT_TRUE(conn.Send("POST /v1/events HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  constexpr std::size_t kTotal = 256u << 20;
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    while (sent < kTotal && conn.Send(chunk)) sent += 0x10000;
  });
  const std::string answer = conn.Read("\r\n\r\n");
  sender.join();
  EXPECT_EQ(Statuses(answer), std::vector<int>{413}) << answer;
  // The 1 MiB limit, the lingering read and what the sockets hold.
  EXPECT_LT(sent.load(), 64u << 20);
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
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(posted.status, 202);
    EXPECT_LT(cut_by_then, count);  // they were still trickling
    client.reset();
    daemon_.Signal(SIGTERM);
    ASSERT_EQ(daemon_.WaitExit(), 0);
  }
}

// Over a connection limit a request is answered 503 at once, never left
// waiting; the probes still answer.
TEST_F(TransportTest, OverALimitRequestsGet503AndProbesStillAnswer) {
  struct Case {
    const char* name;
    int all;
    int per_peer;
  };
  for (const Case& c : {Case{"all connections", 4, 64}, Case{"one peer's", 64, 4}}) {
    SCOPED_TRACE(c.name);
    Json config = Config();
    config["listen"]["max_connections"] = c.all;
    config["listen"]["max_connections_per_peer"] = c.per_peer;
    config["listen"]["max_streams"] = 1;
    StartWith(config);
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Connection>(daemon_.port()));
    Connection refused(daemon_.port());
    ASSERT_TRUE(refused.Send(PostOf(DiskFull("over").dump())));
    const std::string answer = refused.Read();
    EXPECT_EQ(Statuses(answer), std::vector<int>{503}) << answer;
    EXPECT_THAT(answer, HasSubstr("Retry-After: 1"));
    Connection probe(daemon_.port());
    ASSERT_TRUE(probe.Send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_EQ(Statuses(probe.Read()), std::vector<int>{200});
    idle.clear();
    daemon_.Signal(SIGTERM);
    ASSERT_EQ(daemon_.WaitExit(), 0);
  }
}

TEST_F(TransportTest, SendersAndReadersNeedTheirOwnTokens) {
  const std::string submit = "submit-token-0123456789";
  const std::string read = "read-token-0123456789";
  Json config = Config();
  config["listen"]["token_file"] = Token("submit", submit);
  config["listen"]["read_token_file"] = Token("read", read);
  StartWith(config);
  const auto bearer = [](const std::string& token) {
    return token.empty() ? std::string() : "Authorization: Bearer " + token + "\r\n";
  };
  const std::string event = DiskFull("a").dump();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"an event without a token", PostOf(event), 401},
      {"an event with the read token", PostOf(event, bearer(read)), 401},
      {"an event with the submit token", PostOf(event, bearer(submit)), 202},
      {"a notification without a token",
       "POST /v1/alertmanager HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}", 401},
      // Refused from the head: the 100 MiB body is never sent.
      {"a large body without a token", PostOf("", "", 100u << 20), 401},
      {"the stream with the submit token", "GET /v1/results HTTP/1.1\r\nHost: t\r\n" + bearer(submit) + "\r\n", 401},
      {"the stream with the read token", "GET /v1/results HTTP/1.1\r\nHost: t\r\n" + bearer(read) + "\r\n", 200},
      {"the metrics without a token", "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", 401},
      {"the metrics with the read token", "GET /metrics HTTP/1.1\r\nHost: t\r\n" + bearer(read) + "\r\n", 200},
      {"the probe without a token", "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(daemon_.port());
    ASSERT_TRUE(conn.Send(c.request));
    const std::string answer = conn.Read("\r\n\r\n");
    EXPECT_EQ(Statuses(answer), std::vector<int>{c.status}) << answer;
  }
}

TEST_F(TransportTest, WithoutATokenAnonymousAccessIsOnlyWhatTheConfigurationOpens) {
  Json config = Config();
  config["listen"]["anonymous_submit"] = false;
  StartWith(config);
  Connection conn(daemon_.port());
  ASSERT_TRUE(conn.Send(PostOf(DiskFull("a").dump()) + "GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const std::string answer = conn.Read();
  // The refusal closes the connection: the second request is never read.
  EXPECT_EQ(Statuses(answer), std::vector<int>{403}) << answer;
  EXPECT_THAT(answer, HasSubstr("listen.anonymous_submit"));
}

// A reader that does not read is cut once its buffer is full; its stream's
// place is free again.
TEST_F(TransportTest, ASlowStreamReaderIsCutAndItsPlaceFreed) {
  Json config = Config();
  config["listen"]["max_streams"] = 1;
  config["listen"]["stream_buffer_bytes"] = 4096;
  StartWith(config);
  Connection reader(daemon_.port(), 4096);
  ASSERT_TRUE(reader.Send("GET /v1/results?logs=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto client = daemon_.Client();
  Json event = DiskFull("big");
  event["properties"]["Drive"] = std::string(60000, 'd');
  EXPECT_TRUE(WaitFor([&] {
    Post(*client, Json::array({event, event, event, event}).dump());
    return reader.Closed();
  }));
  const auto again = [&] {
    Connection second(daemon_.port());
    second.Send("GET /v1/results HTTP/1.1\r\nHost: t\r\n\r\n");
    return Statuses(second.Read("\r\n\r\n")) == std::vector<int>{200};
  };
  EXPECT_TRUE(WaitFor(again));
}

// The socket's lines get the same bounds: a line over the limit, or one
// that trickles past its deadline, is refused and ends the connection.
TEST_F(TransportTest, SocketLinesThatNeverEndAreCut) {
  Json config = Config();
  config["socket"] = Json{{"path", (dir_.path() / "amd.sock").string()}};
  config["listen"]["head_seconds"] = 1;
  config["listen"]["max_body_bytes"] = 1024;
  StartWith(config);
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "a trickled line" : "an endless line");
    Connection conn(daemon_.socket_path());
    const int fd = conn.fd();
    ASSERT_GE(fd, 0);
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || got.find('\n') != std::string::npos) return true;
      // Closed by the daemon: what it said is still to be read.
      if (::send(fd, trickle ? "x" : std::string(4096, 'x').c_str(), trickle ? 1 : 4096,
                 MSG_NOSIGNAL) < 0 && n < 0 && errno != EAGAIN) {
        return true;
      }
      ::poll(nullptr, 0, 50);  // the trickle's pace
      return false;
    }));
    EXPECT_THAT(got, HasSubstr(trickle ? "\"status\":408" : "\"status\":413"));
  }
}

TEST_F(TransportTest, TlsServesWithTheConfiguredIdentityAndReloadsIt) {
  const auto shell = [](const std::string& command) { return amtest::Run("/bin/sh", {"-c", command}); };
  // Serves `name`'s certificate: the files the configuration names are
  // replaced whole, as an operator's deployment would.
  const auto make = [&](const std::string& name) {
    const auto made = MakeCertificates(dir_, name);
    if (!made) return false;
    const auto replace = [&](const std::filesystem::path& from, const std::string& to) {
      std::filesystem::copy_file(from, dir_ / (to + ".new"),
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::rename(dir_ / (to + ".new"), dir_ / to);
    };
    replace(made->cert, "server.pem");
    replace(made->key, "server.key");
    return true;
  };
  ASSERT_TRUE(make("first"));
  Json config = Config();
  config["listen"]["tls_cert_file"] = (dir_.path() / "server.pem").string();
  config["listen"]["tls_key_file"] = (dir_.path() / "server.key").string();
  config["listen"]["token_file"] = Token("submit", "submit-token-0123456789");
  StartWith(config);
  const auto post = [&](const std::string& ca) {
    const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --cacert " +
                            (dir_.path() / ca).string() +
                            " -H 'Authorization: Bearer submit-token-0123456789' --data-binary '" +
                            DiskFull("tls").dump() + "' https://127.0.0.1:" +
                            std::to_string(daemon_.port()) + "/v1/events";
    return shell(cmd).out;
  };
  EXPECT_EQ(post("first-ca.pem"), "202");
  ASSERT_TRUE(make("second"));
  daemon_.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return post("second-ca.pem") == "202"; }));
  EXPECT_NE(post("first-ca.pem"), "202");
}

}  // namespace
}  // namespace amtest
