/*
 * Runs start-up work for the main window once it holds a database. The installation identifier
 * goes to the PDF tab, and a zero-delay timer defers the Audit Defense refresh and the index
 * download until the event loop runs. start_index_download fetches the semantic index and the
 * CROSS rulings on a QThread and emits index_status; on_index_ready turns that status into a
 * status-bar message or a log line.
 */
#include "boot_services.h"

#include <QTimer>

#include "db_manager.h"
#include "index_download.h"
#include "install_key.h"
#include "log.h"
#include "main_window.h"
#include "tab_audit_defense.h"
#include "tab_pdf_drop.h"

namespace boot_services {
namespace {
const Logger log_("gui.boot_services");
}

void initialize_system_boot(MainWindow& host) {
  if (!host.db) {
    log_.error("Boot aborted: no database reference.");
    return;
  }
  try {
    host.pdf_tab->set_hwid(QString::fromStdString(load_secret().hwid));
  } catch (const std::exception& e) {
    log_.warning(std::string("Installation identifier unavailable: ") + e.what());
  }
  MainWindow* h = &host;
  QTimer::singleShot(0, h, [h] {
    h->audit_tab->refresh_data();
    h->_start_index_download();
  });
}

void start_index_download(MainWindow& host) {
  DatabaseManager* db = host.db;
  if (!db) return;
  std::string base = db->setting_text("semantic_index_url", DEFAULT_INDEX_URL);
  std::string dir = db->data_dir();
  host.status_bar->showMessage("Preparing semantic HTS index...");
  MainWindow* h = &host;
  // The thread copies the URL and directory but keeps raw host and db pointers, so both must
  // outlive it; deleteLater frees the thread object once it finishes.
  QThread* worker = QThread::create([h, db, base, dir] {
    std::string status = ensure_index(dir, base);
    emit h->index_status(QString::fromStdString(status));
    ensure_cross_rulings(*db, base);
  });
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  host.index_worker = worker;
  worker->start();
}

void on_index_ready(MainWindow& host, const QString& status) {
  // Only "updated" changes the status bar; any status other than "updated" or "ready" is logged as
  // unavailable.
  if (status == "updated")
    host.status_bar->showMessage("Semantic HTS index downloaded.");
  else if (status == "ready")
    log_.info("Semantic HTS index already current.");
  else
    log_.info("Semantic index unavailable; keyword search remains active.");
}

}  // namespace boot_services
