// system_config operations and the Section 301 exclusion refresh.
#pragma once

#include <functional>
#include <string>

#include "db_core.h"

class SystemControlMixin : public virtual DatabaseCore {
 public:
  std::string get_metadata(const std::string& key, const std::string& fallback = "");
  void set_metadata(const std::string& key, const std::string& value);
  // Closes this thread's connection and rebuilds the exclusion table from the CDN.
  bool update_exclusion_list_from_remote();
};

// The exclusion dataset build the refresh runs: (force_update, db_path, bootstrap_only) -> success.
using ExclusionBuilder = std::function<bool(bool, const std::string&, bool)>;
// Replaces the builder (tests); an empty function restores the program's own.
void set_exclusion_builder(ExclusionBuilder builder);
ExclusionBuilder exclusion_builder();
// The program's own builder.
ExclusionBuilder default_exclusion_builder();
