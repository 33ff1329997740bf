// The update check against stand-in manifest servers on 127.0.0.1 with the test PKI.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "shell.h"
#include "tests/support/https_server.h"

namespace tovlen::shell {
namespace {

// Runs the update check end to end: newer() fetches over HTTPS from local servers, and the link it
// returns is compared with the expected one. Test roots are trusted once for the suite, then each
// test sets up a first and a second endpoint and joins them with at(). The second server's
// manifest holds a newer version in every test, so the link and the request counts show which
// answer decided.
class NewerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestRoots(); }

  // The deployment's fetching, pointed at the given servers.
  static Manifests at(const std::string& first, const std::string& second,
                      const std::string& prefix2) {
    Manifests m = deployed();
    m.urls[0] = first;
    m.urls[1] = second;
    m.prefixes[0] = first.substr(0, first.find("/dl/") + 4);
    m.prefixes[1] = prefix2;
    m.platform = "darwin";
    return m;
  }

  static testing::HttpResponse manifest(std::string body, int status = 200) {
    return {.status = status,
            .headers = {{"Content-Type", "application/json"}},
            .body = std::move(body)};
  }
};

TEST_F(NewerTest, UnpinnedFirstThenSecond) {
  // Had this "{}" been taken as an answer, the search would have ended here with no link.
  testing::HttpServer first([](const testing::HttpRequest&) { return manifest("{}"); },
                            {.cert = testing::Cert::Unpinned});
  testing::HttpServer second([](const testing::HttpRequest&) {
    return manifest(R"({"version":"1.0.1","mac":"https://site.test/Tovlen.dmg"})");
  });
  auto m = at(first.Url("/dl/desktop.json"), second.Url("/dl/desktop.json"), "https://site.test/");
  EXPECT_EQ(newer("1.0.0", m), "https://site.test/Tovlen.dmg");
  EXPECT_TRUE(first.requests().empty());
  ASSERT_EQ(second.requests().size(), 1u);
  const auto r = second.requests()[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/dl/desktop.json");
  EXPECT_TRUE(r.body.empty());
}

TEST_F(NewerTest, RefusedFirstThenSecond) {
  testing::ClosedPort first;
  // The handler can name second inside its own initialiser because it runs later, on a request,
  // when the server's URL is known.
  testing::HttpServer second([&](const testing::HttpRequest&) {
    return manifest(R"({"version":"2.0.0","mac":")" + second.Url("/dl/T.dmg") + "\"}");
  });
  auto m = at(first.Url("/dl/desktop.json"), second.Url("/dl/desktop.json"), "https://site.test/");
  // Lets links under the second server's folder pass through slot 0: a prefix need not share its
  // slot with the URL that answered.
  m.prefixes[0] = second.Url("/dl/");
  EXPECT_EQ(newer("1.0.0", m), second.Url("/dl/T.dmg"));
}

TEST_F(NewerTest, AnsweredFirstEndsTheSearch) {
  testing::HttpServer second([](const testing::HttpRequest&) {
    return manifest(R"({"version":"9.0.0","mac":"https://site.test/T.dmg"})");
  });
  struct Case {
    int status;
    std::string body;
  };
  // The 404 row carries a valid newer offer, so its status alone must rule it out. In the fourth
  // row the version is a number, not a string.
  const Case cases[] = {
      {404, R"({"version":"9.0.0","mac":"https://site.test/T.dmg"})"},
      {500, ""},
      {200, R"({"version":"1.0.0","mac":"https://site.test/T.dmg"})"},
      {200, R"({"version":1,"mac":"https://site.test/T.dmg"})"},
      {200, "not json"},
  };
  for (const Case& c : cases) {
    testing::HttpServer first(
        [&](const testing::HttpRequest&) { return manifest(c.body, c.status); });
    auto m =
        at(first.Url("/dl/desktop.json"), second.Url("/dl/desktop.json"), "https://site.test/");
    EXPECT_EQ(newer("1.0.0", m), "") << c.status << " " << c.body;
    EXPECT_EQ(first.requests().size(), 1u);
  }
  EXPECT_TRUE(second.requests().empty());
}

// The first server's answer comes slowly: its first JSON value is all that is read, and a body
// that never ends (it trickles past the time-out) still counts as an answer.
TEST_F(NewerTest, SlowBodyOfTheFirstIsStillItsAnswer) {
  testing::HttpServer second([](const testing::HttpRequest&) {
    return manifest(R"({"version":"9.0.0","mac":"https://site.test/second.dmg"})");
  });
  struct Case {
    std::string body;
    std::string link;
  };
  // In the second row the spaces fall inside the unclosed string, so no JSON value is completed:
  // the result is empty, yet the second server is still not asked.
  const Case cases[] = {
      {R"({"version":"2.0.0","mac":"https://site.test/first.dmg"})" + std::string(400, ' '),
       "https://site.test/first.dmg"},
      {R"({"version":"2.0.0","mac":"https://site.te)" + std::string(400, ' '), ""},
  };
  for (const Case& c : cases) {
    testing::HttpServer first([&](const testing::HttpRequest&) {
      auto answer = manifest(c.body);
      answer.trickle = std::chrono::milliseconds(25);
      return answer;
    });
    auto m =
        at(first.Url("/dl/desktop.json"), second.Url("/dl/desktop.json"), "https://site.test/");
    EXPECT_EQ(newer("1.0.0", m), c.link);
  }
  EXPECT_TRUE(second.requests().empty());
}

}  // namespace
}  // namespace tovlen::shell
