// system_config operations and the Section 301 exclusion refresh.
#pragma once

#include <string>

#include "db_core.h"

class SystemControlMixin : public virtual DatabaseCore {
public:
  std::string get_metadata(const std::string& key, const std::string& fallback = "");
  void set_metadata(const std::string& key, const std::string& value);
  // Closes this thread's connection and rebuilds the exclusion table from the CDN.
  bool update_exclusion_list_from_remote();
};
