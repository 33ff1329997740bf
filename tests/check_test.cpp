#include "check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/primary_engine/engine.h"
#include "platform/sysproxy/sysproxy.h"
#include "tests/support/exit_check_server.h"
#include "tests/support/fake_sysproxy.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovlen {
namespace {

using namespace std::chrono_literals;

using testing::HttpRequest;
using testing::HttpResponse;

// A running primary engine's probe inbound: a mixed inbound with one user, routed to direct.
class ProbeInbound {
 public:
  ProbeInbound() : context_(primary_engine::NewContext(std::make_shared<testing::FakeSysproxy>())) {
    auto options = primary_engine::Parse(
        *context_, R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","tag":"probe-in",)"
                   R"("listen":"127.0.0.1","listen_port":0,)"
                   R"("users":[{"username":"probe-user","password":"probe:pass"}]}],)"
                   R"("outbounds":[{"type":"direct","tag":"direct"}]})");
    if (!options) {
      std::abort();
    }
    auto engine = primary_engine::Create(context_, std::move(*options));
    if (!engine || !(*engine)->Start()) {
      std::abort();
    }
    engine_ = std::move(*engine);
  }
  ~ProbeInbound() {
    engine_->Close();
    context_->Cancel();
  }
  int port() const { return engine_->ListenPorts().at(0); }

 private:
  std::shared_ptr<primary_engine::Context> context_;
  std::unique_ptr<primary_engine::Engine> engine_;
};

class ExitCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestRoots(); }

  void answer(HttpResponse a) { exit_.Answer(std::move(a)); }
  Result<std::string> check(const wire::Probe& probe) { return exitCheck(probe, exit_.Url()); }

  testing::ExitCheckServer exit_;
  const testing::HttpServer& endpoint_ = exit_.server();
  ProbeInbound inbound_;
  wire::Probe probe_{inbound_.port(), "probe-user", "probe:pass"};
};

TEST_F(ExitCheckTest, ReadsTheCountryOfTheFirstJsonValue) {
  struct Case {
    int status;
    std::string body;
    std::string country;  // "!" for "exit check refused"
    // The body one byte per this; over far more than the check's 20 s below. Only what decides
    // the check is read: a refusal's body is not waited for, nor what follows the first value.
    std::chrono::milliseconds trickle{0};
  };
  const Case cases[] = {
      {200, R"({"country":"NL"})", "NL"},
      {403, std::string(2000, 'x'), "!", 50ms},
      {200, R"({"country":"NL"})" + std::string(2000, ' '), "NL", 50ms},
      {200, R"({"country":" nl "})", " nl "},
      {200, R"({"country":null})", ""},
      {200, R"({})", ""},
      {200, "null", ""},
      {200, R"({"Country":"DE"})", "DE"},
      {200, R"({"ip":"1.2.3.4","country":"SE"} and then some text)", "SE"},
      {200, R"({"country":"FI"}{"country":"NO"})", "FI"},
      {200, R"({"country":7})", "!"},
      {200, R"(["NL"])", "!"},
      {200, R"("NL")", "!"},
      {200, "", "!"},
      {200, "not json", "!"},
      {200, R"({"country":"NL")", "!"},
      {403, R"({"country":"NL"})", "!"},
      {500, "", "!"},
      {204, "", "!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    answer({.status = c.status, .body = c.body, .trickle = c.trickle});
    auto got = check(probe_);
    if (c.country == "!") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "exit check refused");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.country);
    }
  }
  // One GET per check, each on a connection (a tunnel) of its own.
  EXPECT_EQ(endpoint_.requests().size(), std::size(cases));
  EXPECT_EQ(endpoint_.connections(), static_cast<int>(std::size(cases)));
  EXPECT_EQ(endpoint_.requests()[0].method, "GET");
  EXPECT_EQ(endpoint_.requests()[0].target, "/v1/whoami");
  EXPECT_EQ(endpoint_.requests()[0].body, "");
}

// The credentials reach the proxy as they are, an empty pair included.
TEST(ExitCheckProxy, PresentsTheProbeCredentialsAsTheyAre) {
  testing::TrustTestRoots();
  testing::ExitCheckServer endpoint;
  testing::ConnectProxy proxy;
  const std::string url = endpoint.Url();
  ASSERT_TRUE(exitCheck({proxy.port(), "probe-user", "probe:pass"}, url).has_value());
  ASSERT_TRUE(exitCheck({proxy.port(), "", ""}, url).has_value());
  auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(endpoint.port()));
  // base64("probe-user:probe:pass") and base64(":")
  EXPECT_EQ(tunnels[0].authorization, "Basic cHJvYmUtdXNlcjpwcm9iZTpwYXNz");
  EXPECT_EQ(tunnels[1].authorization, "Basic Og==");
}

TEST_F(ExitCheckTest, ProxyRefusalsAreTransportErrors) {
  answer({.status = 200, .body = R"({"country":"NL"})"});
  for (const wire::Probe& wrong : {wire::Probe{inbound_.port(), "probe-user", "wrong"},
                                   wire::Probe{inbound_.port(), "", ""}}) {
    auto got = check(wrong);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text(), "exit check refused");
  }
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST_F(ExitCheckTest, WithoutAnAnswerTheTransportErrorComesBack) {
  testing::ClosedPort closed;
  auto got = check({closed.port(), "u", "p"});
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text(), "exit check refused");
  EXPECT_TRUE(endpoint_.requests().empty());
}

TEST(FreePort, GivesAPortThatCanBeBound) {
  for (int i = 0; i < 2; ++i) {
    const int port = freePort();
    ASSERT_GT(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    ::close(fd);
  }
}

TEST(MinimalConfig, IsTheReleaseDocumentByteForByte) {
  EXPECT_EQ(minimalConfig(43125),
            R"({"log":{"disabled":true},"inbounds":[{"type":"mixed","listen":"127.0.0.1",)"
            R"("listen_port":43125,"set_system_proxy":true}],"outbounds":[{"type":"direct"}]})");
  EXPECT_NE(minimalConfig(0).find(R"("listen_port":0,)"), std::string::npos);
}

// Engines that only record, to see what the release asks of engine control.
core::Engines recordingEngines(std::vector<std::string>& events, bool startFails) {
  struct Engine final : primary_engine::Engine {
    Engine(std::vector<std::string>& e, bool f) : events(e), fails(f) {}
    Result<void> Start() override {
      events.push_back("start");
      if (fails) {
        return Fail("engine: set system proxy: refused");
      }
      return {};
    }
    void Close() override { events.push_back("close"); }
    std::vector<std::uint16_t> ListenPorts() const override { return {}; }
    std::vector<std::string>& events;
    bool fails;
  };
  return core::Engines{
      .startBridge = [&events](std::string_view) -> Result<void> {
        events.push_back("bridge start");
        return {};
      },
      .stopBridge = [&events] { events.push_back("bridge stop"); },
      .newContext =
          [] { return primary_engine::NewContext(std::make_shared<testing::FakeSysproxy>()); },
      .parse =
          [&events](const primary_engine::Context& c, std::string_view doc) {
            events.push_back("parse");
            return primary_engine::Parse(c, doc);
          },
      .create = [&events, startFails](
                    std::shared_ptr<primary_engine::Context>,
                    primary_engine::Options) -> Result<std::unique_ptr<primary_engine::Engine>> {
        return std::unique_ptr<primary_engine::Engine>(new Engine(events, startFails));
      },
  };
}

TEST(ReleaseSystemProxy, StartsTheMinimalEngineAndStopsIt) {
  auto proxy = std::make_shared<testing::FakeSysproxy>();
  core::Control control(core::RealEngines(proxy));
  releaseSystemProxy(control);
  auto calls = proxy->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("set 127.0.0.1:", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1], "off");

  std::vector<std::string> events;
  core::Control recorded(recordingEngines(events, false));
  releaseSystemProxy(recorded);
  // No bridge engine; the minimal document parses; Stop follows at once.
  EXPECT_EQ(events,
            (std::vector<std::string>{"bridge stop", "parse", "start", "close", "bridge stop"}));
}

TEST(ReleaseSystemProxy, AFailedStartIsNotFollowedByStop) {
  std::vector<std::string> events;
  core::Control control(recordingEngines(events, true));
  releaseSystemProxy(control);
  // The failed start stopped everything itself; the release adds nothing after it.
  EXPECT_EQ(events,
            (std::vector<std::string>{"bridge stop", "parse", "start", "close", "bridge stop"}));
}

// A stale GNOME setting (a run that died while connected) pointing at a dead port is switched
// off. GSettings reads its environment once per process, hence the child process.
TEST(ReleaseSystemProxy, SwitchesOffAStaleGnomeSetting) {
  testing::TempDir dir;
  const int dead = freePort();
  EXPECT_EXIT(
      {
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        auto gnome = sysproxy::Gnome();
        if (!gnome || !(*gnome)->Set("127.0.0.1", dead)) {
          std::exit(2);
        }
        const auto keyfile = dir.path() / "glib-2.0" / "settings" / "keyfile";
        const std::string stale = testing::ReadFile(keyfile);
        if (stale.find("mode='manual'") == std::string::npos ||
            stale.find("port=" + std::to_string(dead)) == std::string::npos) {
          std::exit(3);
        }
        core::Control control(core::RealEngines(sysproxy::Default()));
        releaseSystemProxy(control);
        std::exit(testing::ReadFile(keyfile).find("mode='none'") == std::string::npos ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovlen
