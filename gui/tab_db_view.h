/*
 * Placeholder HTS DB Master tab whose refresh_data only increments refresh_count.
 */
#pragma once

#include "widgets.h"

class DBViewTab : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit DBViewTab(QWidget* parent = nullptr) : PlaceholderPanel("HTS DB Master", parent) {}
  void refresh_data() { ++refresh_count; }
  int refresh_count = 0;
};
