#include "internal/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/internal/api/fixture.h"

namespace tovlen::api {
namespace {

// Two requests answered 401 for the same token at the same time: one registration, and both
// repeats carry its token.
TEST_F(ApiFixture, Concurrent401sShareOneRegistration) {
  setToken("old");
  std::mutex mu;
  std::condition_variable cv;
  int stale = 0;          // requests seen with the old token; guarded by mu
  int registrations = 0;  // guarded by mu
  bool released = false;  // guarded by mu
  HttpServer server([&](const HttpRequest& r) {
    std::unique_lock lock(mu);
    if (r.target == "/v1/devices") {
      ++registrations;
      // A slow registration: without the renewal lock the other request would register too.
      return HttpResponse{.status = 200, .body = R"({"token":"new"})", .delay = 200ms};
    }
    if (r.Header("Authorization") == "Bearer new") {
      return HttpResponse{.status = 200, .body = R"({"subscription":{"status":"active"}})"};
    }
    // Hold each stale request until both have arrived, so both get their 401 together. The
    // bound only keeps a broken client from hanging the test.
    ++stale;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return stale >= 2 || released; });
    return HttpResponse{.status = 401};
  });
  auto api = client(server.Url("/v1"));
  std::atomic<int> active{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto me = api->Me();
      if (me && me->Status == "active") {
        ++active;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  {
    std::lock_guard lock(mu);
    released = true;
    EXPECT_EQ(stale, 2);
    EXPECT_EQ(registrations, 1);
  }
  EXPECT_EQ(active.load(), 2);
  EXPECT_EQ(store_->Get().Token, "new");
}

// Several threads share one Client while the base list changes under them.
TEST_F(ApiFixture, SharedClientServesSeveralThreads) {
  setToken("t");
  auto byPath = [](const HttpRequest& r) {
    if (r.target.starts_with("/v1/config")) {
      return HttpResponse{
          .status = 200, .headers = {{"X-Api-Entries", "https://127.0.0.1:1/v1"}}, .body = "cfg"};
    }
    return HttpResponse{.status = 200, .body = "{}"};
  };
  HttpServer a(byPath), b(byPath);
  auto api = client(a.Url("/v1"), {b.Url("/v1")});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        bool ok = i % 2 == 0 ? api->Config("DE").has_value() : api->Me().has_value();
        if (ok) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 20);
  EXPECT_EQ(store_->Get().Entries, std::vector<std::string>{"https://127.0.0.1:1/v1"});
}

}  // namespace
}  // namespace tovlen::api
