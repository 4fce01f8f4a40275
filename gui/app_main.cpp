/*
 * Starts the desktop application: it loads environment variables, sets up logging, builds the Qt
 * application with the Fusion style, the dark style sheet and a fallback font, and then bootstraps
 * the database before it opens the main window. The bootstrap loops over fresh managers and asks
 * the user through ask_key_recovery whenever the install key fails. Every tab and the window
 * receive a raw pointer to the manager before initialize_system_boot runs, so the manager has to
 * outlive the window.
 */
#include "app_main.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleFactory>

#include "db_manager.h"
#include "dotenv.h"
#include "install_key.h"
#include "log.h"
#include "main_window.h"
#include "tab_agent_console.h"
#include "tab_audit_defense.h"
#include "tab_db_view.h"
#include "tab_pdf_drop.h"

const char* const DARK_STYLE = R"(
QMainWindow, QWidget { background-color: #1e1e1e; color: #d4d4d4; }
QTabWidget::pane { border: 1px solid #3c3c3c; }
QTabBar::tab { background-color: #2d2d2d; color: #999; padding: 10px 20px; border: 1px solid #3c3c3c; border-bottom: none; }
QTabBar::tab:selected { background-color: #1e1e1e; color: #fff; font-weight: bold; }
QListWidget, QTableWidget { background-color: #252526; border: 1px solid #3c3c3c; font-size: 13px; }
QHeaderView::section { background-color: #2d2d2d; color: #ccc; padding: 6px; border: 1px solid #3c3c3c; font-weight: bold; }
QPushButton { background-color: #0e639c; color: #fff; border: none; padding: 8px 16px; border-radius: 4px; font-weight: bold; font-size: 13px; }
QPushButton:hover { background-color: #1177bb; }
QPushButton:disabled { background-color: #4d4d4d; color: #888; }
)";

namespace {
const Logger log_("main");
}

void _setup_logging() { logging::setup(); }

// The dialog makes Retry the default and Exit the escape action; closing the dialog in any other
// way also counts as Exit.
KeyRecoveryChoice ask_key_recovery(QWidget* parent) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Critical);
  box.setWindowTitle("Database Key Error");
  box.setText(
      "The database encryption key could not be decrypted.\n\n"
      "This can happen if the Windows user account or system was changed, or if the key file was damaged.");
  box.setInformativeText("Retry, or reset the database (existing invoice data will be erased).");
  QPushButton* retry = box.addButton("Retry", QMessageBox::AcceptRole);
  QPushButton* reset = box.addButton("Reset Database", QMessageBox::DestructiveRole);
  QPushButton* exit = box.addButton("Exit", QMessageBox::RejectRole);
  box.setDefaultButton(retry);
  box.setEscapeButton(exit);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  if (clicked == retry) return KeyRecoveryChoice::Retry;
  if (clicked == reset) return KeyRecoveryChoice::Reset;
  return KeyRecoveryChoice::Exit;
}

std::unique_ptr<DatabaseManager> _bootstrap_database(const std::function<KeyRecoveryChoice()>& ask) {
  for (;;) {
    // Each attempt builds a new manager, so a retry starts from fresh state.
    auto db = std::make_unique<DatabaseManager>();
    try {
      db->connect();
      db->initialize_schema();
      return db;
    } catch (const InstallKeyError& e) {
      log_.error(std::string("Install key failure: ") + e.what());
      switch (ask()) {
        case KeyRecoveryChoice::Reset:
          // Reset erases the installation through reset_install, then loops to connect again.
          reset_install();
          continue;
        case KeyRecoveryChoice::Retry:
          continue;
        case KeyRecoveryChoice::Exit:
          return nullptr;
      }
    } catch (const std::exception& e) {
      // Any other failure is logged, and the manager is still returned. The window then opens with
      // a database that may not have connected or built its schema.
      log_.error(std::string("DB boot failed: ") + e.what());
      return db;
    }
  }
}

int app_main(int argc, char** argv) {
  load_dotenv();
  _setup_logging();
  log_.info("Tarvexa — boot sequence initiated");

  QApplication app(argc, argv);
  app.setStyle(QStyleFactory::create("Fusion"));
  app.setStyleSheet(DARK_STYLE);
  QFont font("Segoe UI", 10);
  // Segoe UI is used when it is installed; otherwise the system's general font family is used,
  // also at size 10.
  if (!QFontDatabase::families().contains("Segoe UI"))
    font = QFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont).family(), 10);
  app.setFont(font);

  std::unique_ptr<DatabaseManager> db;
  try {
    db = _bootstrap_database();
  } catch (const std::exception& e) {
    // The settings file or the seed database could not be read: nothing can run without them.
    log_.error(std::string("Start-up failed: ") + e.what());
    QMessageBox::critical(nullptr, "Tarvexa cannot start", QString::fromStdString(e.what()));
    return 1;
  }
  // A null manager means the user chose Exit in the key dialog.
  if (!db) return 1;

  MainWindow window;
  // The tabs and the window get the database before initialize_system_boot runs, because that call
  // aborts when window.db is null.
  window.pdf_tab->set_db(db.get());
  window.history_tab->set_db(db.get());
  window.audit_tab->set_db(db.get());
  window.agent_tab->set_db(db.get());
  window.db = db.get();
  window.initialize_system_boot();
  window.show();
  int rc = app.exec();
  // The manager lives for the whole run; its threads' connections end with them.
  db.release();
  return rc;
}
