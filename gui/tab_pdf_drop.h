// The invoice workbench tab: the state the workbench modules share, the row selection and the
// candidate-change flow; every other behaviour is a delegate to its module.
#pragma once

#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <utility>

#include "tab_layout.h"

class DatabaseManager;

class PdfDropTab : public TabLayoutMixin {
  Q_OBJECT
 public:
  explicit PdfDropTab(QWidget* parent = nullptr);

  void set_db(DatabaseManager* database) { db = database; }
  void set_hwid(const QString& hwid) { hwid_ = hwid; }
  QString hwid() const { return hwid_; }

  // Queues files by path (those with an accepted extension); the base name must be new.
  void add_files(const QStringList& paths);
  void start_parsing() { _trigger_parsing(); }
  void clear_queue() { _clear_table_and_data(); }

  // State shared by the workbench modules (user-interface thread only).
  DatabaseManager* db = nullptr;
  QMap<QString, QVariantList> invoice_items_map;
  QMap<QString, QList<qint64>> _item_ids_map;
  QMap<QString, QString> _file_paths;
  QString _selected_origin;
  QVariantList current_candidates;
  int _active_item_index = 0;
  bool _suppress_confirm = false;
  bool _reset_mode = false;
  QPointer<QObject> _pdf_worker;

  // (verified, total) of a file: broker confirmations and all items.
  std::pair<int, int> _count_verified(const QString& filename) const;
  void _set_item_grid(const QVariantList& items);

  // Delegates.
  void _open_file_dialog();
  void _open_folder_dialog();
  void _add_file_to_table(const QString& path);
  void _clear_table_and_data();
  void _mark_already_verified(int row, const QString& filename);
  void _trigger_parsing();
  void _render_document_preview(const QString& path);
  void _refresh_detail(int index);
  void _on_item_grid_selected(int index);
  void _update_candidate_radios(const QVariantMap* item);
  void _update_pga_column(int row);
  void _clear_split_panels(const QString& mode = "READY");
  void _open_feedback_dialog();
  void _execute_undo_confirmation();
  void _execute_bulk_apply();
  void _load_demo_data();
  void _on_pdf_finished(bool success, const QString& result, int item_count, double total_value, double total_savings,
                        int pga_total);
  void _export_to_cargowise();

  void _on_row_selected();
  void _on_candidate_changed(int id, bool checked);

 signals:
  void sig_start_parse(const QStringList& paths);

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QString hwid_;
};

// A pending entry: the record that stands for a queued file until its parse result arrives.
QVariantList pending_entry(const QString& path);
bool is_pending_entry(const QVariantList& entry);
