// The one object through which the program reaches its encrypted database.
#pragma once

#include "db_hts.h"
#include "db_reads.h"
#include "db_system.h"
#include "db_writes.h"

class DatabaseManager final : public SystemControlMixin, public DataReadMixin, public DataWriteMixin, public HtsMixin {
 public:
  // Reads the settings file and resolves (deploying the seed when needed) the runtime path.
  DatabaseManager();
  // Creates and migrates the runtime schema on the calling thread's connection.
  void initialize_schema();
};
