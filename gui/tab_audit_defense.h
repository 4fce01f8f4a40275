/*
 * Placeholder Audit Defense tab: refresh_data only increments a counter and shutdown only sets a
 * flag.
 */
#pragma once

#include "widgets.h"

class AuditDefenseTab : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit AuditDefenseTab(QWidget* parent = nullptr) : PlaceholderPanel("Audit Defense", parent) {}
  void refresh_data() { ++refresh_count; }
  int refresh_count = 0;
  void shutdown() { shut_down = true; }
  bool shut_down = false;
};
