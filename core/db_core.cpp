/*
 * Gives each manager object its own lazily opened connection per thread. The connections sit in a
 * thread-local map keyed by a process-wide counter, so two managers on one thread never share a
 * connection and no connection crosses threads. The shared caches are kept apart from this, on the
 * object behind a mutex.
 */
#include "db_core.h"

#include <atomic>
#include <filesystem>
#include <unordered_map>

#include "db_paths.h"
#include "log.h"

namespace fs = std::filesystem;

namespace {

const Logger log_("core.db_manager");

std::atomic<uint64_t> next_id{1};

// The calling thread's connections, one per manager; closed when the thread ends.
struct ThreadConnections {
  std::unordered_map<uint64_t, std::unique_ptr<SqlConnection>> by_manager;
};
ThreadConnections& thread_connections() {
  thread_local ThreadConnections slots;
  return slots;
}

}  // namespace

DatabaseCore::DatabaseCore() : settings(nlohmann::json::object()), id_(next_id++) {}

DatabaseCore::~DatabaseCore() {
  // Other threads' connections end with their threads; the calling thread's ends here.
  thread_connections().by_manager.erase(id_);
}

SqlConnection& DatabaseCore::connection() {
  // operator[] inserts an empty slot before the open. If opening throws, the slot stays null,
  // which is why is_connected checks the pointer as well as the key.
  auto& slot = thread_connections().by_manager[id_];
  if (slot) return *slot;
  fs::path parent = fs::path(_db_path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  // The setting db_password is passed as the bootstrap key, so settings must already be loaded
  // when this first runs.
  std::unique_ptr<SqlConnection> conn = open_encrypted_db(_db_path, setting_text("db_password"));
  conn->set_busy_timeout(BUSY_TIMEOUT_MS);
  conn->exec("PRAGMA journal_mode=WAL;");
  conn->exec("PRAGMA foreign_keys=ON;");
  // Keep decrypted catalog pages between queries (32 MB per connection).
  conn->exec("PRAGMA cache_size=-32000;");
  slot = std::move(conn);
  return *slot;
}

void DatabaseCore::connect() {
  connection();
  log_.info("DB connected: " + _db_path);
}

void DatabaseCore::close() {
  // Erasing destroys the owned connection, and the next connection() call opens a fresh one.
  thread_connections().by_manager.erase(id_);
  log_.info("DB connection closed");
}

bool DatabaseCore::is_connected() const {
  auto& map = thread_connections().by_manager;
  auto it = map.find(id_);
  return it != map.end() && it->second != nullptr;
}

std::string DatabaseCore::data_dir() const { return fs::path(_db_path).parent_path().string(); }

std::string DatabaseCore::setting_text(const std::string& key, const std::string& fallback) const {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::shared_ptr<const SemanticIndex> DatabaseCore::semantic_index() const {
  // The lock guards only copying or swapping the pointer, not the const cache contents.
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return semantic_index_;
}
void DatabaseCore::set_semantic_index(std::shared_ptr<const SemanticIndex> index) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  semantic_index_ = std::move(index);
}
std::shared_ptr<const LearningExampleCache> DatabaseCore::example_cache() const {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  return example_cache_;
}
void DatabaseCore::set_example_cache(std::shared_ptr<const LearningExampleCache> cache) {
  std::lock_guard<std::mutex> lock(cache_mutex_);
  example_cache_ = std::move(cache);
}
