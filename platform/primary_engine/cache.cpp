#include "platform/primary_engine/cache.h"

#include <sqlite3.h>

#include <filesystem>

#include "platform/primary_engine/log.h"

namespace tovlen::primary_engine {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS picks (grp TEXT PRIMARY KEY, member TEXT NOT NULL)";

// Opens the database and reads every pick; nullptr when the file is not a usable database.
sqlite3* TryOpen(const std::string& path, std::map<std::string, std::string>& picks) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 1000);
  sqlite3_stmt* stmt = nullptr;
  bool ok =
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT grp, member FROM picks", -1, &stmt, nullptr) == SQLITE_OK;
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* g = sqlite3_column_text(stmt, 0);
    const auto* m = sqlite3_column_text(stmt, 1);
    if (g != nullptr && m != nullptr) {
      picks[reinterpret_cast<const char*>(g)] = reinterpret_cast<const char*>(m);
    }
  }
  sqlite3_finalize(stmt);
  if (!ok || rc != SQLITE_DONE) {
    sqlite3_close(db);
    picks.clear();
    return nullptr;
  }
  return db;
}

}  // namespace

std::unique_ptr<Cache> Cache::Open(const std::string& path, Log& log) {
  std::error_code ec;
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
  }
  std::map<std::string, std::string> picks;
  sqlite3* db = TryOpen(path, picks);
  if (db == nullptr && std::filesystem::exists(path, ec)) {
    log.Warn("cache: " + path + " is damaged; starting a fresh cache");
    std::filesystem::remove(path, ec);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      std::filesystem::remove(path + suffix, ec);
    }
    db = TryOpen(path, picks);
  }
  if (db == nullptr) {
    log.Warn("cache: cannot keep a cache at " + path);
    return nullptr;
  }
  return std::unique_ptr<Cache>(new Cache(db, log, std::move(picks)));
}

Cache::Cache(sqlite3* db, Log& log, std::map<std::string, std::string> picks)
    : db_(db), log_(log), picks_(std::move(picks)) {}

Cache::~Cache() {
  sqlite3_close(db_);
}

std::optional<std::string> Cache::Pick(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = picks_.find(group);
  if (it == picks_.end()) {
    return std::nullopt;
  }
  return it->second;
}

void Cache::SetPick(const std::string& group, const std::string& member) {
  std::lock_guard lock(mu_);
  picks_[group] = member;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO picks (grp, member) VALUES (?, ?)", -1,
                               &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 1, group.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_bind_text(stmt, 2, member.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_DONE;
  sqlite3_finalize(stmt);
  if (!ok) {
    log_.Warn("cache: cannot save the pick of " + group + ": " + sqlite3_errmsg(db_));
  }
}

}  // namespace tovlen::primary_engine
