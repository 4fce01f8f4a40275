// The part of the database manager every operation group builds on: settings, the runtime
// database path, one connection per thread (opened on first use, closed when the thread ends),
// and the caches that other components attach and all threads share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "sqlite_db.h"

class SemanticIndex;
struct LearningExampleCache;

class DatabaseCore {
 public:
  // How long a statement waits for another connection's lock before it fails.
  static constexpr int BUSY_TIMEOUT_MS = 10000;

  DatabaseCore();
  virtual ~DatabaseCore();
  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;

  // Opens the calling thread's connection if needed and logs "DB connected: <path>".
  void connect();
  // Closes and forgets the calling thread's connection; logs "DB connection closed".
  void close();
  // The calling thread's connection, opened on first use (errors propagate, InstallKeyError too).
  SqlConnection& connection();
  // The reusable per-thread cursor is the connection itself (statements are cached on it).
  SqlConnection& cursor() { return connection(); }
  bool is_connected() const;
  // Directory that holds the runtime database.
  std::string data_dir() const;
  const std::string& db_path() const { return _db_path; }

  nlohmann::json settings;  // the settings file's map (an object, possibly empty)
  // Text value of a setting, or `fallback` when absent or not a string.
  std::string setting_text(const std::string& key, const std::string& fallback = "") const;

  // Shared caches (replaced whole; readers keep the snapshot they took).
  std::shared_ptr<const SemanticIndex> semantic_index() const;
  void set_semantic_index(std::shared_ptr<const SemanticIndex> index);
  std::shared_ptr<const LearningExampleCache> example_cache() const;
  void set_example_cache(std::shared_ptr<const LearningExampleCache> cache);

 protected:
  std::string _db_path;

 private:
  uint64_t id_;  // distinguishes managers in the per-thread connection slots
  mutable std::mutex cache_mutex_;
  std::shared_ptr<const SemanticIndex> semantic_index_;
  std::shared_ptr<const LearningExampleCache> example_cache_;
};
