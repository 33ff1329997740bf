#pragma once

// Running the real curl from a test: stdout captured, stderr dropped.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tovlen::testing {

struct CurlResult {
  int exit = -1;
  std::string out;
};

// Runs curl with `args` (already quoted for the shell), stdout captured; at most 20 s.
inline CurlResult Curl(const std::string& args) {
  const std::string cmd = "curl -sS --max-time 20 " + args + " 2>/dev/null";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return r;
  }
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    r.out.append(buf.data(), n);
  }
  const int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace tovlen::testing
