/*
 * Implements the whole-file actions of the PDF workbench tab. It works on the queue table, whose
 * column 0 holds the filename and column 1 the status, and on invoice_items_map and _item_ids_map,
 * both keyed by filename. undo_confirmation rolls confirmations back in the database and strips
 * the marks from the in-memory items. bulk_auto_confirm writes the top candidate for each item the
 * broker has not confirmed. load_demo_data refills the queue with sample files, and
 * report_finished reports a generated consulting report.
 */
#include "audit_actions.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QUrl>
#include <cmath>
#include <exception>

#include "audit_confirm.h"
#include "audit_status.h"
#include "db_manager.h"
#include "demo_data.h"
#include "document_queue.h"
#include "log.h"
#include "tab_pdf_drop.h"
#include "workbench_db.h"

namespace {
const Logger _log("CustomsLog");

// These keys are removed from each item so that it reads as unconfirmed again.
const char* const kMarks[] = {"confirmed_hts", "confirmed_duty", "confirmation_source", "verify_score"};

std::string s(const QString& q) { return q.toStdString(); }
}  // namespace

QString whole_dollars(double amount) {
  // std::round moves halves away from zero, and the US English locale then adds group separators:
  // 1234567.5 becomes "1,234,568".
  return QLocale(QLocale::English, QLocale::UnitedStates).toString(std::round(amount), 'f', 0);
}

void undo_confirmation(PdfDropTab& tab) {
  const QModelIndexList rows = tab.result_table->selectionModel()->selectedRows();
  if (rows.isEmpty()) {
    QMessageBox::warning(&tab, "Reset Failed", "No rows selected. Please select entries to reset.");
    return;
  }
  const auto answer = QMessageBox::question(
      &tab, "Confirm HTS Reset",
      QString("Are you sure you want to cancel confirmation and wipe the audit trail for all %1 selected entry(ies)?")
          .arg(rows.size()),
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;

  int count = 0;
  for (const QModelIndex& index : rows) {
    const int row = index.row();
    const QString status = cell_text(tab.result_table, row, 1);
    // A file refused for re-parsing holds confirmations in the database: the reset rolls them back
    // and puts the row back to "Pending" so that it can be parsed again.
    const bool refused = status == STATUS_ALREADY_VERIFIED;
    // Only rows with a confirmed status, or rows refused as already verified, are reset; other
    // rows are skipped and not counted.
    if (!is_confirmed_status(status) && !refused) continue;
    const QString filename = cell_text(tab.result_table, row, 0);
    if (tab.db) {
      // A failed rollback is only logged, and the row is still reset in memory and on screen.
      try {
        rollback_file(*tab.db, filename);
      } catch (const std::exception& e) {
        _log.error("Audit Trail Rollback Failed for " + s(filename) + ": " + e.what());
      }
    }
    // operator[] creates an empty entry when the filename is not in the map.
    QVariantList& items = tab.invoice_items_map[filename];
    if (!is_pending_entry(items)) {
      for (QVariant& v : items) {
        QVariantMap item = v.toMap();
        for (const char* key : kMarks)
          item.remove(key);
        v = item;
      }
    }
    // Refused rows return to Pending; confirmed rows return to Parsed.
    set_status_cell(tab.result_table, row, refused ? STATUS_PENDING : STATUS_PARSED);
    ++count;
  }
  if (count == 0) return;
  // The candidate radios read _reset_mode. While it is set and the item has no confirmed match, no
  // candidate is pre-checked during the redraw, and the select-a-candidate prompt is shown
  // instead.
  tab._reset_mode = true;
  tab._on_row_selected();
  tab._reset_mode = false;
  QMessageBox::information(
      &tab, "Reset Success",
      QString("Successfully reset %1 entry(ies) back to initial unconfirmed AI state.").arg(count));
}

void bulk_auto_confirm(PdfDropTab& tab) {
  QTableWidget* table = tab.result_table;
  if (table->rowCount() == 0) {
    QMessageBox::warning(&tab, "Empty", "No data to confirm.");
    return;
  }
  int eligible_rows = 0;
  // Eligible files are counted first so that the question can state how many files will change.
  for (int r = 0; r < table->rowCount(); ++r)
    if (is_confirmed_status(cell_text(table, r, 1))) ++eligible_rows;
  if (eligible_rows == 0) {
    QMessageBox::warning(&tab, "No Action", "No completed rows to confirm. Run AI Parsing first.");
    return;
  }
  const auto answer = QMessageBox::question(
      &tab, "AI Auto-Confirm", QString("Auto-confirm %1 file(s) with AI Top-1 HTS recommendations?").arg(eligible_rows),
      QMessageBox::Yes | QMessageBox::No);
  if (answer != QMessageBox::Yes) return;

  int files = 0;
  for (int r = 0; r < table->rowCount(); ++r) {
    if (!is_confirmed_status(cell_text(table, r, 1))) continue;
    const QString filename = cell_text(table, r, 0);
    // The code edits a copy of the items and stores it back once every item has been visited.
    QVariantList items = tab.invoice_items_map.value(filename);
    if (items.isEmpty() || is_pending_entry(items)) continue;
    const QList<qint64> ids = tab._item_ids_map.value(filename);
    bool written = false;
    for (int i = 0; i < items.size(); ++i) {
      QVariantMap item = items[i].toMap();
      // Items the broker confirmed are never replaced by the AI's choice.
      if (confirmation_source_of(item) == CONFIRM_SOURCE_BROKER) continue;
      const QVariantList subheadings = item.value("predicted_subheadings").toList();
      // Items without predicted subheadings are skipped, because there is nothing to score the
      // candidate against.
      if (subheadings.isEmpty()) continue;
      QVariantList candidates;
      if (tab.db) {
        try {
          candidates = search_item_candidates(*tab.db, item);
        } catch (const std::exception& e) {
          _log.error("[" + s(filename) + "] Bulk candidate search failed for index " + std::to_string(i) + ": " +
                     e.what());
        }
      }
      // When the search fails or finds nothing, the tab's current_candidates, the list the radios
      // show, are used instead.
      if (candidates.isEmpty()) candidates = tab.current_candidates;
      if (candidates.isEmpty()) continue;
      // Item ids match items by position, so item i needs ids[i]. Without that id or a database,
      // nothing is written for the item.
      if (!tab.db || i >= ids.size()) {
        _log.warning("[" + s(filename) + "] Bulk confirmation skipped for item index " + std::to_string(i) +
                     ": no database item_id (item_ids=" + std::to_string(ids.size()) + ").");
        continue;
      }
      const qint64 item_id = ids.at(i);
      const QVariantMap top = candidates.first().toMap();
      Verdict verdict;
      try {
        // A scoring failure skips only this item.
        verdict = score_for(tab.db, top, subheadings);
      } catch (const std::exception& e) {
        _log.error("[" + s(filename) + "] Bulk scoring failed for index " + std::to_string(i) + ": " + e.what());
        continue;
      }
      const QVariant general = top.value("general_rate");
      // A null general_rate becomes an empty duty string.
      const QString duty = general.isNull() ? QString() : general.toString();
      AuditWrite w;
      w.item_id = item_id;
      w.confirmed_hts = top.value("hs_code").toString();
      w.confirmed_duty = duty;
      // The verify score is also written as the confidence.
      w.confidence = verdict.score;
      w.candidates_text = candidates_text(candidates);
      w.source = CONFIRM_SOURCE_AI;
      w.verify_score = verdict.score;
      w.verify_evidence = verdict.evidence;
      // The in-memory marks are set only after the audit write succeeds, so the item does not show
      // a confirmation that the trail lacks.
      if (!write_audit_trail(*tab.db, w)) {
        _log.error("[" + s(filename) + "] Bulk audit write returned False for item_id=" + std::to_string(item_id) +
                   " — item not badged.");
        continue;
      }
      item["confirmed_hts"] = w.confirmed_hts;
      item["confirmed_duty"] = duty;
      item["confirmation_source"] = QString(CONFIRM_SOURCE_AI);
      // Without a score, any verify_score key left from an earlier confirmation is removed.
      if (verdict.score)
        item["verify_score"] = *verdict.score;
      else
        item.remove("verify_score");
      items[i] = item;
      written = true;
    }
    // The edited copy is stored even when nothing was written; the file's status changes only when
    // at least one item was written.
    tab.invoice_items_map[filename] = items;
    if (written) {
      set_status_cell(table, r, STATUS_AI_AUTO, COLOR_WARNING, AI_AUTO_TOOLTIP);
      ++files;
    }
  }
  if (files > 0) {
    QMessageBox::information(
        &tab, "Auto-Confirm Complete",
        QString("%1 file(s) auto-confirmed with AI Top-1 HTS codes — UNREVIEWED.\n\n"
                "No human review has been recorded for these codes.\n"
                "Broker review is required before CBP submission (19 U.S.C. § 1484 reasonable care).\n"
                "They remain exportable but are labeled \"AI Auto-Confirm (Unreviewed)\" in the CSV.")
            .arg(files));
  } else {
    QMessageBox::warning(&tab, "Failed", "Could not auto-confirm. AI needs to parse files first.");
  }
}

void load_demo_data(PdfDropTab& tab) {
  QString error;
  const QStringList paths = ensure_demo_files(DEMO_FOLDER, &error);
  // An empty path list counts as failure, and the error text is shown.
  if (paths.isEmpty()) {
    QMessageBox::critical(&tab, "Demo Failed", error);
    return;
  }
  // The current queue and its parsed data are cleared before the demo files are added.
  tab._clear_table_and_data();
  for (const QString& p : paths)
    tab._add_file_to_table(p);
  QMessageBox::information(&tab, "Demo Mode Activated",
                           "Sample invoices have been loaded into the queue.\nClick [🚀 Start AI Parsing] to see the "
                           "magic.");
}

void report_finished(PdfDropTab& tab, bool success, const QString& result, int item_count, double total_value,
                     double total_savings, int pga_total) {
  // On failure, result holds the error text; on success, it holds the report's path.
  if (!success) {
    QMessageBox::critical(&tab, "Error", "PDF generation failed: " + result);
    return;
  }
  QMessageBox::information(&tab, "Report Generated",
                           QString("Master Consulting Report saved:\n%1\n\nItems: %2 | Value: $%3\nSec 301 Savings: "
                                   "$%4 | PGA Flags: %5")
                               .arg(QFileInfo(result).fileName())
                               .arg(item_count)
                               .arg(whole_dollars(total_value), whole_dollars(total_savings))
                               .arg(pga_total));
  // Opening the report is best effort, and a failure is logged only at debug level.
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(result)))
    _log.debug("Could not open the generated report: no application is associated with " + s(result));
}
