#include "platform/bridge_engine/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/vless_server.h"

namespace tovlen::bridge_engine {
namespace {

constexpr std::string_view kUuid = "5c6d0b3a-2f4e-4c1a-9b7d-3e8f1a2b4c5d";
constexpr std::string_view kUser = "link-user-7f3a";
constexpr std::string_view kPass = "link-pass-91c2";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Shell {
  int status;
  std::string out;
};

Shell run(const std::string& command) {
  Shell r{-1, {}};
  std::FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    r.out.append(buf.data(), n);
  }
  r.status = ::pclose(p);
  return r;
}

// Every dial the engine makes, seen by a hook registered once for this test program.
struct DialLog {
  std::mutex mu;                  // guards the fields
  std::vector<std::string> seen;  // "network address fd-valid"
  bool refuse = false;
};

DialLog& dials() {
  static DialLog* log = [] {
    auto* l = new DialLog;
    (void)RegisterDialerControl(
        [l](std::string_view network, std::string_view address, RawConn& conn) -> Result<void> {
          bool valid = false;
          auto ok = conn.Control(
              [&](std::uintptr_t fd) { valid = ::fcntl(static_cast<int>(fd), F_GETFD) != -1; });
          std::lock_guard lock(l->mu);
          l->seen.push_back(std::string(network) + " " + std::string(address) + " " +
                            (ok && valid ? "fd" : "no-fd"));
          if (l->refuse) {
            return Fail("test: dial refused");
          }
          return {};
        });
    // A second hook, to show the order and that a refusal stops the chain.
    (void)RegisterDialerControl([l](std::string_view, std::string_view, RawConn&) -> Result<void> {
      std::lock_guard lock(l->mu);
      l->seen.push_back("second");
      return {};
    });
    return l;
  }();
  return *log;
}

class BridgeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(dials().mu);
    dials().seen.clear();
    dials().refuse = false;
  }
  void TearDown() override {
    if (engine_) {
      EXPECT_TRUE(engine_->Close().has_value());
    }
  }

  std::string config(std::uint16_t vlessPort, std::string_view access = "none") {
    return R"({"log":{"loglevel":"warning","access":")" + std::string(access) + R"(","error":")" +
           (tmp_ / "wire.log").string() + R"("},
      "inbounds":[{"tag":"in-a","listen":"127.0.0.1","port":)" +
           std::to_string(socksPort_) + R"(,"protocol":"socks",
        "settings":{"auth":"password","udp":true,"ip":"127.0.0.1",
          "accounts":[{"user":")" +
           std::string(kUser) + R"(","pass":")" + std::string(kPass) + R"("}]}}],
      "outbounds":[{"tag":"a","protocol":"vless",
        "settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(vlessPort) + R"(,
          "users":[{"id":")" +
           std::string(kUuid) + R"(","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"none"}}],
      "routing":{"rules":[{"inboundTag":["in-a"],"outboundTag":"a"}]}})";
  }

  Result<void> start(const std::string& document) {
    std::istringstream in(document);
    auto loaded = Load(in);
    if (!loaded) {
      return std::unexpected(loaded.error());
    }
    auto made = Create(std::move(*loaded));
    if (!made) {
      return std::unexpected(made.error());
    }
    engine_ = std::move(*made);
    return engine_->Start();
  }

  Shell curl(std::string_view user, std::string_view pass, const std::string& url) {
    std::string proxy = "socks5h://";
    if (!user.empty()) {
      proxy += std::string(user) + ":" + std::string(pass) + "@";
    }
    proxy += "127.0.0.1:" + std::to_string(socksPort_);
    return run("curl -sS --max-time 20 --noproxy '' -x '" + proxy + "' " + url);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(http_.port()) + "/"; }
  std::string log() const { return testing::ReadFile(tmp_ / "wire.log"); }
  std::vector<std::string> seenDials() {
    std::lock_guard lock(dials().mu);
    return dials().seen;
  }

  testing::TempDir tmp_;
  testing::VlessServer vless_{*ParseUuid(kUuid)};
  testing::PlainHttpServer http_{"across the bridge"};
  std::uint16_t socksPort_ = static_cast<std::uint16_t>(freePort());
  std::unique_ptr<Instance> engine_;
};

TEST_F(BridgeEngineTest, CurlReachesTheTargetThroughVless) {
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  Shell got = curl(kUser, kPass, url());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "across the bridge");
  // A name travels as a name.
  got = curl(kUser, kPass, "http://localhost:" + std::to_string(http_.port()) + "/");
  EXPECT_EQ(got.out, "across the bridge");

  auto seen = vless_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, vless::Command::kTcp);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].port, http_.port());
  EXPECT_EQ(seen[1].host, "localhost");
  EXPECT_EQ(vless_.refused(), 0);
}

TEST_F(BridgeEngineTest, WrongOrMissingPasswordIsRefused) {
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  EXPECT_NE(curl(kUser, "wrong-pass-5e1d", url()).status, 0);
  EXPECT_NE(curl("", "", url()).status, 0);
  EXPECT_NE(curl("stranger-4b2a", kPass, url()).status, 0);
  EXPECT_TRUE(vless_.requests().empty());
  EXPECT_EQ(http_.requests(), 0);
  EXPECT_TRUE(seenDials().empty());

  const std::string text = log();
  EXPECT_NE(text.find("[Warning]"), std::string::npos) << text;
  EXPECT_NE(text.find("socks5: authentication failed"), std::string::npos) << text;
  for (std::string_view secret :
       {std::string_view("wrong-pass-5e1d"), std::string_view("stranger"), kUser, kPass, kUuid}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// A small SOCKS5 client over blocking sockets: associate, then one datagram out and back.
class UdpClient {
 public:
  explicit UdpClient(std::uint16_t socksPort) {
    tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(socksPort);
    ok_ = ::connect(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};  // a bound on a broken exchange, never a wait for something to happen
    ::setsockopt(tcp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> hello{5, 1, 2};
    ok_ = ok_ && send(hello) && expect(2)[1] == 2;
    std::vector<std::uint8_t> auth{1, static_cast<std::uint8_t>(kUser.size())};
    auth.insert(auth.end(), kUser.begin(), kUser.end());
    auth.push_back(static_cast<std::uint8_t>(kPass.size()));
    auth.insert(auth.end(), kPass.begin(), kPass.end());
    ok_ = ok_ && send(auth) && expect(2)[1] == 0;
    std::vector<std::uint8_t> associate{5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    ok_ = ok_ && send(associate);
    if (ok_) {
      auto reply = expect(10);
      ok_ = reply[1] == 0 && reply[3] == 1;
      relayIp_ = std::to_string(reply[4]) + "." + std::to_string(reply[5]) + "." +
                 std::to_string(reply[6]) + "." + std::to_string(reply[7]);
      relayPort_ = static_cast<std::uint16_t>(reply[8] << 8 | reply[9]);
    }
    udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(udp_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() {
    ::close(tcp_);
    ::close(udp_);
  }

  bool ok() const { return ok_; }
  const std::string& relayIp() const { return relayIp_; }

  std::uint16_t relayPort() const { return relayPort_; }

  // A datagram for 127.0.0.1:port as the relay takes it: the SOCKS5 UDP header, then `payload`.
  static std::vector<std::uint8_t> datagram(std::uint16_t port, std::string_view payload) {
    std::vector<std::uint8_t> packet{0,
                                     0,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     1,
                                     static_cast<std::uint8_t>(port >> 8),
                                     static_cast<std::uint8_t>(port & 0xff)};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
  }

  // Sends `payload` to 127.0.0.1:port through the relay.
  void sendTo(std::uint16_t port, std::string_view payload) {
    const auto packet = datagram(port, payload);
    sockaddr_in relay = loopback(relayPort_);
    ::sendto(udp_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&relay),
             sizeof relay);
  }

  // Sends `payload` to 127.0.0.1:port through the relay; returns what comes back, header and all.
  std::vector<std::uint8_t> roundTrip(std::uint16_t port, std::string_view payload) {
    sendTo(port, payload);
    std::vector<std::uint8_t> back(65535);
    const ssize_t n = ::recv(udp_, back.data(), back.size(), 0);
    back.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return back;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  bool send(const std::vector<std::uint8_t>& bytes) {
    return ::send(tcp_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  }
  std::vector<std::uint8_t> expect(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(tcp_, out.data() + got, n - got, 0);
      if (r <= 0) {
        ok_ = false;
        return std::vector<std::uint8_t>(n, 0xff);
      }
      got += static_cast<std::size_t>(r);
    }
    return out;
  }

  int tcp_ = -1;
  int udp_ = -1;
  bool ok_ = false;
  std::string relayIp_;
  std::uint16_t relayPort_ = 0;
};

// A CONNECT over blocking sockets; the socket, or -1.
int socksConnect(std::uint16_t socksPort, std::uint16_t target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  timeval tv{10, 0};  // a bound on a broken exchange, never a wait for something to happen
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string hello = std::string("\x05\x01\x02\x01", 4) + static_cast<char>(kUser.size()) +
                      std::string(kUser) + static_cast<char>(kPass.size()) + std::string(kPass);
  const unsigned char request[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(target >> 8),
                                   static_cast<unsigned char>(target & 0xff)};
  unsigned char answer[14];
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size()) ||
      ::send(fd, request, sizeof request, 0) != sizeof request) {
    ::close(fd);
    return -1;
  }
  while (got < sizeof answer) {  // method choice, password answer, reply
    const ssize_t r = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (r <= 0) {
      ::close(fd);
      return -1;
    }
    got += static_cast<std::size_t>(r);
  }
  if (answer[1] != 2 || answer[3] != 0 || answer[5] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client's end of sending reaches the origin as an end of stream, and the answer the origin
// sends after it still comes back.
TEST_F(BridgeEngineTest, HalfCloseTravelsBothWays) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // The origin counts what it gets until the end of stream, answers with the count and closes.
  std::thread origin([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    std::size_t total = 0;
    std::array<char, 65536> buf;
    ssize_t r;
    while ((r = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
      total += static_cast<std::size_t>(r);
    }
    const std::string answer = "got " + std::to_string(total);
    ::send(c, answer.data(), answer.size(), 0);
    ::close(c);
  });
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  const int fd = socksConnect(socksPort_, ntohs(a.sin_port));
  ASSERT_GE(fd, 0);
  const std::string payload(1 << 20, 'u');
  std::size_t sent = 0;
  while (sent < payload.size()) {
    const ssize_t w = ::send(fd, payload.data() + sent, payload.size() - sent, 0);
    ASSERT_GT(w, 0);
    sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  std::string back;
  std::array<char, 256> buf;
  ssize_t r;
  while ((r = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    back.append(buf.data(), static_cast<std::size_t>(r));
  }
  EXPECT_EQ(back, "got " + std::to_string(payload.size()));
  ::close(fd);
  origin.join();
  ::close(listener);
}

TEST_F(BridgeEngineTest, UdpAssociateCarriesDatagramsOverOneStream) {
  testing::UdpEcho echo;
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  UdpClient client(socksPort_);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client.relayIp(), "127.0.0.1");
  for (std::string_view payload : {"first datagram", "second", ""}) {
    auto back = client.roundTrip(echo.port(), payload);
    std::vector<std::uint8_t> want{0,
                                   0,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<std::uint8_t>(echo.port() >> 8),
                                   static_cast<std::uint8_t>(echo.port() & 0xff)};
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(back, want) << payload;
  }
  auto seen = vless_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, vless::Command::kUdp);
  EXPECT_EQ(seen[0].port, echo.port());
}

// Another socket on the client's address may not use the association: what it sends is not
// relayed, and the client's datagrams keep their way.
TEST_F(BridgeEngineTest, UdpRelayServesOnlyTheClientsOwnSocket) {
  // The destination is a plain socket of the test, so it shows each datagram that reaches it.
  const int target = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::getsockname(target, reinterpret_cast<sockaddr*>(&at), &len);
  timeval tv{10, 0};  // a bound on a broken exchange, never a wait for something to happen
  ::setsockopt(target, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::uint16_t port = ntohs(at.sin_port);
  auto next = [&] {
    std::string got(65535, '\0');
    const ssize_t n = ::recv(target, got.data(), got.size(), 0);
    got.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return got;
  };

  ASSERT_TRUE(start(config(vless_.port())).has_value());
  UdpClient client(socksPort_);
  ASSERT_TRUE(client.ok());
  client.sendTo(port, "first");
  ASSERT_EQ(next(), "first");

  const int intruder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay.sin_port = htons(client.relayPort());
  const auto packet = UdpClient::datagram(port, "intruder");
  ::sendto(intruder, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&relay),
           sizeof relay);
  // The relay takes datagrams in order, so the intruder's would arrive first.
  client.sendTo(port, "second");
  EXPECT_EQ(next(), "second");
  ::close(intruder);
  ::close(target);
}

TEST_F(BridgeEngineTest, HooksSeeEveryDialInOrderAndMayAbortIt) {
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  ASSERT_EQ(curl(kUser, kPass, url()).out, "across the bridge");
  ASSERT_EQ(curl(kUser, kPass, url()).out, "across the bridge");
  const std::string dial = "tcp4 127.0.0.1:" + std::to_string(vless_.port()) + " fd";
  EXPECT_EQ(seenDials(), (std::vector<std::string>{dial, "second", dial, "second"}));

  {
    std::lock_guard lock(dials().mu);
    dials().seen.clear();
    dials().refuse = true;
  }
  EXPECT_NE(curl(kUser, kPass, url()).status, 0);
  EXPECT_EQ(seenDials(), std::vector<std::string>{dial});  // the second hook never ran
  EXPECT_EQ(vless_.requests().size(), 2u);
  EXPECT_NE(log().find("test: dial refused"), std::string::npos) << log();
}

TEST_F(BridgeEngineTest, LogsKeepWarningsAndAccessWithoutCredentials) {
  const std::string access = (tmp_ / "access.log").string();
  // Nothing listens at the server's port: the dial fails and a warning is kept.
  const int dead = freePort();
  ASSERT_TRUE(start(config(static_cast<std::uint16_t>(dead), access)).has_value());
  EXPECT_NE(curl(kUser, kPass, url()).status, 0);
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();

  const std::string errors = log();
  EXPECT_NE(errors.find("[Warning] in-a -> a: tcp:127.0.0.1:" + std::to_string(http_.port())),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find(kUuid), std::string::npos);
  EXPECT_EQ(errors.find(kPass), std::string::npos);

  ASSERT_TRUE(start(config(vless_.port(), access)).has_value());
  ASSERT_EQ(curl(kUser, kPass, url()).out, "across the bridge");
  ASSERT_TRUE(engine_->Close().has_value());
  engine_.reset();
  const std::string accessed = testing::ReadFile(access);
  EXPECT_NE(
      accessed.find("accepted tcp:127.0.0.1:" + std::to_string(http_.port()) + " [in-a -> a]"),
      std::string::npos)
      << accessed;
  for (std::string_view secret : {kUser, kPass, kUuid}) {
    EXPECT_EQ(accessed.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log().find(secret), std::string::npos) << secret;
  }
}

TEST_F(BridgeEngineTest, StartFailsWhenTheInboundCannotListen) {
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  std::istringstream in(config(vless_.port()));
  auto second = Create(*Load(in));
  ASSERT_TRUE(second.has_value());
  auto started = (*second)->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().text().find("bridge engine: listen 127.0.0.1:"), std::string::npos)
      << started.error().text();
  EXPECT_TRUE((*second)->Close().has_value());
  // The first still serves.
  EXPECT_EQ(curl(kUser, kPass, url()).out, "across the bridge");
}

TEST_F(BridgeEngineTest, CreateFailsWhenTheErrorLogCannotBeOpened) {
  std::istringstream in(config(vless_.port()));
  auto loaded = Load(in);
  ASSERT_TRUE(loaded.has_value());
  loaded->log.error = (tmp_ / "missing" / "wire.log").string();
  auto made = Create(std::move(*loaded));
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().text().find("bridge engine: open log"), std::string::npos);
}

TEST_F(BridgeEngineTest, CloseEndsOpenConnections) {
  ASSERT_TRUE(start(config(vless_.port())).has_value());
  UdpClient client(socksPort_);  // holds a TCP connection and a UDP association open
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(engine_->Close().has_value());
  EXPECT_TRUE(engine_->Close().has_value());
  engine_.reset();
}

}  // namespace
}  // namespace tovlen::bridge_engine
