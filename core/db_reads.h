// Invoice and audit-trail reads.
#pragma once

#include "db_core.h"

class DataReadMixin : public virtual DatabaseCore {
 public:
};
