/*
 * Combines the operation groups into one manager. Settings are loaded before the path is resolved,
 * and the schema is created on request.
 */
#include "db_manager.h"

#include "db_paths.h"
#include "db_schema.h"
#include "log.h"

namespace {
const Logger log_("core.db_manager");
}

DatabaseManager::DatabaseManager() {
  settings = _load_settings();
  _db_path = _resolve_db_path();
}

void DatabaseManager::initialize_schema() {
  create_and_migrate_schema(connection());
  log_.info("DB schema initialized (parsing storage + Section 301 exclusion)");
}
