// The runtime schema and its column migrations.
#pragma once

#include <string>

#include "sqlite_db.h"

extern const char* const RUNTIME_SCHEMA_SQL;

// Runs the schema script and adds missing migrated columns. Errors propagate.
void create_and_migrate_schema(SqlConnection& conn);
