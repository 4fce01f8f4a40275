// Where the program's files are and how the runtime database is opened and keyed.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sqlite_db.h"

inline constexpr bool _HAS_SQLCIPHER = true;

// Fixed label of the legacy machine key (17 ASCII characters).
inline constexpr const char* LEGACY_KEY_LABEL = "TarvexaLegacyKey1";

// Directory that holds the running executable.
std::string _get_app_root();
// Directory of the read-only data files ("config/", "data/"): $TARVEXA_RESOURCE_ROOT when set; the
// source tree when the program runs from its build tree; <prefix>/share/tarvexa when installed
// there; else the application root.
std::string _get_resource_root();
// "<resource root>/data/customs.db".
std::string _resolve_bundle_db_path();
// The runtime database path; deploys the seed database first when the runtime file is missing or
// empty. Raises std::runtime_error when the seed cannot be copied.
std::string _resolve_db_path();
// The settings map: config/settings.json under the resource root, then the application root;
// empty object when none exists. Raises std::runtime_error when the file is not a JSON object.
nlohmann::json _load_settings();
// The legacy machine key (SHA-256 hex of label + MAC as decimal + "-" + host name), computed once.
std::string _derive_db_key();

// Opens the runtime database with the first candidate key that works (install key, legacy key,
// bootstrap key) and re-keys it to the install key when another key was needed.
// Raises InstallKeyError when no key opens the file.
std::unique_ptr<SqlConnection> open_encrypted_db(const std::string& path, const std::string& bootstrap_key = "");
// Opens a database keyed with the bootstrap key alone (the builders' seed database). Errors propagate.
std::unique_ptr<SqlConnection> open_bundle_db(const std::string& path, const std::string& bootstrap_key = "");

// Executes "PRAGMA key='...';" (quotes inside the key doubled).
void apply_key(SqlConnection& conn, const std::string& key);
