/*
 * Locates the program's files and opens its encrypted database. The resource root comes from an
 * environment override, the build tree, the install tree or a share directory beside the
 * executable. Settings and the bundled seed database are read from there, and the seed is copied
 * to the runtime path when that file is missing or empty. open_encrypted_db tries the install key,
 * a key derived once from host name and hardware address, and an optional bootstrap key, then
 * re-keys to the install key.
 */
#include "db_paths.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QSysInfo>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "index_download.h"
#include "install_key.h"
#include "log.h"

#ifdef _WIN32
#include "platform_win.h"
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const Logger log_("core.db_paths");

// Both paths are canonicalised before comparing. An equal path gives "." and counts as inside,
// while an unrelated root gives an empty relative path and counts as outside.
bool is_inside(const fs::path& child, const fs::path& parent) {
  std::error_code ec;
  auto c = fs::weakly_canonical(child, ec);
  auto p = fs::weakly_canonical(parent, ec);
  auto rel = c.lexically_relative(p);
  return !rel.empty() && *rel.begin() != "..";
}

// The 48-bit address of the first non-loopback interface that has one, as a number.
uint64_t hardware_address() {
  // An address is read as six colon-separated hex groups, so "00:1A:2B:3C:4D:5E" becomes
  // 0x001A2B3C4D5E. Interfaces of another shape, or with an all-zero address, are skipped.
  for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
    if (iface.flags().testFlag(QNetworkInterface::IsLoopBack)) continue;
    QString mac = iface.hardwareAddress();
    QStringList parts = mac.split(':');
    if (parts.size() != 6) continue;
    uint64_t value = 0;
    bool ok = true;
    for (const QString& part : parts)
      value = (value << 8) | part.toUInt(&ok, 16);
    if (ok && value != 0) return value;
  }
  return 0;
}

// Opens a connection and sets the lock wait, so another thread's write is waited for rather
// than taken for a wrong key.
std::unique_ptr<SqlConnection> open_raw(const std::string& path) {
  auto conn = std::make_unique<SqlConnection>(path);
  conn->set_busy_timeout(10000);
  return conn;
}

}  // namespace

std::string _get_app_root() {
#ifdef _WIN32
  return win_executable_dir();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
#endif
}

std::string _get_resource_root() {
  // A non-empty environment value overrides every other rule, and an empty one is ignored.
  if (const char* r = std::getenv("TARVEXA_RESOURCE_ROOT"); r && *r) return r;
  fs::path app = _get_app_root();
  if (is_inside(app, TARVEXA_BUILD_DIR) && fs::exists(fs::path(TARVEXA_SOURCE_DIR) / "config"))
    return TARVEXA_SOURCE_DIR;
  if (is_inside(app, fs::path(TARVEXA_INSTALL_DATADIR).parent_path().parent_path()) &&
      fs::exists(TARVEXA_INSTALL_DATADIR))
    return TARVEXA_INSTALL_DATADIR;
  fs::path share = app.parent_path() / "share" / "tarvexa";
  if (fs::exists(share)) return share.string();
  return app.string();
}

std::string _resolve_bundle_db_path() { return (fs::path(_get_resource_root()) / "data" / "customs.db").string(); }

std::string _resolve_db_path() {
  std::string target = get_db_path();
  std::error_code ec;
  // A failed existence check counts as missing, and so does a zero-byte file, so an empty runtime
  // file is replaced by the seed.
  bool missing = !fs::exists(target, ec) || fs::file_size(target, ec) == 0;
  if (missing) {
    fs::create_directories(fs::path(target).parent_path());
    std::string seed = _resolve_bundle_db_path();
    if (fs::exists(seed)) {
      // Copy to a temporary name first so a cut-off copy is never taken for the database.
      std::string tmp = target + ".tmp";
      fs::copy_file(seed, tmp, fs::copy_options::overwrite_existing);
      fs::last_write_time(tmp, fs::last_write_time(seed));
      fs::rename(tmp, target);
      log_.info("DB deployed to: " + target);
    } else {
      log_.warning("Bundled DB not found, creating empty DB.");
    }
  }
  return target;
}

nlohmann::json _load_settings() {
  fs::path resource = fs::path(_get_resource_root()) / "config" / "settings.json";
  fs::path app = fs::path(_get_app_root()) / "config" / "settings.json";
  fs::path chosen;
  // The resource root's settings file wins over the one beside the executable. With neither
  // present, settings are an empty object, but an existing invalid file throws.
  if (fs::exists(resource))
    chosen = resource;
  else if (fs::exists(app))
    chosen = app;
  else
    return nlohmann::json::object();
  std::ifstream f(chosen, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    log_.error("Settings file is not valid JSON: " + chosen.string() + ": " + e.what());
    throw std::runtime_error("Settings file is not valid JSON: " + chosen.string());
  }
  if (!j.is_object()) {
    log_.error("Settings file is not a JSON object: " + chosen.string());
    throw std::runtime_error("Settings file is not a JSON object: " + chosen.string());
  }
  return j;
}

std::string _derive_db_key() {
  static std::once_flag once;
  static std::string key;
  // call_once computes the key once per process, so later calls return the same hash even if the
  // host name changes.
  std::call_once(once, [] {
    std::string host = QSysInfo::machineHostName().toStdString();
    if (host.empty()) host = QHostInfo::localHostName().toStdString();
    key = sha256_hex(std::string(LEGACY_KEY_LABEL) + std::to_string(hardware_address()) + "-" + host);
  });
  return key;
}

void apply_key(SqlConnection& conn, const std::string& key) { conn.exec("PRAGMA key=" + sql_quote(key) + ";"); }

std::unique_ptr<SqlConnection> open_encrypted_db(const std::string& path, const std::string& bootstrap_key) {
  InstallSecret secret = load_secret();
  const std::string& install_key = secret.db_key;
  std::vector<std::string> candidates{install_key};
  std::string legacy = _derive_db_key();
  if (legacy != install_key) candidates.push_back(legacy);
  if (!bootstrap_key.empty() && bootstrap_key != install_key && bootstrap_key != legacy)
    candidates.push_back(bootstrap_key);

  // Each candidate gets a fresh connection, and the count on sqlite_master is the test that the
  // key decrypts the file. Any exception moves on to the next candidate.
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::unique_ptr<SqlConnection> conn;
    try {
      conn = open_raw(path);
      apply_key(*conn, candidates[i]);
      conn->query_int("SELECT COUNT(*) FROM sqlite_master;");
      // A success with any key but the first re-keys the file, so the next open succeeds with the
      // install key on the first try.
      if (i > 0) {
        // The cipher cannot be changed while the file is in WAL mode; leave it for the rekey.
        std::string mode = conn->query_text("PRAGMA journal_mode;").value_or("");
        if (mode == "wal") conn->exec("PRAGMA journal_mode=DELETE;");
        conn->exec("PRAGMA rekey=" + sql_quote(install_key) + ";");
        conn->commit();
        log_.info("Database re-keyed to the install key");
      }
      return conn;
    } catch (const std::exception&) {
      conn.reset();
    }
  }
  throw InstallKeyError("Database could not be decrypted with any available key");
}

std::unique_ptr<SqlConnection> open_bundle_db(const std::string& path, const std::string& bootstrap_key) {
  auto conn = open_raw(path);
  // Unlike open_encrypted_db, this tries one key, or none when the key is empty, and never
  // re-keys. A failed read throws to the caller.
  if (!bootstrap_key.empty()) apply_key(*conn, bootstrap_key);
  conn->query_int("SELECT COUNT(*) FROM sqlite_master;");
  return conn;
}
