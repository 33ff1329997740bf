#pragma once

// The device state kept from one run to the next, and the Store that owns it and keeps it in
// "state.json" in the settings folder.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace tovlen::store {

// Fields in file order; all but the identifiers are left out of the file when empty or false.
struct State {
  std::string DeviceID{};              // "deviceId": random version-4 UUID
  std::string DeviceSecret{};          // "deviceSecret": 64 lower-case hex characters
  std::string Token{};                 // "token": bearer token of the last registration
  std::vector<std::string> Entries{};  // "entries": base URLs the backend advertised
  std::string Preferred{};             // "preferred": the base URL tried first
  std::string Country{};               // "country": chosen route, empty for smart
  bool ProxyOn = false;                // "proxyOn": the system proxy may point at the local engine
  bool Agreed = false;                 // "agreed": the user allowed the settings change

  bool operator==(const State&) const = default;
};

// The state file's text for `state`, and `state` read from such a text. Decode leaves what it
// cannot read as it was and reports the first problem.
std::string Encode(const State& state);
Result<void> Decode(std::string_view text, State& state);

class Store {
 public:
  // Opens the store in `folder` (made with mode 0700 when missing). Makes and saves fresh
  // identifiers when either is missing; fails when the folder or that first save fails.
  static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& folder);

  // A copy of the State that shares nothing with the Store.
  State Get() const;

  // Runs `change` on the State under the Store's lock, then saves. A failed save is not
  // reported: the change stays in memory and the next good save writes it. `change` must not
  // call back into the Store.
  void Update(const std::function<void(State&)>& change);

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  // Writes the file through "<path>.tmp" renamed over it. The caller holds mu_ or is Open.
  Result<void> save();

  mutable std::mutex mu_;  // guards state_
  const std::filesystem::path path_;
  State state_;
};

// A random version-4 UUID, lower-case.
std::string uuid();
// `n` cryptographically random bytes as 2n lower-case hexadecimal characters.
std::string secret(std::size_t n);

}  // namespace tovlen::store
