// The per-install secret: a random database key and installation identifier, stored protected
// in two copies ("dbkey.bin" and "dbkey.bin.bak") in the per-user data directory.
#pragma once

#include <stdexcept>
#include <string>

inline constexpr const char* APP_DIR_NAME = "Tarvexa";

class InstallKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct InstallSecret {
  std::string db_key;  // 64 lowercase hex characters
  std::string hwid;    // 16 lowercase hex characters
};

// %LOCALAPPDATA%\Tarvexa when LOCALAPPDATA is set (on every system, so tests can redirect it);
// otherwise %USERPROFILE%\AppData\Local\Tarvexa on Windows and $XDG_DATA_HOME/Tarvexa
// (default ~/.local/share/Tarvexa) elsewhere. Not created here.
std::string get_app_data_dir();
std::string get_db_path();
std::string get_blob_path();
std::string get_blob_backup_path();

// Returns the cached secret, loading it (primary, then backup) or generating it on first run.
// Raises InstallKeyError("Install key could not be decrypted") when copies exist but none reads.
InstallSecret load_secret();

// Deletes the runtime database (with -wal and -shm) and both secret copies; empties the cache.
// Never fails.
void reset_install();

// Writes bytes to path + ".tmp" and renames it over path (parents created). Raises std::runtime_error.
void atomic_write_file(const std::string& path, const std::string& bytes);
