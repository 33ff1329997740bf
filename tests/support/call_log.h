#pragma once

// A thread-safe record of the calls that fakes receive, with gates that make chosen calls block
// until the test lets them go. A test can then drive interleavings step by step: hold "config",
// start a connect, wait until the call has arrived, do something else, release it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlen::testing {

class CallLog {
 public:
  // Records `call` under `name` and blocks while `name` is held and this call (its index among
  // the calls of that name, from 0) has not been released. Returns that index.
  std::size_t Enter(const std::string& name, const std::string& call) {
    std::unique_lock lock(mu_);
    const std::size_t index = arrived_[name]++;
    log_.push_back(call);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(name) || released_[name].contains(index); });
    return index;
  }
  std::size_t Enter(const std::string& name) { return Enter(name, name); }

  // Later calls of `name` block until released.
  void Hold(const std::string& name) {
    std::lock_guard lock(mu_);
    held_.insert(name);
  }
  // Lets call `index` of `name` go on.
  void Release(const std::string& name, std::size_t index) {
    std::lock_guard lock(mu_);
    released_[name].insert(index);
    changed_.notify_all();
  }
  // Lets every call of `name` go on, now and later.
  void Open(const std::string& name) {
    std::lock_guard lock(mu_);
    held_.erase(name);
    changed_.notify_all();
  }

  // Waits until `count` calls of `name` have arrived; fails the test after 10 s.
  void WaitArrived(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    const bool ok =
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_[name] >= count; });
    EXPECT_TRUE(ok) << "waited in vain for " << count << " calls of " << name;
  }

  std::size_t Count(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = arrived_.find(name);
    return it == arrived_.end() ? 0 : it->second;
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::map<std::string, std::size_t> arrived_;
  std::set<std::string> held_;
  std::map<std::string, std::set<std::size_t>> released_;
};

}  // namespace tovlen::testing
