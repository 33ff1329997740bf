#include "platform/primary_engine/members.h"

#include <cmath>

namespace tovlen::primary_engine {

Members::Members(const json::Tree& tree, std::string path) : tree_(tree), path_(std::move(path)) {
  if (!tree_.is_object()) {
    fail("engine: " + (path_.empty() ? std::string("document") : path_) + ": want an object");
  }
}

std::string Members::where(std::string_view name) const {
  return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
}

bool Members::fail(std::string text) {
  if (error_.empty()) {
    error_ = std::move(text);
  }
  return false;
}

bool Members::has(std::string_view name) const {
  if (!tree_.is_object()) {
    return false;
  }
  auto it = tree_.find(name);
  return it != tree_.end() && !it->is_null();
}

const json::Tree* Members::Take(std::string_view name) {
  if (!tree_.is_object()) {
    return nullptr;
  }
  taken_.emplace(name);
  auto it = tree_.find(name);
  if (it == tree_.end() || it->is_null()) {
    return nullptr;
  }
  return &*it;
}

bool Members::Text(std::string_view name, std::string& out) {
  const json::Tree* v = Take(name);
  if (v == nullptr) {
    return true;
  }
  if (!v->is_string()) {
    return fail("engine: " + where(name) + ": want a string");
  }
  out = v->get<std::string>();
  return true;
}

bool Members::Flag(std::string_view name, bool& out) {
  const json::Tree* v = Take(name);
  if (v == nullptr) {
    return true;
  }
  if (!v->is_boolean()) {
    return fail("engine: " + where(name) + ": want true or false");
  }
  out = v->get<bool>();
  return true;
}

bool Members::Int(std::string_view name, long long min, long long max, long long& out) {
  const json::Tree* v = Take(name);
  if (v == nullptr) {
    return true;
  }
  const std::string want = "engine: " + where(name) + ": want an integer in " +
                           std::to_string(min) + ".." + std::to_string(max);
  if (!v->is_number()) {
    return fail(want);
  }
  const double d = v->get<double>();
  if (std::trunc(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max)) {
    return fail(want);
  }
  out = static_cast<long long>(d);
  return true;
}

bool Members::Port(std::string_view name, std::uint16_t& out) {
  long long v = out;
  if (!Int(name, 0, 65535, v)) {
    return false;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Members::Time(std::string_view name, Duration& out) {
  const json::Tree* v = Take(name);
  if (v == nullptr) {
    return true;
  }
  if (!v->is_string()) {
    return fail("engine: " + where(name) + ": want a duration such as \"20s\"");
  }
  auto d = ParseDuration(v->get<std::string>());
  if (!d) {
    return fail("engine: " + where(name) + ": " + d.error().text());
  }
  out = *d;
  return true;
}

bool Members::Texts(std::string_view name, std::vector<std::string>& out) {
  const json::Tree* v = Take(name);
  if (v == nullptr) {
    return true;
  }
  if (v->is_string()) {
    out = {v->get<std::string>()};
    return true;
  }
  if (!v->is_array()) {
    return fail("engine: " + where(name) + ": want a string or a list of strings");
  }
  out.clear();
  for (const auto& item : *v) {
    if (!item.is_string()) {
      return fail("engine: " + where(name) + ": want a string or a list of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return true;
}

Result<void> Members::Done() const {
  if (!error_.empty()) {
    return Fail(error_);
  }
  for (auto it = tree_.begin(); it != tree_.end(); ++it) {
    if (!taken_.contains(it.key())) {
      return Fail("engine: " + where(it.key()) + ": not supported");
    }
  }
  return {};
}

}  // namespace tovlen::primary_engine
