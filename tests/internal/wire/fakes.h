#pragma once

// An Env whose FreePort and Secret record each call and answer predictably: ports 40001, 40002,
// ... and secrets "s1", "s2", ... in call order.

#include <string>
#include <vector>

#include "internal/wire/config.h"

namespace tovlen::wire::testing {

inline constexpr char kCache[] = "/cfg/cache.db";
inline constexpr char kLog[] = "/cfg/wire.log";

struct Recorder {
  std::vector<std::string> calls;  // "port" or "secret", in call order
  int nextPort = 40001;
  int secrets = 0;

  Env env(int port = 9000) {
    Env e;
    e.Port = port;
    e.Cache = kCache;
    e.FreePort = [this] {
      calls.push_back("port");
      return nextPort++;
    };
    e.Secret = [this] {
      calls.push_back("secret");
      return "s" + std::to_string(++secrets);
    };
    e.Log = kLog;
    return e;
  }
};

}  // namespace tovlen::wire::testing
