/*
 * Carries out the broker's confirmation of an HTS candidate on the PDF workbench tab, along with
 * helpers for it. resolve_active_selection captures the selected queue row, its file and the
 * active item. confirm_candidate resolves the item's database id and writes the audit trail, and
 * only then does apply_confirmation mark the item in memory, record a learning example and redraw
 * the file badge. Scoring and duty-simulator updates catch standard exceptions and log them, so
 * that failures there do not interrupt confirmation.
 */
#include "audit_confirm.h"

#include <QRegularExpression>
#include <exception>

#include "audit_status.h"
#include "db_manager.h"
#include "document_queue.h"
#include "log.h"
#include "tab_pdf_drop.h"

namespace {
const Logger _log("CustomsLog");

std::string s(const QString& q) { return q.toStdString(); }
}  // namespace

// Examples: "$1,234.50" gives 1234.5, "" and "$" give 0.0, and "12 USD" gives nothing.
std::optional<double> parse_total_text(const QString& text) {
  QString t = text;
  t.remove('$');
  t.remove(',');
  t = t.trimmed();
  if (t.isEmpty()) return 0.0;
  // Plain decimal notation only (no signs of infinity or NaN).
  static const QRegularExpression number(R"(^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$)");
  // Accepted forms include "1.", ".5", "-3" and "2e3".
  if (!number.match(t).hasMatch()) return std::nullopt;
  return t.toDouble();
}

QString candidates_text(const QVariantList& candidates) {
  QStringList codes;
  // A list with fewer than three candidates yields fewer codes, and an empty list yields an empty
  // string.
  for (int i = 0; i < candidates.size() && i < 3; ++i)
    codes << candidates.at(i).toMap().value("hs_code").toString();
  return codes.join(", ");
}

ActiveSelection resolve_active_selection(const PdfDropTab& tab) {
  ActiveSelection sel;
  const QModelIndexList rows = tab.result_table->selectionModel()->selectedRows();
  // With no selection, row stays -1, the filename stays empty and there is no item.
  if (rows.isEmpty()) return sel;
  sel.row = rows.first().row();
  sel.filename = cell_text(tab.result_table, sel.row, 0);
  sel.index = tab._active_item_index;
  const QVariantList items = tab.invoice_items_map.value(sel.filename);
  // The item is set only when the file has parsed items and _active_item_index is in range;
  // otherwise row and filename are set but item stays empty.
  if (!items.isEmpty() && !is_pending_entry(items) && sel.index >= 0 && sel.index < items.size())
    sel.item = items.at(sel.index).toMap();
  return sel;
}

Verdict score_candidate_safe(DatabaseManager* db, const QVariantMap& candidate,
                             const std::optional<QVariantMap>& item) {
  // Without a database or an active item there is nothing to score against, so both parts of the
  // verdict stay empty.
  if (!db || !item) return {};
  try {
    return score_for(db, candidate, item->value("predicted_subheadings").toList());
  } catch (const std::exception& e) {
    _log.error(std::string("Verification scoring failed; reporting N/A: ") + e.what());
    return {};
  }
}

std::optional<qint64> resolve_target_item_id(const QVariantMap& item, const QList<qint64>& item_ids, int index) {
  const QVariant own = item.value("_item_id");
  const int type = own.typeId();
  // An integer _item_id on the item takes priority over position. Example: {"_item_id": 42} gives
  // 42; without it, index 1 with ids [7, 9] gives 9. Any other type, such as a string, falls back
  // to the list.
  if (type == QMetaType::Int || type == QMetaType::LongLong || type == QMetaType::UInt || type == QMetaType::ULongLong)
    return own.toLongLong();
  if (index >= 0 && index < item_ids.size()) return item_ids.at(index);
  return std::nullopt;
}

void confirm_candidate(PdfDropTab& tab, const ActiveSelection& selection, const QVariantMap& candidate,
                       std::optional<int> score, const std::optional<QString>& evidence, bool exclusion_eligible) {
  try {
    const QList<qint64> ids = tab._item_ids_map.value(selection.filename);
    // _suppress_confirm is set while update_candidate_radios checks radios in code, so those
    // checks record nothing.
    const bool suppressed = tab._suppress_confirm;
    std::optional<qint64> target;
    if (selection.item) target = resolve_target_item_id(*selection.item, ids, selection.index);

    // A write needs all four conditions: a database, no suppression, an item and a resolved id.
    if (tab.db && !suppressed && selection.item && target) {
      const QVariantMap& item = *selection.item;
      AuditWrite w;
      w.item_id = *target;
      w.confirmed_hts = candidate.value("hs_code").toString();
      w.confirmed_duty = candidate.value("general_rate").toString();
      w.confidence = score;
      w.candidates_text = candidates_text(tab.current_candidates);
      // exclusion_eligible is stored as 1 or 0, and a null exclusion_reasoning becomes an empty
      // string; the other exclusion fields are passed on as they appear on the item.
      w.exclusion_data = QVariantMap{
          {"exclusion_eligible", exclusion_eligible ? 1 : 0},
          {"exclusion_confidence", item.value("exclusion_confidence")},
          {"exclusion_reasoning",
           item.value("exclusion_reasoning").isNull() ? QString() : item.value("exclusion_reasoning").toString()},
          {"exclusion_estimated_savings_pct", item.value("exclusion_estimated_savings_pct")},
      };
      w.source = CONFIRM_SOURCE_BROKER;
      w.verify_score = score;
      w.verify_evidence = evidence;
      // A failed write returns before any in-memory change, so the item stays unconfirmed.
      if (!write_audit_trail(*tab.db, w)) {
        _log.error("[" + s(selection.filename) + "] Audit trail write returned False — item_id=" +
                   std::to_string(*target) + " confirmation NOT recorded.");
        return;
      }
      apply_confirmation(tab, selection, candidate, score, item);
    } else if (tab.db && selection.row >= 0 && !suppressed) {
      _log.warning("[" + s(selection.filename) + "] Confirmation ignored — no item_id mapping (item_ids=" +
                   std::to_string(ids.size()) + ", active_index=" + std::to_string(selection.index) +
                   ", item_data=" + (selection.item ? "set" : "missing") + ").");
      set_status_cell(tab.result_table, selection.row, STATUS_MANUAL_REVIEW, COLOR_WARNING, MANUAL_REVIEW_TOOLTIP);
    }
  } catch (const std::exception& e) {
    _log.error(std::string("Error caching confirmed data: ") + e.what());
  }
}

void apply_confirmation(PdfDropTab& tab, const ActiveSelection& selection, const QVariantMap& candidate,
                        std::optional<int> score, const QVariantMap& item) {
  // The code changes a copy of the item and stores it at selection.index. An out-of-range index
  // updates neither the map nor the grid, but the learning example and the badge still go ahead.
  QVariantMap marked = item;
  marked["confirmed_hts"] = candidate.value("hs_code").toString();
  marked["confirmed_duty"] = candidate.value("general_rate").toString();
  marked["confirmation_source"] = QString(CONFIRM_SOURCE_BROKER);
  if (score)
    marked["verify_score"] = *score;
  else
    marked.remove("verify_score");
  QVariantList& items = tab.invoice_items_map[selection.filename];
  if (selection.index >= 0 && selection.index < items.size()) {
    items[selection.index] = marked;
    // The grid shows this file: its row now reads as broker-verified.
    tab.item_grid->update_row(selection.index, marked);
  }

  try {
    // A learning failure is logged and does not undo the confirmation.
    learn_example(*tab.db, marked, candidate.value("hs_code").toString());
  } catch (const std::exception& e) {
    _log.error(std::string("Learning example not recorded: ") + e.what());
  }

  // The badge counts the file's verified items against its total after this item has been stored.
  const auto [verified, total] = tab._count_verified(selection.filename);
  const StatusBadge badge = file_badge(verified, total);
  set_status_cell(tab.result_table, selection.row, badge.text, badge.color, BROKER_VERIFIED_TOOLTIP);
}

void feed_duty_simulator(PdfDropTab& tab, const QVariantMap& candidate, bool exclusion_eligible) {
  try {
    const QModelIndexList rows = tab.result_table->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    QString total = cell_text(tab.result_table, rows.first().row(), 4);
    if (total.isEmpty()) total = "0";
    // A non-numeric total such as "abc" leaves the simulator unchanged.
    const std::optional<double> value = parse_total_text(total);
    if (!value) {
      _log.debug("Duty simulator update skipped: total amount '" + s(total) + "' is not a number");
      return;
    }
    const QVariant general = candidate.value("general_rate");
    const QVariant special = candidate.value("special_rate");
    // A missing or null general rate is shown as "N/A", and a null special rate as an empty
    // string; eligibility passes 25.0, otherwise 0.0.
    tab.duty_simulator->inject_data(candidate.value("hs_code").toString(), *value,
                                    general.isValid() && !general.isNull() ? general.toString() : QString("N/A"),
                                    special.isNull() ? QString() : special.toString(), exclusion_eligible,
                                    exclusion_eligible ? 25.0 : 0.0);
  } catch (const std::exception& e) {
    _log.debug(std::string("Duty simulator update skipped: ") + e.what());
  }
}
