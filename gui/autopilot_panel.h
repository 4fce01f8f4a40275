/*
 * A PlaceholderPanel titled "Auto-Pilot" that adds nothing of its own.
 */
#pragma once

#include "widgets.h"

class AutoPilotPanel : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit AutoPilotPanel(QWidget* parent = nullptr) : PlaceholderPanel("Auto-Pilot", parent) {}
};
