#include "db_system.h"
#include "log.h"

// Until the exclusion dataset build is part of the program, the refresh reports failure and the
// existing exclusions stay in place.
ExclusionBuilder default_exclusion_builder() {
  return [](bool, const std::string&, bool) {
    Logger("build_exclusions").error("Exclusion dataset build is not available in this build");
    return false;
  };
}
