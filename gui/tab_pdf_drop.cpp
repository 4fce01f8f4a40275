#include "tab_pdf_drop.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <exception>

#include "audit_actions.h"
#include "audit_confirm.h"
#include "audit_status.h"
#include "audit_summary.h"
#include "candidate_panel.h"
#include "cargowise_export.h"
#include "db_manager.h"
#include "detail_panel.h"
#include "document_queue.h"
#include "log.h"
#include "workbench_db.h"

namespace {
const Logger _log("CustomsLog");
}

QVariantList pending_entry(const QString& path) {
  return QVariantList{QVariantMap{{"file_path", path}, {"status", STATUS_PENDING}}};
}

bool is_pending_entry(const QVariantList& entry) {
  return entry.size() == 1 && entry.first().typeId() == QMetaType::QVariantMap &&
         entry.first().toMap().value("status").toString() == STATUS_PENDING &&
         entry.first().toMap().contains("file_path");
}

PdfDropTab::PdfDropTab(QWidget* parent) : TabLayoutMixin(parent) {
  setAcceptDrops(true);

  connect(result_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { _on_row_selected(); });
  connect(item_grid, &ItemGridWidget::item_selected, this, &PdfDropTab::_on_item_grid_selected);
  connect(radio_group, &QButtonGroup::idToggled, this, &PdfDropTab::_on_candidate_changed);

  connect(btn_add_files, &QPushButton::clicked, this, &PdfDropTab::_open_file_dialog);
  connect(btn_add_folder, &QPushButton::clicked, this, &PdfDropTab::_open_folder_dialog);
  connect(btn_load_demo, &QPushButton::clicked, this, &PdfDropTab::_load_demo_data);
  connect(btn_clear, &QPushButton::clicked, this, &PdfDropTab::_clear_table_and_data);
  connect(btn_bulk_apply, &QPushButton::clicked, this, &PdfDropTab::_execute_bulk_apply);
  connect(btn_undo_confirm, &QPushButton::clicked, this, &PdfDropTab::_execute_undo_confirmation);
  connect(btn_export_excel, &QPushButton::clicked, this, &PdfDropTab::_export_to_cargowise);
  connect(btn_report_error, &QPushButton::clicked, this, &PdfDropTab::_open_feedback_dialog);
  connect(btn_start_parse, &QPushButton::clicked, this, &PdfDropTab::_trigger_parsing);

  _clear_split_panels("READY");
}

void PdfDropTab::add_files(const QStringList& paths) {
  for (const QString& path : paths)
    if (qualifies(path)) _add_file_to_table(path);
}

std::pair<int, int> PdfDropTab::_count_verified(const QString& filename) const {
  const QVariantList items = invoice_items_map.value(filename);
  int verified = 0;
  for (const QVariant& v : items)
    if (is_broker_confirmed(v.toMap())) ++verified;
  return {verified, static_cast<int>(items.size())};
}

void PdfDropTab::_set_item_grid(const QVariantList& items) { item_grid->set_items(items); }

void PdfDropTab::_open_file_dialog() { open_file_dialog(*this); }
void PdfDropTab::_open_folder_dialog() { open_folder_dialog(*this); }
void PdfDropTab::_add_file_to_table(const QString& path) { add_file_to_table(*this, path); }
void PdfDropTab::_clear_table_and_data() { clear_table_and_data(*this); }
void PdfDropTab::_mark_already_verified(int row, const QString& filename) {
  mark_already_verified(*this, row, filename);
}
void PdfDropTab::_trigger_parsing() { trigger_parsing(*this); }
void PdfDropTab::_render_document_preview(const QString& path) { render_document_preview(doc_viewer, path); }
void PdfDropTab::_refresh_detail(int index) { refresh_detail(*this, index); }
void PdfDropTab::_on_item_grid_selected(int index) { refresh_detail(*this, index); }
void PdfDropTab::_update_candidate_radios(const QVariantMap* item) { update_candidate_radios(*this, item); }
void PdfDropTab::_update_pga_column(int row) { update_pga_column(*this, row); }
void PdfDropTab::_clear_split_panels(const QString& mode) { clear_split_panels(*this, mode); }
void PdfDropTab::_open_feedback_dialog() { open_feedback(*this); }
void PdfDropTab::_execute_undo_confirmation() { undo_confirmation(*this); }
void PdfDropTab::_execute_bulk_apply() { bulk_auto_confirm(*this); }
void PdfDropTab::_load_demo_data() { load_demo_data(*this); }
void PdfDropTab::_on_pdf_finished(bool success, const QString& result, int item_count, double total_value,
                                  double total_savings, int pga_total) {
  report_finished(*this, success, result, item_count, total_value, total_savings, pga_total);
}
void PdfDropTab::_export_to_cargowise() { export_to_cargowise(*this); }

void PdfDropTab::dragEnterEvent(QDragEnterEvent* event) { handle_drag_enter(*this, event); }
void PdfDropTab::dragLeaveEvent(QDragLeaveEvent* event) { handle_drag_leave(*this, event); }
void PdfDropTab::dropEvent(QDropEvent* event) { handle_drop(*this, event); }

void PdfDropTab::_on_row_selected() {
  const QModelIndexList rows = result_table->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const QString filename = cell_text(result_table, rows.first().row(), 0);
  const QVariantList entry = invoice_items_map.value(filename);
  if (is_pending_entry(entry)) {
    _set_item_grid({});
    _clear_split_panels("Not parsed yet. Click [Start AI Parsing].");
    if (_file_paths.contains(filename)) _render_document_preview(_file_paths.value(filename));
    return;
  }
  if (entry.isEmpty()) {
    _set_item_grid({});
    _clear_split_panels("No data available or parsing in progress.");
    return;
  }
  _set_item_grid(entry);
  _refresh_detail(0);
}

void PdfDropTab::_on_candidate_changed(int id, bool checked) {
  if (!checked || id < 0 || id >= current_candidates.size()) return;
  const QVariantMap candidate = current_candidates.at(id).toMap();
  const QString code = candidate.value("hs_code").toString();
  const QString origin = _selected_origin.trimmed();

  QVariantMap exclusion;
  if (db) {
    try {
      exclusion = exclusion_eligibility(*db, code);
    } catch (const std::exception&) {
      exclusion.clear();
    }
  }
  const bool eligible = exclusion.value("eligible").toBool();

  const QString sec301 = section_301_warning(!origin.isEmpty(), is_china_origin(origin), eligible, exclusion, code);
  const QVariant flags = candidate.value("pga_flags");
  const QString pga = pga_status_text(flags.isNull() ? QString() : flags.toString(), code);
  const ActiveSelection selection = resolve_active_selection(*this);
  const Verdict verdict = score_candidate_safe(db, candidate, selection.item);

  txt_summary->setPlainText(build_summary(candidate, score_label(verdict.score), sec301, pga, eligible, exclusion));
  confirm_candidate(*this, selection, candidate, verdict.score, verdict.evidence, eligible);
  feed_duty_simulator(*this, candidate, eligible);
}
