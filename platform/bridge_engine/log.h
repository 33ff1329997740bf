#pragma once

// The bridge engine's two logs: the error log (messages at or above the configured level,
// appended to a file or written to standard error) and the access log (one line per accepted
// request, off when no path is given). Neither ever receives a credential or a user id: callers
// pass only addresses, tags and error texts.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/bridge_engine/config.h"
#include "platform/error/error.h"

namespace tovlen::bridge_engine {

class Logger {
 public:
  // Opens the files named in `config` for appending.
  static Result<std::unique_ptr<Logger>> Open(const LogConfig& config);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view message);
  void access(std::string_view line);

 private:
  Logger(LogLevel level, std::FILE* error, std::FILE* access);
  void write(std::FILE* file, std::string_view tag, std::string_view message);

  const LogLevel level_;
  std::mutex mu_;      // guards writes to both files
  std::FILE* error_;   // owned unless it is stderr
  std::FILE* access_;  // owned; nullptr when off
};

}  // namespace tovlen::bridge_engine
