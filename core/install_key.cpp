/*
 * Manages the per-install secret: a random database key and identifier kept as a protected JSON
 * record in a primary file and a backup file under the per-user data directory. load_secret reads
 * both copies, uses the first that unprotects and parses, rewrites both from the backup when only
 * that one reads, and generates a fresh record when neither file exists. The result is cached in a
 * process-wide static behind a mutex, so loading and generation happen at most once per process
 * until reset_install clears the cache and deletes the files. atomic_write_file is the shared
 * write-temporary-then-rename helper used here and by other modules.
 */
#include "install_key.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "dpapi.h"
#include "log.h"
#include "pyjson.h"
#include "text_util.h"

namespace fs = std::filesystem;

namespace {

// Log source shared by the functions in this file.
const Logger log_("core.install_key");

// Function-local statics are built on first use, which avoids any dependence on static
// initialisation order.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Read and written only while cache_mutex is held.
std::optional<InstallSecret>& cache() {
  static std::optional<InstallSecret> c;
  return c;
}

// nbytes random bytes from OpenSSL become 2 × nbytes hex characters; 32 gives the 64-character key
// and 8 the 16-character identifier.
std::string random_hex(size_t nbytes) {
  std::vector<unsigned char> buf(nbytes);
  if (RAND_bytes(buf.data(), static_cast<int>(nbytes)) != 1) throw std::runtime_error("random generator failed");
  return text_util::to_hex(buf.data(), buf.size());
}

// Returns nullopt only when the file is absent; a file that exists but cannot be read throws
// instead.
std::optional<std::string> read_if_exists(const std::string& path) {
  // A file removed between this check and the open below ends in the "cannot read" exception.
  if (!fs::exists(path)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

// The record is serialised to JSON, then passed through protect before it is written.
void save_record(const nlohmann::ordered_json& record) {
  std::string text = py_dumps(record);
  std::vector<uint8_t> plain(text.begin(), text.end());
  std::vector<uint8_t> blob = protect(plain);
  std::string bytes(blob.begin(), blob.end());
  // A failure to write the primary copy throws to the caller, and the backup is then not
  // attempted.
  atomic_write_file(get_blob_path(), bytes);
  // A missing backup is only logged, since the primary already holds the secret.
  try {
    atomic_write_file(get_blob_backup_path(), bytes);
  } catch (const std::exception& e) {
    log_.warning(std::string("Backup key copy not written: ") + e.what());
  }
}

// Unprotects and parses one copy; nullopt when it cannot be read back.
std::optional<nlohmann::ordered_json> try_copy(const std::string& bytes) {
  // Every failure, whether in unprotecting, parsing or validating, is folded into nullopt so the
  // caller can try the other copy.
  try {
    std::vector<uint8_t> plain = unprotect(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    auto record = nlohmann::ordered_json::parse(plain.begin(), plain.end());  // rejects invalid UTF-8
    // Both fields must be present and be strings; other members, such as "version", are not
    // checked.
    if (!record.is_object() || !record.contains("db_key") || !record.contains("hwid")) return std::nullopt;
    if (!record["db_key"].is_string() || !record["hwid"].is_string()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The data directory is not created here; atomic_write_file creates it when the first file is
// written.
std::string get_app_data_dir() {
  std::string base;
  // Empty variables are treated as unset.
  if (const char* l = std::getenv("LOCALAPPDATA"); l && *l) {
    base = l;
  } else {
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
    base = std::string(home ? home : ".") + "\\AppData\\Local";
#else
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) {
      base = x;
    } else {
      const char* home = std::getenv("HOME");
      base = std::string(home ? home : ".") + "/.local/share";
    }
#endif
  }
  // Whichever base is chosen, the app folder name is appended to it.
  return (fs::path(base) / APP_DIR_NAME).string();
}

std::string get_db_path() { return (fs::path(get_app_data_dir()) / "customs.db").string(); }
std::string get_blob_path() { return (fs::path(get_app_data_dir()) / "dbkey.bin").string(); }
std::string get_blob_backup_path() { return (fs::path(get_app_data_dir()) / "dbkey.bin.bak").string(); }

// The temporary file sits next to the target, so the rename stays on one filesystem.
void atomic_write_file(const std::string& path, const std::string& bytes) {
  fs::path target(path);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  // A fixed temporary name, so concurrent writers to the same path would share it.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + tmp);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) throw std::runtime_error("cannot write " + tmp);
  }
  std::error_code ec;
  // The rename replaces the target, so readers see either the old or the new contents.
  fs::rename(tmp, target, ec);
  // The temporary file is removed so a failed replace leaves no stray file behind.
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + path);
  }
}

// The lock covers the whole load, so concurrent first calls generate or restore only one secret.
InstallSecret load_secret() {
  std::lock_guard<std::mutex> lock(cache_mutex());
  // Returns a copy of the cached secret.
  if (cache()) return *cache();

  std::optional<std::string> primary = read_if_exists(get_blob_path());
  std::optional<std::string> backup = read_if_exists(get_blob_backup_path());

  // A new key is generated only when neither file exists; an unreadable file leads to the
  // exception below instead of silently replacing the key.
  if (!primary && !backup) {
    nlohmann::ordered_json record;
    // Fresh keys are made only here, on a first run.
    record["db_key"] = random_hex(32);
    record["hwid"] = random_hex(8);
    record["version"] = "1";
    save_record(record);
    cache() = InstallSecret{record["db_key"].get<std::string>(), record["hwid"].get<std::string>()};
    log_.info("New install key generated");
    return *cache();
  }

  // The primary copy is tried first; the backup is consulted only if the primary is missing or
  // unreadable.
  if (primary) {
    if (auto record = try_copy(*primary)) {
      cache() = InstallSecret{(*record)["db_key"].get<std::string>(), (*record)["hwid"].get<std::string>()};
      return *cache();
    }
    log_.warning("Primary install key copy unreadable; trying the backup");
  }
  // A readable backup is written back to both files so the primary is repaired.
  if (backup) {
    if (auto record = try_copy(*backup)) {
      cache() = InstallSecret{(*record)["db_key"].get<std::string>(), (*record)["hwid"].get<std::string>()};
      // If the rewrite fails, the cache is already set but this call still ends in InstallKeyError
      // below.
      try {
        save_record(*record);
        log_.info("Install key restored from backup copy");
        return *cache();
      } catch (const std::exception& e) {
        log_.error(std::string("Install key restore failed: ") + e.what());
      }
    }
  }
  // Reached when every existing copy failed to read, or when restoring from the backup failed.
  throw InstallKeyError("Install key could not be decrypted");
}

// Errors are swallowed through error_code, so missing files are not a problem.
void reset_install() {
  {
    std::lock_guard<std::mutex> lock(cache_mutex());
    // The cache is cleared first, so the next load_secret reads the disk again and finds no files
    // there.
    cache().reset();
  }
  std::string db = get_db_path();
  // SQLite's -wal and -shm side files go with the database so that stale journals do not outlive
  // it.
  for (const std::string& p : {db, get_blob_path(), get_blob_backup_path(), db + "-wal", db + "-shm"}) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}
