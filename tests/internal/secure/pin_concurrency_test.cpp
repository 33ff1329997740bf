#include "internal/secure/pin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"

namespace tovlen::secure {
namespace {

using namespace std::chrono_literals;

// One client shared by several threads: every request succeeds, and connections are reused
// rather than opened per request.
TEST(PinConcurrencyTest, SharedClientServesThreadsAndReusesConnections) {
  testing::TrustTestRoots();
  testing::HttpServer server([](const testing::HttpRequest& r) {
    return testing::HttpResponse{.status = 200, .body = r.target};
  });
  auto client = Client(10s);
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/";
        path += std::to_string(t);
        path += "/";
        path += std::to_string(i);
        auto r = client->Do({.url = server.Url(path)});
        if (r && r->status == 200 && r->body == path) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(server.connections(), kThreads);
}

}  // namespace
}  // namespace tovlen::secure
