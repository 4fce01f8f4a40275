// The program's single window: five tabs, a status bar, and the invoice parse queue that runs up to
// five extraction workers at once.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QQueue>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <functional>

#include "parse_worker.h"
#include "widgets.h"

class DatabaseManager;
class PdfDropTab;
class DBViewTab;
class AutoPilotPanel;
class AuditDefenseTab;
class AgentConsoleTab;

class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  static constexpr const char* APP_VERSION = "2.3.1";
  static constexpr int MAX_WORKERS = 5;
  // Creates the extraction worker for one file.
  using WorkerFactory = std::function<ParseWorker*(const QString& path, DatabaseManager* db)>;

  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  void initialize_system_boot();
  void set_worker_factory(WorkerFactory factory) { worker_factory_ = std::move(factory); }

  DatabaseManager* db = nullptr;
  QTabWidget* tab_widget = nullptr;
  PdfDropTab* pdf_tab = nullptr;
  DBViewTab* history_tab = nullptr;
  AutoPilotPanel* autopilot_tab = nullptr;
  AuditDefenseTab* audit_tab = nullptr;
  AgentConsoleTab* agent_tab = nullptr;
  QStatusBar* status_bar = nullptr;
  StatusBarWidget* status_bar_widget = nullptr;

  // Parse queue state (user-interface thread only).
  QQueue<QString> parse_queue;
  int active_workers = 0;
  QList<ParseWorker*> workers;
  bool quota_warning_shown = false;
  bool exclusion_refresh_started = false;
  QPointer<QThread> exclusion_worker;
  QPointer<QThread> index_worker;
  QThread* autopilot_worker = nullptr;  // the folder-watch worker, once it exists

  // Entries.
  void enqueue_files(const QStringList& paths);
  void handle_result(const QVariantMap& result);
  void handle_warning(const QString& message);
  void _start_index_download();
  void _on_index_ready(const QString& status);
  void _on_tab_changed(int index);

 signals:
  void index_status(const QString& status);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void start_workers();
  void on_worker_finished(ParseWorker* worker);
  void start_exclusion_refresh();
  WorkerFactory worker_factory_;
};

// "$" with the total written as a number with thousands separators ("$1,000", "$1,234.5", "$0.0").
QString format_total_amount(const QVariant& total);
