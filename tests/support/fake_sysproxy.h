#pragma once

// A system-proxy backend that records what it was told, and can be made to fail.

#include <mutex>
#include <string>
#include <vector>

#include "platform/sysproxy/sysproxy.h"

namespace tovlen::testing {

class FakeSysproxy : public sysproxy::Backend {
 public:
  Result<void> Set(std::string_view host, int port) override {
    std::lock_guard lock(mu_);
    calls_.push_back("set " + std::string(host) + ":" + std::to_string(port));
    if (fail_) {
      return Fail("sysproxy: refused by the fake");
    }
    return {};
  }
  Result<void> Off() override {
    std::lock_guard lock(mu_);
    calls_.push_back("off");
    return {};
  }

  void FailSet() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards calls_ and fail_
  std::vector<std::string> calls_;
  bool fail_ = false;
};

}  // namespace tovlen::testing
