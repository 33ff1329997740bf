#pragma once

// The engine's log: one line per event, to a file or standard error, from any thread.

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/primary_engine/options.h"

namespace tovlen::primary_engine {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };
Result<Level> ParseLevel(std::string_view name);

class Log {
 public:
  Log() = default;  // writes nothing
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  Result<void> Open(const LogOptions& options);
  bool enabled(Level level) const { return out_ != nullptr && level >= level_; }
  void Write(Level level, std::string_view text);

  void Debug(std::string_view text) { Write(Level::kDebug, text); }
  void Info(std::string_view text) { Write(Level::kInfo, text); }
  void Warn(std::string_view text) { Write(Level::kWarn, text); }
  void Error(std::string_view text) { Write(Level::kError, text); }

 private:
  std::mutex mu_;  // guards writes to out_
  std::FILE* out_ = nullptr;
  bool own_ = false;
  bool timestamp_ = false;
  Level level_ = Level::kInfo;
};

}  // namespace tovlen::primary_engine
