// The invoice workbench tab: control bar, drop zone and the document queue. The item grid,
// candidates, summary and duty simulator build on this.
#pragma once

#include <QLabel>
#include <QList>
#include <QMap>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVariantList>
#include <QWidget>

class DatabaseManager;

class PdfDropTab : public QWidget {
  Q_OBJECT
 public:
  explicit PdfDropTab(QWidget* parent = nullptr);

  void set_db(DatabaseManager* db) { db_ = db; }
  DatabaseManager* db() const { return db_; }
  void set_hwid(const QString& hwid) { hwid_ = hwid; }
  QString hwid() const { return hwid_; }

  // Queues files (full paths) as "Pending" rows; files already queued are skipped.
  void add_files(const QStringList& paths);
  // Marks every pending or failed row "⏳ Parsing..." and emits sig_start_parse with their paths.
  void start_parsing();
  void clear_queue();

  QTableWidget* result_table = nullptr;
  QLabel* lbl_drop_zone = nullptr;
  QPushButton* btn_add_files = nullptr;
  QPushButton* btn_add_folder = nullptr;
  QPushButton* btn_load_demo = nullptr;
  QPushButton* btn_clear = nullptr;
  QPushButton* btn_bulk_apply = nullptr;
  QPushButton* btn_undo_confirm = nullptr;
  QPushButton* btn_export_excel = nullptr;
  QPushButton* btn_bulk_pdf = nullptr;
  QPushButton* btn_report_error = nullptr;
  QPushButton* btn_start_parse = nullptr;

  QMap<QString, QVariantList> invoice_items_map;
  QMap<QString, QList<qint64>> _item_ids_map;
  QMap<QString, QString> _file_paths;

 signals:
  void sig_start_parse(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void on_add_files();
  DatabaseManager* db_ = nullptr;
  QString hwid_;
};
