#pragma once

// Reading one object of the document: each member is taken by name, exactly; Done() refuses
// every member that was not taken, so nothing the engine does not implement is ignored.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"
#include "platform/primary_engine/options.h"

namespace tovlen::primary_engine {

class Members {
 public:
  // `path` names the object in errors ("inbounds[0]"); `tree` must be an object.
  Members(const json::Tree& tree, std::string path);

  // Each returns false (and keeps the first error) when the member has the wrong form; an
  // absent or null member leaves `out` unchanged.
  bool Text(std::string_view name, std::string& out);
  bool Flag(std::string_view name, bool& out);
  bool Int(std::string_view name, long long min, long long max, long long& out);
  bool Port(std::string_view name, std::uint16_t& out);
  bool Time(std::string_view name, Duration& out);
  // A string or an array of strings.
  bool Texts(std::string_view name, std::vector<std::string>& out);
  const json::Tree* Take(std::string_view name);  // the raw member, or nullptr

  bool has(std::string_view name) const;
  std::string where(std::string_view name) const;  // "inbounds[0].tag"
  bool fail(std::string text);                     // records the first error; returns false

  // The first error, or the first member that was not taken.
  Result<void> Done() const;

 private:
  const json::Tree& tree_;
  std::string path_;
  std::set<std::string, std::less<>> taken_;
  std::string error_;
};

}  // namespace tovlen::primary_engine
