// HTS catalog and Section 301 exclusion queries.
#pragma once

#include "db_core.h"

class HtsMixin : public virtual DatabaseCore {
 public:
};
