// Invoice and audit-trail writes.
#pragma once

#include "db_core.h"

class DataWriteMixin : public virtual DatabaseCore {
 public:
};
