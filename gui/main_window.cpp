/*
 * Builds the main window's five tabs and drives invoice parsing. Dropped file paths go into
 * parse_queue, and start_workers drains that queue into ParseWorker threads, at most MAX_WORKERS
 * at a time. Worker results come back to handle_result over queued connections and fill the PDF
 * tab's result table, item maps and the database. Each finished worker frees its slot and starts
 * the next file. Boot work (the index download and the Section 301 exclusion refresh) goes through
 * boot_services and a one-shot thread. closeEvent and the destructor wait a bounded time for
 * background threads.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>
#include <cmath>

#include "ai_worker_factory.h"
#include "autopilot_panel.h"
#include "boot_services.h"
#include "db_manager.h"
#include "log.h"
#include "pyjson.h"
#include "tab_agent_console.h"
#include "tab_audit_defense.h"
#include "tab_db_view.h"
#include "tab_pdf_drop.h"
#include "workbench_db.h"

namespace {

const Logger log_("gui.main_window");

QTableWidgetItem* row_cell(QTableWidget* t, int row, int col) {
  QTableWidgetItem* item = t->item(row, col);
  if (!item) {
    item = new QTableWidgetItem();
    t->setItem(row, col, item);
  }
  return item;
}

// Puts a comma before every group of three digits, counted from the right. For example, "1234567"
// gives commas after '1' and '4' (3 and 6 digits remain), so the result is "1,234,567". Input of
// three digits or fewer is returned unchanged.
QString group_thousands(const QString& integer_digits) {
  QString out;
  int n = integer_digits.size();
  for (int i = 0; i < n; ++i) {
    out += integer_digits[i];
    int left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

}  // namespace

QString format_total_amount(const QVariant& total) {
  QString text;
  // Traces: null gives "$0.0"; int 1234 gives "$1,234"; double 1234.5 gives "$1,234.5"; -1500
  // gives "$-1,500"; text "abc" gives "$abc".
  if (!total.isValid() || total.isNull()) {
    text = "0.0";
  } else if (total.typeId() == QMetaType::Int || total.typeId() == QMetaType::LongLong ||
             total.typeId() == QMetaType::UInt || total.typeId() == QMetaType::ULongLong) {
    text = QString::number(total.toLongLong());
  } else if (total.typeId() == QMetaType::Double || total.typeId() == QMetaType::Float) {
    text = QString::fromStdString(py_float_repr(total.toDouble()));
  } else {
    // Text that reads as a number is shown as that number; any other text as it stands.
    bool ok = false;
    QString s = total.toString().trimmed();
    s.toDouble(&ok);
    if (!ok) return "$" + total.toString();
    text = s;
  }
  // The sign is removed before grouping so that the comma is not counted against it, then put back
  // after "$".
  bool negative = text.startsWith('-');
  if (negative) text.remove(0, 1);
  // Exponent, infinity and NaN forms cannot be grouped, so they are shown as they are (for example
  // "$1e+16").
  if (text.contains('e') || text.contains("inf") || text.contains("nan"))
    return "$" + QString(negative ? "-" : "") + text;
  int dot = text.indexOf('.');
  QString integer = dot < 0 ? text : text.left(dot);
  QString rest = dot < 0 ? QString() : text.mid(dot);
  return "$" + QString(negative ? "-" : "") + group_thousands(integer) + rest;
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("Quendral");
  resize(1100, 750);

  tab_widget = new QTabWidget(this);
  tab_widget->setDocumentMode(true);
  pdf_tab = new PdfDropTab(tab_widget);
  history_tab = new DBViewTab(tab_widget);
  autopilot_tab = new AutoPilotPanel(tab_widget);
  audit_tab = new AuditDefenseTab(tab_widget);
  agent_tab = new AgentConsoleTab(tab_widget);
  tab_widget->addTab(pdf_tab, "🚀 Invoice Parsing");
  tab_widget->addTab(history_tab, "🗄️ HTS DB Master");
  tab_widget->addTab(autopilot_tab, "🛰️ Auto-Pilot");
  tab_widget->addTab(audit_tab, "🛡️ Audit Defense");
  tab_widget->addTab(agent_tab, "🤖 Agent Console");
  setCentralWidget(tab_widget);

  status_bar = statusBar();
  status_bar_widget = new StatusBarWidget(this);
  status_bar->addPermanentWidget(status_bar_widget);

  worker_factory_ = default_worker_factory();
  connect(pdf_tab, &PdfDropTab::sig_start_parse, this, &MainWindow::enqueue_files);
  connect(tab_widget, &QTabWidget::currentChanged, this, &MainWindow::_on_tab_changed);
  // Queued, so boot code can emit index_status from another thread and _on_index_ready still runs
  // on the user-interface thread.
  connect(this, &MainWindow::index_status, this, &MainWindow::_on_index_ready, Qt::QueuedConnection);
}

MainWindow::~MainWindow() {
  // Background threads that are still running get a short grace period; the process is ending.
  for (QThread* t : std::initializer_list<QThread*>{exclusion_worker, index_worker}) {
    // The QPointers are null once a thread has finished and been deleted, so only threads still
    // alive are waited on.
    if (t && t->isRunning()) t->wait(5000);
  }
  for (ParseWorker* w : workers) {
    w->requestInterruption();
    // A worker that is still running after 5 s is not deleted, because destroying a running
    // QThread aborts the process.
    if (w->wait(5000)) delete w;
  }
}

void MainWindow::initialize_system_boot() { boot_services::initialize_system_boot(*this); }

void MainWindow::_on_tab_changed(int index) {
  // Indexes follow the addTab order in the constructor: 1 is the HTS DB tab and 3 is the audit
  // tab. Each refreshes when it is shown.
  if (index == 1)
    history_tab->refresh_data();
  else if (index == 3)
    audit_tab->refresh_data();
}

void MainWindow::enqueue_files(const QStringList& paths) {
  for (const QString& p : paths)
    parse_queue.enqueue(p);
  status_bar->showMessage(
      QString("📥 %1 file(s) loaded into queue. (Total Pending: %2)").arg(paths.size()).arg(parse_queue.size()));
  start_workers();
}

void MainWindow::start_workers() {
  // Example: 8 files with 2 workers active start 3 workers and leave 5 queued until workers
  // finish.
  while (!parse_queue.isEmpty() && active_workers < MAX_WORKERS) {
    QString path = parse_queue.dequeue();
    ParseWorker* worker = worker_factory_(path, db);
    // The signals are emitted from the worker thread, so queued connections deliver them on the
    // user-interface thread.
    connect(worker, &ParseWorker::result_signal, this, &MainWindow::handle_result, Qt::QueuedConnection);
    connect(worker, &ParseWorker::warning_signal, this, &MainWindow::handle_warning, Qt::QueuedConnection);
    connect(
        worker, &QThread::finished, this, [this, worker] { on_worker_finished(worker); }, Qt::QueuedConnection);
    workers.append(worker);
    ++active_workers;
    worker->start();
  }
}

void MainWindow::on_worker_finished(ParseWorker* worker) {
  workers.removeAll(worker);
  worker->deleteLater();
  // The slot is freed before start_workers so that the next queued file can take it.
  --active_workers;
  start_workers();
}

void MainWindow::handle_result(const QVariantMap& result) {
  QTableWidget* table = pdf_tab->result_table;
  auto find_row = [table](const QString& name) {
    for (int r = 0; r < table->rowCount(); ++r)
      if (table->item(r, 0) && table->item(r, 0)->text() == name) return r;
    return -1;
  };

  // The row is found by matching the file name in column 0. A failure with no matching row only
  // updates the status bar.
  if (result.isEmpty() || !result.value("success").toBool()) {
    QString filename = result.value("filename").toString();
    if (filename.isEmpty()) filename = "Unknown File";
    status_bar->showMessage("❌ Parsing failed: " + filename);
    int row = find_row(filename);
    if (row >= 0) {
      QTableWidgetItem* status = row_cell(table, row, 1);
      status->setText("❌ Failed (Retry)");
      status->setForeground(QColor("#ff4d4d"));
      status->setToolTip("Click 'Start AI Parsing' to retry.");
    }
    return;
  }

  QString filename = result.value("filename").toString();
  QVariantMap data = result.value("data").toMap();
  QVariantList items = data.value("items").toList();
  // An empty item list leaves the row's status as it was and stores nothing.
  if (items.isEmpty()) {
    status_bar->showMessage(QString("⚠️ %1: Parsed item data is empty.").arg(filename));
    return;
  }

  pdf_tab->invoice_items_map[filename] = items;
  if (db) {
    // Database ids are matched to items by position, up to the shorter of the two lists. Each
    // stored item gets its id under "_item_id".
    QList<qint64> ids = save_items_for_result(*db, filename, data);
    pdf_tab->_item_ids_map[filename] = ids;
    QVariantList& stored = pdf_tab->invoice_items_map[filename];
    for (int i = 0; i < stored.size() && i < ids.size(); ++i) {
      QVariantMap item = stored[i].toMap();
      item["_item_id"] = ids[i];
      stored[i] = item;
    }
  }

  int row = find_row(filename);
  if (row >= 0) {
    bool any_subheadings = false;
    for (const QVariant& v : items)
      if (!v.toMap().value("predicted_subheadings").toList().isEmpty()) any_subheadings = true;
    QTableWidgetItem* status = row_cell(table, row, 1);
    if (any_subheadings) {
      status->setText("✅ Completed");
      // Clears any red colour left from an earlier failed attempt on the same file.
      status->setData(Qt::ForegroundRole, QVariant());
      status->setToolTip(QString());
      row_cell(table, row, 5)->setText("Scanning...");
    } else {
      status->setText("⚠️ Review Required");
      status->setForeground(QColor("#ff8c00"));
      status->setToolTip("AI could not determine HTS subheadings.\nManual broker classification required.");
      row_cell(table, row, 5)->setText("N/A");
    }
    auto text_or_dash = [](const QVariant& v) {
      QString s = v.isNull() || !v.isValid() ? QString() : v.toString();
      // Only a missing or null value gives "-"; an empty string that is present stays empty.
      return s.isEmpty() && (v.isNull() || !v.isValid()) ? QString("-") : s;
    };
    row_cell(table, row, 2)->setText(text_or_dash(data.value("invoice_number")));
    row_cell(table, row, 3)->setText(text_or_dash(data.value("vendor")));
    row_cell(table, row, 4)->setText(format_total_amount(data.value("total_amount")));
  }
  status_bar->showMessage(QString("📦 %1 parsed successfully and local HTS mapping completed.").arg(filename));
}

void MainWindow::handle_warning(const QString& message) {
  // The warning is shown once for the window's lifetime. Later warnings are dropped, and parsing
  // continues either way.
  if (quota_warning_shown) return;
  quota_warning_shown = true;
  auto* box = new QMessageBox(this);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  box->setWindowTitle("Monthly Fair Use Limit");
  box->setText(message);
  box->setInformativeText("Processing continues. Your work is not blocked.");
  box->setStandardButtons(QMessageBox::Ok);
  // The box is not modal and deletes itself when closed, so results keep arriving while it is
  // open.
  box->setModal(false);
  box->show();
}

void MainWindow::_start_index_download() {
  boot_services::start_index_download(*this);
  start_exclusion_refresh();
}

void MainWindow::_on_index_ready(const QString& status) { boot_services::on_index_ready(*this, status); }

void MainWindow::start_exclusion_refresh() {
  // The refresh runs once per window and only when a database is set.
  if (exclusion_refresh_started || !db) return;
  exclusion_refresh_started = true;
  // The thread captures a copy of the pointer and uses its own logger, so it does not touch
  // MainWindow state.
  DatabaseManager* manager = db;
  exclusion_worker = QThread::create([manager] {
    const Logger log("gui.main_window");
    try {
      bool updated = manager->update_exclusion_list_from_remote();
      log.info(std::string("Section 301 exclusion refresh: ") + (updated ? "updated" : "kept existing") + ".");
    } catch (const std::exception& e) {
      log.warning(std::string("Section 301 exclusion refresh failed: ") + e.what());
    }
  });
  connect(exclusion_worker, &QThread::finished, exclusion_worker, &QObject::deleteLater);
  exclusion_worker->start();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (autopilot_worker) {
    autopilot_worker->requestInterruption();
    autopilot_worker->quit();
    // The autopilot thread gets up to 3 s to stop before the tabs shut down and the close is
    // accepted.
    autopilot_worker->wait(3000);
  }
  audit_tab->shutdown();
  agent_tab->shutdown();
  event->accept();
}
