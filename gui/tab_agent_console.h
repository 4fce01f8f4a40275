/*
 * Placeholder Agent Console tab whose shutdown only records that it was called.
 */
#pragma once

#include "widgets.h"

class AgentConsoleTab : public PlaceholderPanel {
  Q_OBJECT
 public:
  explicit AgentConsoleTab(QWidget* parent = nullptr) : PlaceholderPanel("Agent Console", parent) {}
  void shutdown() { shut_down = true; }
  bool shut_down = false;
};
