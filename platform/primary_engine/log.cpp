#include "platform/primary_engine/log.h"

#include <chrono>
#include <ctime>

namespace tovlen::primary_engine {
namespace {

constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};

}  // namespace

Result<Level> ParseLevel(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) {
      return static_cast<Level>(i);
    }
  }
  return Fail("unknown level \"" + std::string(name) + "\"");
}

Log::~Log() {
  if (own_ && out_ != nullptr) {
    std::fclose(out_);
  }
}

Result<void> Log::Open(const LogOptions& options) {
  if (options.disabled) {
    return {};
  }
  auto level = ParseLevel(options.level);
  if (!level) {
    return Fail("engine: log.level: " + level.error().text());
  }
  level_ = *level;
  timestamp_ = options.timestamp;
  if (options.output.empty()) {
    out_ = stderr;
    return {};
  }
  out_ = std::fopen(options.output.c_str(), "a");
  if (out_ == nullptr) {
    return Fail("engine: log.output: cannot open " + options.output);
  }
  own_ = true;
  return {};
}

void Log::Write(Level level, std::string_view text) {
  if (!enabled(level)) {
    return;
  }
  std::string line;
  if (timestamp_) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    line += stamp;
  }
  std::string upper(kNames[static_cast<int>(level)]);
  for (char& c : upper) {
    c = static_cast<char>(c - 'a' + 'A');
  }
  line.append(upper).append(" ").append(text).append("\n");
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace tovlen::primary_engine
