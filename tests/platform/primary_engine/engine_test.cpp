#include "platform/primary_engine/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "platform/net/socks5.h"
#include "tests/support/fake_sysproxy.h"
#include "tests/support/local_servers.h"
#include "tests/support/socks_udp_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unanswered_listener.h"

namespace tovlen::primary_engine {
namespace {

using testing::Curl;

std::string Q(const std::string& s) {
  return "'" + s + "'";
}

// One started engine and its context.
struct Running {
  std::shared_ptr<Context> context;
  std::unique_ptr<Engine> engine;
  std::uint16_t port(std::size_t i = 0) const { return engine->ListenPorts().at(i); }
  void Stop() {
    engine->Close();
    context->Cancel();
  }
};

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_ = new testing::TestCert();
    // The urltest measurements verify the origin's certificate against the default roots.
    setenv("SSL_CERT_FILE", cert_->cert().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  // Parses, creates and starts `doc`; fails the test on any error.
  Running Start(const std::string& doc, std::function<void(Context&)> prepare = nullptr) {
    Running r;
    r.context = NewContext(proxy_);
    if (prepare) {
      prepare(*r.context);
    }
    auto options = Parse(*r.context, doc);
    EXPECT_TRUE(options) << options.error().text();
    auto engine = Create(r.context, std::move(*options));
    EXPECT_TRUE(engine) << engine.error().text();
    r.engine = std::move(*engine);
    auto started = r.engine->Start();
    EXPECT_TRUE(started) << started.error().text();
    return r;
  }

  std::string cacert() const { return "--cacert " + Q(cert_->cert().string()); }

  static testing::TestCert* cert_;
  std::shared_ptr<testing::FakeSysproxy> proxy_ = std::make_shared<testing::FakeSysproxy>();
  testing::OriginServer http_{"plain"};
  testing::OriginServer https_{"secure", cert_};
};

testing::TestCert* EngineTest::cert_ = nullptr;

const char* kDirect =
    R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1",)"
    R"("listen_port":0}],"outbounds":[{"type":"direct"}]})";

TEST_F(EngineTest, ProxiesHttpAndSocksClientsToLocalOrigins) {
  Running e = Start(kDirect);
  const std::string mixed = "127.0.0.1:" + std::to_string(e.port());
  const std::string h = std::to_string(http_.port());
  const std::string s = std::to_string(https_.port());
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"http forwarding", "-x http://" + mixed + " http://127.0.0.1:" + h + "/fwd", "plain /fwd"},
      {"http connect", "-p -x http://" + mixed + " http://127.0.0.1:" + h + "/tunnel",
       "plain /tunnel"},
      {"https through connect",
       "-x http://" + mixed + " " + cacert() + " https://localhost:" + s + "/secure",
       "secure /secure"},
      {"socks5", "-x socks5://" + mixed + " http://127.0.0.1:" + h + "/socks", "plain /socks"},
      {"socks5 remote name", "-x socks5h://" + mixed + " http://localhost:" + h + "/name",
       "plain /name"},
      {"socks5 remote name tls",
       "-x socks5h://" + mixed + " " + cacert() + " https://localhost:" + s + "/s5", "secure /s5"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.exit, 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
  // Forwarded requests reach the origin in origin form; names stay names until the dial.
  bool saw_origin_form = false;
  bool saw_name = false;
  for (const auto& head : http_.heads()) {
    saw_origin_form |= head.starts_with("GET /fwd HTTP/1.1\r\n");
    saw_name |=
        head.starts_with("GET /name ") && head.find("Host: localhost:" + h) != std::string::npos;
  }
  EXPECT_TRUE(saw_origin_form);
  EXPECT_TRUE(saw_name);
  e.Stop();
}

TEST_F(EngineTest, UsersMustPresentAPair) {
  Running e = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0,)"
      R"("users":[{"username":"bob","password":"other"},{"username":"alice","password":"s3cret"}]}],)"
      R"("outbounds":[{"type":"direct"}]})");
  const std::string port = std::to_string(e.port());
  const std::string target = " http://127.0.0.1:" + std::to_string(http_.port()) + "/auth";
  struct Case {
    const char* name;
    std::string proxy;
    bool ok;
  };
  const Case cases[] = {
      {"http right pair", "http://alice:s3cret@127.0.0.1:" + port, true},
      {"http wrong password", "http://alice:wrong@127.0.0.1:" + port, false},
      {"http pair of two users", "http://alice:other@127.0.0.1:" + port, false},
      {"http missing", "http://127.0.0.1:" + port, false},
      {"connect right pair", "http://alice:s3cret@127.0.0.1:" + port + " -p", true},
      {"connect missing", "http://127.0.0.1:" + port + " -p", false},
      {"socks right pair", "socks5h://alice:s3cret@127.0.0.1:" + port, true},
      {"socks wrong password", "socks5h://alice:wrong@127.0.0.1:" + port, false},
      {"socks missing", "socks5h://127.0.0.1:" + port, false},
  };
  for (const auto& c : cases) {
    auto r = Curl("-f -x " + c.proxy + target);
    EXPECT_EQ(r.exit == 0, c.ok) << c.name << ": curl exit " << r.exit;
    if (c.ok) {
      EXPECT_EQ(r.out, "plain /auth") << c.name;
    }
  }
  auto refused =
      Curl("-o /dev/null -w '%{http_code}' -x http://alice:wrong@127.0.0.1:" + port + target);
  EXPECT_EQ(refused.out, "407");
  for (const auto& head : http_.heads()) {
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
  }
  e.Stop();
}

// A TCP listener on 127.0.0.1 with a port of its own (in `port`); -1 when none could be made.
int ListenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// One origin connection that reads a request up to `end`, answers, and then keeps whatever else
// reaches it until the proxy closes the connection.
class RecordingOrigin {
 public:
  explicit RecordingOrigin(std::string end)
      : end_(std::move(end)), listener_(ListenOnLoopback(1, port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingOrigin() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(listener_);
  }
  int port() const { return port_; }
  // After the proxy has closed the connection.
  const std::string& request() {
    if (thread_.joinable()) {
      thread_.join();
    }
    return request_;
  }
  const std::string& extra() const { return extra_; }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[4096];
    std::string got;
    ssize_t n;
    while (got.find(end_) == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t cut = std::min(got.size(), got.find(end_) + end_.size());
    request_ = got.substr(0, cut);
    extra_ = got.substr(cut);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      extra_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  std::string end_;
  int port_ = 0;  // before listener_, which sets it
  int listener_ = -1;
  std::thread thread_;
  std::string request_, extra_;
};

// A forwarded request goes to the origin with its body and nothing after it: a request the
// client pipelines behind it, with the proxy credentials in it, never reaches that origin.
TEST_F(EngineTest, ForwardedRequestCarriesItsBodyAndNothingAfterIt) {
  Running e = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0,)"
      R"("users":[{"username":"alice","password":"s3cret"}]}],"outbounds":[{"type":"direct"}]})");
  const std::string auth = "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n";
  struct Case {
    const char* name;
    std::string fields;  // of the first request, after its request line
    std::string body;
    std::string end;  // the last bytes of what the origin must get
  };
  const Case cases[] = {
      {"no body", "", "", "\r\n\r\n"},
      {"length", "Content-Length: 8\r\n", "helloEND", "END"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingOrigin origin(c.end);
    const std::string at = "http://127.0.0.1:" + std::to_string(origin.port());
    const std::string first =
        "POST " + at + "/first HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + c.fields + "\r\n" + c.body;
    const std::string second =
        "GET " + at + "/second HTTP/1.1\r\nHost: other.test\r\n" + auth + "\r\n";

    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::address_v4::loopback(), e.port()});
    asio::write(client, asio::buffer(first + second));
    std::string answer;
    asio::error_code ec;
    asio::read(client, asio::dynamic_buffer(answer), ec);
    client.close();

    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    const std::string& got = origin.request();
    EXPECT_TRUE(got.starts_with("POST /first HTTP/1.1\r\n")) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    EXPECT_EQ(got.find("Proxy-Authorization"), std::string::npos) << got;
    EXPECT_EQ(origin.extra(), "");
  }
  e.Stop();
}

TEST_F(EngineTest, LogGoesToItsFileWithoutSecrets) {
  testing::TempDir dir;
  const auto path = dir / "engine.log";
  Running e = Start(R"({"log":{"level":"debug","output":")" + path.string() +
                    R"(","timestamp":true},"inbounds":[{"type":"mixed","tag":"in",)"
                    R"("listen":"127.0.0.1","listen_port":0,)"
                    R"("users":[{"username":"alice","password":"s3cret"}]}],)"
                    R"("outbounds":[{"type":"direct","tag":"out"}]})");
  Curl("-x http://alice:s3cret@127.0.0.1:" + std::to_string(e.port()) +
       " http://127.0.0.1:" + std::to_string(http_.port()) + "/logged");
  Curl("-x http://alice:wrong@127.0.0.1:" + std::to_string(e.port()) +
       " http://127.0.0.1:" + std::to_string(http_.port()) + "/refused");
  e.Stop();
  const std::string log = testing::ReadFile(path);
  EXPECT_NE(log.find("DEBUG [in] 127.0.0.1:" + std::to_string(http_.port()) + " via out"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("http: authentication required"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("20")) << log;  // a timestamp leads each line
}

TEST_F(EngineTest, RoutesByInboundAndDomain) {
  Running e = Start(R"({"log":{"disabled":true},"inbounds":[)"
                    R"({"type":"mixed","tag":"in-a","listen":"127.0.0.1","listen_port":0},)"
                    R"({"type":"mixed","tag":"in-b","listen":"127.0.0.1","listen_port":0}],)"
                    R"("outbounds":[{"type":"direct","tag":"out"},{"type":"block","tag":"deny"}],)"
                    R"("route":{"rules":[{"inbound":["in-b"],"outbound":"deny"},)"
                    R"({"domain_suffix":"LOCALHOST","port":[)" +
                    std::to_string(http_.port()) + R"(],"outbound":"deny"}],"final":"out"}})");
  const std::string a = "socks5h://127.0.0.1:" + std::to_string(e.port(0));
  const std::string b = "socks5h://127.0.0.1:" + std::to_string(e.port(1));
  const std::string h = std::to_string(http_.port());
  const std::string s = std::to_string(https_.port());
  struct Case {
    const char* name;
    std::string args;
    bool ok;
  };
  const Case cases[] = {
      {"in-a by address", "-x " + a + " http://127.0.0.1:" + h + "/", true},
      {"in-a by name on the blocked port", "-x " + a + " http://localhost:" + h + "/", false},
      {"in-a by name on another port", "-x " + a + " " + cacert() + " https://localhost:" + s,
       true},
      {"in-b", "-x " + b + " http://127.0.0.1:" + h + "/", false},
      {"in-b over http",
       "-f -x http://127.0.0.1:" + std::to_string(e.port(1)) + " http://127.0.0.1:" + h + "/",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Curl(c.args).exit == 0, c.ok) << c.name;
  }
  e.Stop();
}

TEST_F(EngineTest, UdpAssociateFollowsTheRoute) {
  asio::io_context io;
  using asio::ip::udp;
  udp::socket allowed(io, {asio::ip::make_address("127.0.0.1"), 0});
  udp::socket denied(io, {asio::ip::make_address("127.0.0.1"), 0});
  Running e = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"in","listen":"127.0.0.1",)"
      R"("listen_port":0}],"outbounds":[{"type":"direct","tag":"out"},{"type":"block","tag":"deny"}],)"
      R"("route":{"rules":[{"network":"udp","port":)" +
      std::to_string(denied.local_endpoint().port()) + R"(,"outbound":"deny"}]}})");

  asio::ip::tcp::socket control(io);
  control.connect({asio::ip::make_address("127.0.0.1"), e.port()});
  asio::write(control, asio::buffer(net::socks5::BuildGreeting(false)));
  std::uint8_t choice[2];
  asio::read(control, asio::buffer(choice));
  asio::write(control, asio::buffer(net::socks5::BuildRequest(net::socks5::Command::kUdpAssociate,
                                                              {"0.0.0.0", 0})));
  std::uint8_t reply[10];
  asio::read(control, asio::buffer(reply));
  auto bound = net::socks5::ParseReply(net::Bytes(reply, sizeof reply));
  ASSERT_TRUE(bound.complete());
  ASSERT_EQ(bound.value.reply, net::socks5::Reply::kSucceeded);
  const udp::endpoint relay(asio::ip::make_address(bound.value.bound.host), bound.value.bound.port);

  udp::socket client(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto send = [&](const udp::socket& to, std::string_view payload) {
    auto datagram = net::socks5::BuildUdpHeader({"127.0.0.1", to.local_endpoint().port()});
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    client.send_to(asio::buffer(datagram), relay);
  };
  // The blocked datagram goes first, so that had it passed, it would be answered first.
  send(denied, "to-denied");
  send(allowed, "to-allowed");
  char in[256];
  udp::endpoint from;
  const std::size_t n = allowed.receive_from(asio::buffer(in), from);
  EXPECT_EQ(std::string(in, n), "to-allowed");
  allowed.send_to(asio::buffer("answer", 6), from);
  std::uint8_t back[256];
  const std::size_t m = client.receive(asio::buffer(back));
  auto header = net::socks5::ParseUdpHeader(net::Bytes(back, m));
  ASSERT_TRUE(header.complete());
  EXPECT_EQ(header.value.destination.port, allowed.local_endpoint().port());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back) + header.used, m - header.used),
            "answer");
  EXPECT_EQ(denied.available(), 0u);
  e.Stop();
}

TEST_F(EngineTest, SocksOutboundThroughSecondInstance) {
  Running far = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"far","listen":"127.0.0.1",)"
      R"("listen_port":0,"users":[{"username":"link","password":"pw"}]}],)"
      R"("outbounds":[{"type":"direct"}]})");
  auto near_doc = [&](const std::string& password) {
    return R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
           R"("listen_port":0}],"outbounds":[{"type":"socks","tag":"link","server":"127.0.0.1",)"
           R"("server_port":)" +
           std::to_string(far.port()) + R"(,"version":"5","username":"link","password":")" +
           password + R"(","connect_timeout":"5s"}]})";
  };
  Running near = Start(near_doc("pw"));
  auto r = Curl("-x socks5h://127.0.0.1:" + std::to_string(near.port()) + " " + cacert() +
                " https://localhost:" + std::to_string(https_.port()) + "/chain");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "secure /chain");
  auto h = Curl("-x http://127.0.0.1:" + std::to_string(near.port()) +
                " http://localhost:" + std::to_string(http_.port()) + "/chain-http");
  EXPECT_EQ(h.out, "plain /chain-http");
  near.Stop();

  Running wrong = Start(near_doc("nope"));
  auto refused =
      Curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(wrong.port()) +
           " http://localhost:" + std::to_string(http_.port()) + "/");
  EXPECT_EQ(refused.out, "502");
  wrong.Stop();
  far.Stop();
}

// A urltest group over a member behind a slowed relay and a direct path to the same instance.
class UrlTestGroup : public EngineTest {
 protected:
  UrlTestGroup()
      : far_(Start(R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
                   R"("listen_port":0}],"outbounds":[{"type":"direct"}]})")),
        slow_(far_.port(), std::chrono::milliseconds(150)) {}
  ~UrlTestGroup() override { far_.Stop(); }

  std::string Doc(int tolerance, const std::string& extra = "") {
    return R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
           R"("listen_port":0}],"outbounds":[{"type":"urltest","tag":"auto",)"
           R"("outbounds":["slow","fast"],"url":"https://localhost:)" +
           std::to_string(https_.port()) + R"(/probe","interval":"1m","tolerance":)" +
           std::to_string(tolerance) +
           R"(,"idle_timeout":"30m","interrupt_exist_connections":true},)"
           R"({"type":"socks","tag":"slow","server":"127.0.0.1","server_port":)" +
           std::to_string(slow_.port()) +
           R"(},{"type":"socks","tag":"fast","server":"127.0.0.1","server_port":)" +
           std::to_string(far_.port()) + "}]" + extra + "}";
  }

  Running StartObserved(const std::string& doc) {
    return Start(doc, [this](Context& c) {
      c.on_pick = [this](const std::string& g, const std::string& m) { picks_.Push(g + "=" + m); };
      c.on_measured = [this](const std::string& g) { rounds_.Push(g); };
      c.on_idle = [this](const std::string& g) { idle_.Push(g); };
    });
  }

  Running far_;
  testing::SlowForwarder slow_;
  testing::Events<std::string> picks_;
  testing::Events<std::string> rounds_;
  testing::Events<std::string> idle_;
};

TEST_F(UrlTestGroup, PicksTheFastMemberAndCarriesTraffic) {
  Running e = StartObserved(Doc(50));
  ASSERT_TRUE(rounds_.Wait([](auto& v) { return !v.empty(); }));
  EXPECT_EQ(picks_.items(), (std::vector<std::string>{"auto=slow", "auto=fast"}));
  auto r = Curl("-x http://127.0.0.1:" + std::to_string(e.port()) +
                " http://localhost:" + std::to_string(http_.port()) + "/via-group");
  EXPECT_EQ(r.out, "plain /via-group");
  e.Stop();
}

TEST_F(UrlTestGroup, KeepsItsPickWithinTolerance) {
  Running e = StartObserved(Doc(60000));
  ASSERT_TRUE(rounds_.Wait([](auto& v) { return !v.empty(); }));
  EXPECT_EQ(picks_.items(), (std::vector<std::string>{"auto=slow"}));
  e.Stop();
}

TEST_F(UrlTestGroup, StopsMeasuringWhenIdleAndStartsAgainOnUse) {
  std::string doc = Doc(50);
  doc.replace(doc.find("\"interval\":\"1m\""), 15, "\"interval\":\"50ms\"");
  doc.replace(doc.find("\"idle_timeout\":\"30m\""), 20, "\"idle_timeout\":\"1ms\"");
  Running e = StartObserved(doc);
  ASSERT_TRUE(idle_.Wait([](auto& v) { return v.size() == 1; }));
  EXPECT_EQ(rounds_.items().size(), 1u);  // nothing measured after the group went idle
  auto r = Curl("-x http://127.0.0.1:" + std::to_string(e.port()) +
                " http://localhost:" + std::to_string(http_.port()) + "/wake");
  EXPECT_EQ(r.out, "plain /wake");
  ASSERT_TRUE(idle_.Wait([](auto& v) { return v.size() == 2; }));
  EXPECT_EQ(rounds_.items().size(), 2u);
  e.Stop();
}

TEST_F(UrlTestGroup, CacheFileKeepsThePickAcrossRestarts) {
  testing::TempDir dir;
  const std::string path = (dir / "cache.db").string();
  const std::string cache =
      R"(,"experimental":{"cache_file":{"enabled":true,"path":")" + path + R"("}})";
  {
    Running e = StartObserved(Doc(50, cache));
    ASSERT_TRUE(picks_.Wait([](auto& v) { return v.size() == 2; }));
    e.Stop();
  }
  picks_.Clear();
  {
    // Starts from the cached pick, before any measurement.
    Running e = StartObserved(Doc(60000, cache));
    ASSERT_TRUE(picks_.Wait([](auto& v) { return !v.empty(); }));
    EXPECT_EQ(picks_.items().front(), "auto=fast");
    e.Stop();
  }
  testing::WriteFile(path, std::string(4096, 'x'));
  picks_.Clear();
  rounds_.Clear();
  {
    // A damaged file is a fresh cache: the group starts from its first member.
    Running e = StartObserved(Doc(60000, cache));
    ASSERT_TRUE(rounds_.Wait([](auto& v) { return !v.empty(); }));
    EXPECT_EQ(picks_.items(), (std::vector<std::string>{"auto=slow"}));
    e.Stop();
  }
}

TEST_F(UrlTestGroup, ChangingMemberInterruptsItsConnections) {
  // "fast" drops every connection until opened, so the first rounds keep "slow".
  testing::SlowForwarder gate(far_.port(), std::chrono::milliseconds(0), false);
  testing::SilentServer silent;
  std::string doc = Doc(50);
  const std::string fast_port = "\"server_port\":" + std::to_string(far_.port()) + "}";
  doc.replace(doc.find(fast_port), fast_port.size(),
              "\"server_port\":" + std::to_string(gate.port()) + "}");
  doc.replace(doc.find("\"interval\":\"1m\""), 15, "\"interval\":\"100ms\"");
  Running e = StartObserved(doc);
  ASSERT_TRUE(rounds_.Wait([](auto& v) { return !v.empty(); }));
  ASSERT_EQ(picks_.items(), (std::vector<std::string>{"auto=slow"}));

  // A tunnel through the group's current member, to a peer that never says anything.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), e.port()});
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(silent.port()) + " HTTP/1.1\r\n\r\n";
  asio::write(client, asio::buffer(connect));
  asio::streambuf answer;
  asio::read_until(client, answer, "\r\n\r\n");
  ASSERT_TRUE(std::string(static_cast<const char*>(answer.data().data()), answer.size())
                  .starts_with("HTTP/1.1 200"));

  gate.Open();
  ASSERT_TRUE(picks_.Wait([](auto& v) { return v.size() == 2; }));
  EXPECT_EQ(picks_.items().back(), "auto=fast");
  // Only the group closing the tunnel ends this read; a bound keeps a fault from hanging.
  timeval bound{20, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char byte;
  asio::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  e.Stop();
}

// A measured answer whose head never ends fails the member once it is too long; the
// measurement does not keep reading it into memory.
TEST_F(EngineTest, UrlTestGivesUpOnAnEndlessAnswerHead) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // Sends one header line that never ends, until the client goes away (or a cap that keeps a
  // broken run from filling the machine).
  constexpr std::size_t kCap = 256u << 20;
  std::size_t sent = 0;
  std::thread origin([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string chunk = "HTTP/1.1 200 OK\r\nX-Long: ";
    chunk.resize(64 * 1024, 'a');
    while (sent < kCap) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
      chunk.assign(chunk.size(), 'a');
    }
    ::close(fd);
  });
  testing::Events<std::string> rounds;
  Running e = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}],)"
      R"("outbounds":[{"type":"urltest","tag":"auto","outbounds":["d"],"url":"http://127.0.0.1:)" +
          std::to_string(ntohs(addr.sin_port)) +
          R"(/","interval":"1h"},{"type":"direct","tag":"d"}]})",
      [&](Context& c) { c.on_measured = [&](const std::string& g) { rounds.Push(g); }; });
  ASSERT_TRUE(rounds.Wait([](auto& v) { return !v.empty(); }));
  origin.join();
  // What the kernel's socket buffers took besides; far below the cap.
  EXPECT_LT(sent, std::size_t{32} << 20);
  e.Stop();
  ::close(listener);
}

TEST_F(EngineTest, ConnectTimeoutBoundsADialThatNeverCompletes) {
  // A listener that never accepts, with its backlog filled: further connects get no answer.
  testing::UnansweredListener unanswered;
  ASSERT_TRUE(unanswered.ok());
  Running e = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}],)"
      R"("outbounds":[{"type":"direct","connect_timeout":"300ms"}]})");
  auto r = Curl("-o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(e.port()) +
                " http://127.0.0.1:" + std::to_string(unanswered.port()) + "/");
  EXPECT_EQ(r.out, "504");
  e.Stop();
}

// A SOCKS server that takes the connection and never answers the greeting (its listener never
// accepts, so the kernel completes the connect and keeps what is sent): the handshake is bounded
// by the outbound's connect_timeout too.
TEST_F(EngineTest, ConnectTimeoutBoundsASilentSocksServer) {
  int silent_port = 0;
  const int silent = ListenOnLoopback(8, silent_port);
  ASSERT_GE(silent, 0);
  Running e = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0}],)"
      R"("outbounds":[{"type":"socks","server":"127.0.0.1","server_port":)" +
      std::to_string(silent_port) + R"(,"connect_timeout":"300ms"}]})");
  auto r =
      Curl("--max-time 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
           std::to_string(e.port()) + " http://127.0.0.1:" + std::to_string(http_.port()) + "/");
  EXPECT_EQ(r.out, "504");
  e.Stop();
  ::close(silent);
}

// On a dual-stack listener an IPv4 client is told an IPv4 relay address it can send to.
TEST_F(EngineTest, UdpRelayAddressOfADualStackListenerIsTheClientsFamily) {
  Running e =
      Start(R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"::","listen_port":0,)"
            R"("users":[{"username":"u","password":"p"}]}],"outbounds":[{"type":"direct"}]})");
  testing::SocksUdpClient client(e.port(), "u", "p");
  EXPECT_TRUE(client.ok());
  EXPECT_EQ(client.relayIp(), "127.0.0.1");
  e.Stop();
}

TEST_F(EngineTest, CloseReleasesEverySocket) {
  Running e = Start(kDirect);
  const std::uint16_t port = e.port();
  // An open tunnel through the engine while it closes.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(http_.port()) + " HTTP/1.1\r\n\r\n";
  asio::write(client, asio::buffer(connect));
  asio::streambuf answer;
  asio::read_until(client, answer, "\r\n\r\n");
  e.Stop();
  char byte;
  asio::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();

  // The same port at once, for a new engine.
  Running again = Start(
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":)" +
      std::to_string(port) + R"(}],"outbounds":[{"type":"direct"}]})");
  EXPECT_EQ(again.port(), port);
  again.Stop();
}

TEST_F(EngineTest, SystemProxyFollowsTheInbound) {
  const std::string doc =
      R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":0,)"
      R"("set_system_proxy":true}],"outbounds":[{"type":"direct"}]})";
  Running e = Start(doc);
  const std::uint16_t port = e.port();
  EXPECT_EQ(proxy_->Calls(), (std::vector<std::string>{"set 127.0.0.1:" + std::to_string(port)}));
  e.Stop();
  EXPECT_EQ(proxy_->Calls().back(), "off");

  // When the proxy cannot be set, start fails and nothing is left listening.
  proxy_ = std::make_shared<testing::FakeSysproxy>();
  proxy_->FailSet();
  auto context = NewContext(proxy_);
  auto engine = Create(context, *Parse(*context, doc));
  ASSERT_TRUE(engine);
  auto started = (*engine)->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "engine: set system proxy: sysproxy: refused by the fake");
  EXPECT_TRUE((*engine)->ListenPorts().empty());
  (*engine)->Close();
  context->Cancel();
}

}  // namespace
}  // namespace tovlen::primary_engine
