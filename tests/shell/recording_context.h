/*
 * Keeps emitted events and opened links in call order, and counts the shows, for a test to compare
 * after driving a Window. Background work may emit while the test reads, so writers and readers
 * lock the same mutex and the getters return copies made under it. Quit leaves no trace.
 */
#pragma once

// A window context that records what the Window asks of the window shell.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window/window.h"

namespace tovlen::testing {

class RecordingContext : public window::Context {
 public:
  void Emit(std::string_view name, std::string json) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), std::move(json));
  }
  void Open(std::string_view url) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(url);
  }
  void Show() override {
    std::lock_guard lock(mu_);
    ++shown_;
  }
  void Quit() override {}

  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, std::string>> events_;
  int shown_ = 0;
};

}  // namespace tovlen::testing
