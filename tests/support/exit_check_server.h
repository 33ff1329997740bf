#pragma once

// The exit-check endpoint on 127.0.0.1 with TLS from the test PKI: GET /v1/whoami gets the
// answer a test sets (by default 200 with {"country":"NL"}); any other path gets 404.

#include <mutex>
#include <string>
#include <utility>

#include "tests/support/https_server.h"

namespace tovlen::testing {

class ExitCheckServer {
 public:
  ExitCheckServer() = default;
  ExitCheckServer(const ExitCheckServer&) = delete;
  ExitCheckServer& operator=(const ExitCheckServer&) = delete;

  void Answer(HttpResponse answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // The endpoint's URL, path included.
  std::string Url() const { return server_.Url("/v1/whoami"); }
  int port() const { return server_.port(); }
  const HttpServer& server() const { return server_; }

 private:
  HttpResponse answer(const HttpRequest& request) {
    if (request.target != "/v1/whoami") {
      return {.status = 404, .body = "not found"};
    }
    std::lock_guard lock(mu_);
    return answer_;
  }

  std::mutex mu_;  // guards answer_
  HttpResponse answer_{.status = 200, .body = R"({"country":"NL"})"};
  HttpServer server_{[this](const HttpRequest& r) { return answer(r); }};
};

}  // namespace tovlen::testing
