#include "check.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/https_server.h"

namespace tovlen {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;

class ExitCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestRoots(); }

  // The endpoint answers every request with `answer`.
  void answer(HttpResponse a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  Result<std::string> check(const wire::Probe& probe) {
    return exitCheck(probe, endpoint_.Url("/v1/whoami"));
  }

  std::mutex mu_;  // guards answer_
  HttpResponse answer_;
  testing::HttpServer endpoint_{[this](const HttpRequest&) {
    std::lock_guard lock(mu_);
    return answer_;
  }};
  testing::ConnectProxy proxy_;
  wire::Probe probe_{proxy_.port(), "probe-user", "probe:pass"};
};

TEST_F(ExitCheckTest, ReadsTheCountryOfTheFirstJsonValue) {
  struct Case {
    int status;
    std::string body;
    std::string country;  // "!" for "exit check refused"
  };
  const Case cases[] = {
      {200, R"({"country":"NL"})", "NL"},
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
    answer({.status = c.status, .body = c.body});
    auto got = check(probe_);
    if (c.country == "!") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "exit check refused");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.country);
    }
  }
  // One GET per check, each through a tunnel of its own to the endpoint.
  EXPECT_EQ(endpoint_.requests().size(), std::size(cases));
  EXPECT_EQ(proxy_.tunnels().size(), std::size(cases));
  EXPECT_EQ(endpoint_.requests()[0].method, "GET");
  EXPECT_EQ(endpoint_.requests()[0].target, "/v1/whoami");
  EXPECT_EQ(endpoint_.requests()[0].body, "");
}

TEST_F(ExitCheckTest, PresentsTheProbeCredentialsAsTheyAre) {
  answer({.status = 200, .body = R"({"country":"NL"})"});
  ASSERT_TRUE(check(probe_).has_value());
  ASSERT_TRUE(check({proxy_.port(), "", ""}).has_value());
  auto tunnels = proxy_.tunnels();
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(endpoint_.port()));
  // base64("probe-user:probe:pass") and base64(":")
  EXPECT_EQ(tunnels[0].authorization, "Basic cHJvYmUtdXNlcjpwcm9iZTpwYXNz");
  EXPECT_EQ(tunnels[1].authorization, "Basic Og==");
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

}  // namespace
}  // namespace tovlen
