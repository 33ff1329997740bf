#pragma once

// The cache file: the groups' current picks, kept in an SQLite database so that the next start
// begins from them. A missing or damaged file is a fresh cache, never an error.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct sqlite3;

namespace tovlen::primary_engine {

class Log;

class Cache {
 public:
  // Opens (or makes) the database at `path`; a damaged one is replaced by an empty one. Returns
  // nullptr only when no database can be kept there at all (said in the log).
  static std::unique_ptr<Cache> Open(const std::string& path, Log& log);
  ~Cache();

  std::optional<std::string> Pick(const std::string& group) const;
  void SetPick(const std::string& group, const std::string& member);

 private:
  Cache(sqlite3* db, Log& log, std::map<std::string, std::string> picks);

  mutable std::mutex mu_;  // guards db_ and picks_
  sqlite3* db_;
  Log& log_;
  std::map<std::string, std::string> picks_;
};

}  // namespace tovlen::primary_engine
