#include "platform/bridge_engine/log.h"

#include <sys/time.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace tovlen::bridge_engine {
namespace {

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "Debug";
    case LogLevel::kInfo:
      return "Info";
    case LogLevel::kWarning:
      return "Warning";
    case LogLevel::kError:
      return "Error";
    case LogLevel::kNone:
      break;
  }
  return "";
}

Result<std::FILE*> openAppend(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) {
    return Fail("bridge engine: open log " + path + ": " + std::strerror(errno));
  }
  return f;
}

}  // namespace

Result<std::unique_ptr<Logger>> Logger::Open(const LogConfig& config) {
  std::FILE* error = stderr;
  std::FILE* access = nullptr;
  if (!config.error.empty() && config.level != LogLevel::kNone) {
    auto f = openAppend(config.error);
    if (!f) {
      return std::unexpected(f.error());
    }
    error = *f;
  }
  if (!config.access.empty()) {
    auto f = openAppend(config.access);
    if (!f) {
      if (error != stderr) {
        std::fclose(error);
      }
      return std::unexpected(f.error());
    }
    access = *f;
  }
  return std::unique_ptr<Logger>(new Logger(config.level, error, access));
}

Logger::Logger(LogLevel level, std::FILE* error, std::FILE* access)
    : level_(level), error_(error), access_(access) {}

Logger::~Logger() {
  if (error_ != stderr) {
    std::fclose(error_);
  }
  if (access_ != nullptr) {
    std::fclose(access_);
  }
}

bool Logger::enabled(LogLevel level) const {
  return level_ != LogLevel::kNone && level != LogLevel::kNone && level >= level_;
}

void Logger::log(LogLevel level, std::string_view message) {
  if (enabled(level)) {
    write(error_, levelName(level), message);
  }
}

void Logger::access(std::string_view line) {
  if (access_ != nullptr) {
    write(access_, "", line);
  }
}

void Logger::write(std::FILE* file, std::string_view tag, std::string_view message) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm tm{};
  ::gmtime_r(&now.tv_sec, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(now.tv_usec));
  std::string line = stamp;
  if (!tag.empty()) {
    line += " [";
    line += tag;
    line += "]";
  }
  line += " ";
  line += message;
  line += "\n";
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace tovlen::bridge_engine
