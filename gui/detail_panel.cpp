/*
 * Drives the detail panels for one item of the file selected in the result table, and resets the
 * panels to their waiting or message state. refresh_detail shows the item's document and records
 * its origin and index on the tab. It then fills tab.current_candidates from the item's attached
 * candidates or from a database search, and finally redraws the radios and the PGA cell.
 */
#include "detail_panel.h"

#include <exception>

#include "audit_status.h"
#include "candidate_panel.h"
#include "db_manager.h"
#include "document_queue.h"
#include "feedback_dialog.h"
#include "log.h"
#include "tab_pdf_drop.h"
#include "workbench_db.h"

namespace {
const Logger _log("CustomsLog");
}

const char* const DISCLAIMER_TEXT =
    "[ LEGAL NOTICE & DISCLAIMER ]\n"
    "■ AI IS A ASSISTANCE TOOL ONLY: This software is an AI-driven operational assistance tool. It does NOT "
    "exercise \"Reasonable Care\" (19 U.S.C. § 1484) on your behalf.\n"
    "■ USER RESPONSIBILITY: The licensed Customs Broker or user bears 100% total legal and financial liability for "
    "verifying the 10-digit HTS Code, General/Special Duty Rates, Section 301 booby-traps, and PGA regulations prior "
    "to CBP submission.\n"
    "■ LIMITATION OF LIABILITY: The developer is NOT liable for any customs penalties, seized cargo, or financial "
    "losses caused by AI misclassification. Use at your own professional risk.";

void refresh_detail(PdfDropTab& tab, int index) {
  // Only the first selected row counts, and index picks an item within that file's list; an
  // out-of-range index or a pending entry changes nothing.
  const QModelIndexList rows = tab.result_table->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const int row = rows.first().row();
  const QString filename = cell_text(tab.result_table, row, 0);
  const QVariantList items = tab.invoice_items_map.value(filename);
  if (items.isEmpty() || is_pending_entry(items)) return;
  if (index < 0 || index >= items.size()) return;
  const QVariantMap item = items.at(index).toMap();

  QString document = item.value("original_path").toString();
  if (document.isEmpty()) document = tab._file_paths.value(filename);
  if (!document.isEmpty()) tab._render_document_preview(document);

  tab._selected_origin = resolve_origin(item);
  tab._active_item_index = index;

  const QVariantList attached = item.value("candidates").toList();
  if (!attached.isEmpty()) {
    // Attached candidates take priority over a database search and are capped at three, one for
    // each radio button.
    tab.current_candidates = attached.mid(0, 3);
    tab._update_candidate_radios(&item);
    tab._update_pga_column(row);
    return;
  }
  if (!tab.db) {
    tab._clear_split_panels("Local database connection lost.");
    return;
  }
  try {
    tab.current_candidates = search_item_candidates(*tab.db, item);
  } catch (const std::exception& e) {
    _log.error("Candidate search failed for " + filename.toStdString() + ": " + e.what());
    tab.current_candidates.clear();
  }
  tab._update_candidate_radios(&item);
  tab._update_pga_column(row);
  // A row already confirmed but with no candidates is set back to review-required, with the
  // matching tooltip.
  if (tab.current_candidates.isEmpty() && is_confirmed_status(cell_text(tab.result_table, row, 1)))
    set_status_cell(tab.result_table, row, STATUS_REVIEW_REQUIRED, COLOR_WARNING, REVIEW_NO_CANDIDATES_TOOLTIP);
}

void clear_split_panels(PdfDropTab& tab, const QString& mode) {
  tab.doc_viewer->safe_clear();
  for (QRadioButton* radio : tab.radios) {
    radio->setText("Waiting for data...");
    radio->setEnabled(false);
  }
  // Only the exact string "READY" shows the disclaimer; any other mode text is shown as the
  // message itself.
  if (mode == "READY") {
    tab.txt_summary->setStyleSheet(SUMMARY_READY_STYLE);
    tab.txt_summary->setPlainText(DISCLAIMER_TEXT);
  } else {
    tab.txt_summary->setStyleSheet(SUMMARY_MESSAGE_STYLE);
    tab.txt_summary->setPlainText(mode);
  }
}

void open_feedback(PdfDropTab& tab) {
  const QString hwid = tab.hwid().isEmpty() ? QString("UNKNOWN") : tab.hwid();
  FeedbackDialog dialog(&tab, hwid, "1.0.0");
  dialog.exec();
}
