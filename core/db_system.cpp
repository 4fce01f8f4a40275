/*
 * Reads and writes key/value rows in system_config and starts the Section 301 exclusion rebuild
 * through a replaceable builder function. The builder lives in a function-local static; while it
 * is empty, exclusion_builder returns default_exclusion_builder() instead. The metadata methods
 * log errors rather than throw: a failed read yields the fallback, and a failed write is rolled
 * back.
 */
#include "db_system.h"

#include "db_paths.h"
#include "log.h"

namespace {

const Logger log_("core.db_manager");

// A function-local static is initialised on first use, so setting or reading the builder does not
// depend on static initialisation order.
ExclusionBuilder& builder_slot() {
  static ExclusionBuilder b;
  return b;
}

}  // namespace

void set_exclusion_builder(ExclusionBuilder builder) { builder_slot() = std::move(builder); }

ExclusionBuilder exclusion_builder() {
  // An empty std::function is false, which is how an empty builder passed to set_exclusion_builder
  // restores the default.
  if (builder_slot()) return builder_slot();
  return default_exclusion_builder();
}

std::string SystemControlMixin::get_metadata(const std::string& key, const std::string& fallback) {
  SqlConnection& c = connection();
  try {
    auto& st = c.prepare("SELECT config_val FROM system_config WHERE config_key = ?");
    st.bind(1, key);
    if (st.step()) {
      std::string v = st.get_text(0);
      st.reset();
      return v;
    }
  } catch (const std::exception& e) {
    log_.error("get_metadata failed: " + std::string(e.what()));
  }
  // A missing key and a failed query both return the fallback, so the caller cannot tell them
  // apart.
  return fallback;
}

void SystemControlMixin::set_metadata(const std::string& key, const std::string& value) {
  SqlConnection& c = connection();
  try {
    c.prepare("INSERT OR REPLACE INTO system_config (config_key, config_val) VALUES (?, ?)").bind_all(key, value).run();
    c.commit();
  } catch (const std::exception& e) {
    c.rollback();
    log_.error("set_metadata failed: " + std::string(e.what()));
  }
}

bool SystemControlMixin::update_exclusion_list_from_remote() {
  log_.info("Remote Section 301 exclusion list update triggered...");
  try {
    // The builder opens the database file by path, so this connection is closed first; a failing
    // close is logged and the rebuild still runs.
    if (is_connected()) {
      try {
        close();
      } catch (const std::exception& e) {
        log_.warning(std::string("Connection close during exclusion update: ") + e.what());
      }
    }
    // Arguments: force_update true, the runtime database path, bootstrap_only false.
    bool ok = exclusion_builder()(true, _resolve_db_path(), false);
    if (ok) {
      log_.info("Section 301 exclusion list updated successfully.");
      return true;
    }
    log_.error("Section 301 exclusion list update failed.");
    return false;
  } catch (const std::exception& e) {
    log_.error(std::string("Exclusion remote update error: ") + e.what());
    return false;
  }
}
