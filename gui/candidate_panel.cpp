/*
 * Fills the candidate area of the PDF workbench tab from tab.current_candidates: the radio labels
 * for the top three candidates, the checked choice and the queue's PGA column.
 * update_candidate_radios clears every radio and labels up to three. It then checks the candidate
 * the item already confirmed, or the first candidate unless reset mode is on, and calls
 * _on_candidate_changed itself while confirmations are suppressed.
 */
#include "candidate_panel.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QSet>
#include <QSignalBlocker>
#include <QStringList>

#include "audit_summary.h"
#include "detail_panel.h"
#include "tab_pdf_drop.h"

QString candidate_button_text(int position, const QVariantMap& candidate) {
  const QString code = format_hs10(candidate.value("hs_code").toString());
  QString description = candidate.value("description").toString();
  // Example: at position 0, a 50-character description shows as "1. <code> (" followed by its
  // first 40 characters, "..." and ")".
  if (description.size() > 40) description = description.left(40) + "...";
  return QString("%1. %2 (%3)").arg(position + 1).arg(code, description);
}

void update_candidate_radios(PdfDropTab& tab, const QVariantMap* item) {
  // The blocker silences radio_group, and _suppress_confirm stops confirm_candidate from writing,
  // so checking radios here records no confirmation.
  const QSignalBlocker blocker(tab.radio_group);
  tab._suppress_confirm = true;

  // Exclusive mode is turned off while clearing, because an exclusive group will not uncheck its
  // checked button.
  tab.radio_group->setExclusive(false);
  for (QRadioButton* radio : tab.radios) {
    radio->setChecked(false);
    radio->setText("No candidates found");
    radio->setEnabled(false);
  }
  tab.radio_group->setExclusive(true);

  if (tab.current_candidates.isEmpty()) {
    tab.txt_summary->setPlainText("❌ No matching 10-digit HTS codes found in the database.");
    tab._suppress_confirm = false;
    return;
  }

  const int shown = std::min<int>(3, tab.current_candidates.size());
  for (int i = 0; i < shown; ++i) {
    tab.radios[i]->setText(candidate_button_text(i, tab.current_candidates.at(i).toMap()));
    tab.radios[i]->setEnabled(true);
  }

  const QString confirmed = item ? item->value("confirmed_hts").toString() : QString();
  int match = -1;
  // Only the first three candidates are searched; a confirmed code outside them falls through to
  // the reset or default branch.
  if (!confirmed.isEmpty())
    for (int i = 0; i < shown && match < 0; ++i)
      if (tab.current_candidates.at(i).toMap().value("hs_code").toString() == confirmed) match = i;

  if (match >= 0) {
    tab.radios[match]->setChecked(true);
    tab._on_candidate_changed(match, true);
  } else if (tab._reset_mode) {
    tab.txt_summary->setStyleSheet(SUMMARY_MESSAGE_STYLE);
    tab.txt_summary->setPlainText("AI Analysis Completed. Please select a HTS candidate to confirm.");
  } else {
    // By default the top candidate is checked and shown.
    tab.radios[0]->setChecked(true);
    tab._on_candidate_changed(0, true);
  }
  tab._suppress_confirm = false;
}

void update_pga_column(PdfDropTab& tab, int row) {
  QTableWidget* table = tab.result_table;
  if (tab.current_candidates.isEmpty()) {
    table->setItem(row, 5, new QTableWidgetItem("N/A"));
    return;
  }
  QStringList agencies;
  // Agencies from the first three candidates' pga_flags are merged without duplicates and then
  // sorted.
  const int shown = std::min<int>(3, tab.current_candidates.size());
  for (int i = 0; i < shown; ++i) {
    const QVariant flags = tab.current_candidates.at(i).toMap().value("pga_flags");
    for (const QString& a : split_pga_flags(flags.isNull() ? QString() : flags.toString()))
      if (!agencies.contains(a)) agencies << a;
  }
  if (agencies.isEmpty()) {
    table->setItem(row, 5, new QTableWidgetItem("None"));
    return;
  }
  agencies.sort();
  const QString joined = agencies.join(", ");
  auto* cell = new QTableWidgetItem("🚨 " + joined);
  cell->setForeground(QColor(255, 0, 0));
  QFont bold = cell->font();
  bold.setBold(true);
  cell->setFont(bold);
  cell->setToolTip("PGA Clearance Required: " + joined + "\nSubmit agency-specific documentation to CBP before entry.");
  table->setItem(row, 5, cell);
  // A row with PGA flags gets a dark red background on each existing cell.
  for (int c = 0; c < table->columnCount(); ++c)
    if (QTableWidgetItem* it = table->item(row, c)) it->setBackground(QColor(60, 20, 20));
}
