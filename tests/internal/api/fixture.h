#pragma once

// A Client against test servers on 127.0.0.1: its own Store in a temporary folder, a recording
// Sleep, and helpers to script bases.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/client.h"
#include "internal/secure/pin.h"
#include "internal/store/store.h"
#include "tests/support/https_server.h"
#include "tests/support/temp_dir.h"

namespace tovlen::api {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using testing::Sequence;

class ApiFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::TrustTestRoots(); }

  void SetUp() override {
    auto opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = std::move(*opened);
  }

  // A client whose first base is `base`, then the seeds.
  std::unique_ptr<Client> client(std::string base, std::vector<std::string> seeds = {}) {
    auto c = std::make_unique<Client>();
    c->HTTP = secure::Client(10s);
    c->Store = store_.get();
    c->Base = std::move(base);
    c->Seeds = std::move(seeds);
    c->Platform = "macos";
    c->Version = "1.0.0";
    c->Sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    };
    return c;
  }

  void setToken(const std::string& token) {
    store_->Update([&](store::State& s) { s.Token = token; });
  }

  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  // Requests of `server` whose target begins with `prefix`.
  static std::vector<HttpRequest> to(const HttpServer& server, std::string_view prefix) {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests()) {
      if (r.target.starts_with(prefix)) {
        out.push_back(r);
      }
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::mutex mu_;  // guards sleeps_
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tovlen::api
