// The program's entry: environment, logging, application, database bootstrap, main window.
#pragma once

#include <functional>
#include <memory>

class DatabaseManager;
class QWidget;

extern const char* const DARK_STYLE;

void _setup_logging();

// The answer of the key-recovery dialog.
enum class KeyRecoveryChoice { Retry, Reset, Exit };
KeyRecoveryChoice ask_key_recovery(QWidget* parent = nullptr);

// Repeats connect + initialize_schema on fresh managers until they succeed, asking `ask` after a
// key failure. Returns the manager, or nullptr when the user chose Exit.
std::unique_ptr<DatabaseManager> _bootstrap_database(const std::function<KeyRecoveryChoice()>& ask = [] {
  return ask_key_recovery();
});

int app_main(int argc, char** argv);
