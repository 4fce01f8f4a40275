/*
 * Shows line items in a read-only table with five columns, one row per item and one item
 * selectable at a time. Each item is a QVariantMap, and its cell texts come from item_row_values.
 * Both set_items and update_row use those texts, so a row reads the same whether it was filled or
 * rewritten. Selecting a row emits item_selected with its row index. Refilling or rewriting rows
 * never emits it.
 */
#include "item_grid.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include "audit_status.h"

const QStringList& item_grid_headers() {
  static const QStringList headers{"Description", "HTS Code", "Status", "Source", "Verify"};
  return headers;
}

QString item_status_label(const QVariantMap& item) {
  // Any source other than broker or AI, including a missing one, is shown as unconfirmed.
  const QString source = confirmation_source_of(item);
  if (source == CONFIRM_SOURCE_BROKER) return STATUS_BROKER;
  if (source == CONFIRM_SOURCE_AI) return STATUS_AI;
  return STATUS_UNCONFIRMED;
}

QStringList item_row_values(const QVariantMap& item) {
  auto text = [&](const char* key) {
    const QVariant v = item.value(key);
    return (!v.isValid() || v.isNull()) ? QString() : v.toString();
  };
  QString code = text("confirmed_hts");
  // If there is no confirmed code, the first predicted subheading is shown with " (predicted)".
  // For example, ["8471.30"] gives "8471.30 (predicted)". With no predictions the cell shows
  // "N/A".
  if (code.isEmpty()) {
    const QVariantList predicted = item.value("predicted_subheadings").toList();
    code = predicted.isEmpty() ? QString("N/A") : predicted.first().toString() + " (predicted)";
  }
  const QVariant score = item.value("verify_score");
  const QString verify = (!score.isValid() || score.isNull()) ? QString("-") : score.toString();
  return {text("description"), code, item_status_label(item), hts_source_label(item), verify};
}

// Column 0 (Description) stretches, and the other columns keep their default sizes.
ItemGridWidget::ItemGridWidget(QWidget* parent) : QTableWidget(0, 5, parent) {
  setHorizontalHeaderLabels(item_grid_headers());
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  connect(this, &QTableWidget::itemSelectionChanged, this, [this] {
    const QModelIndexList rows = selectionModel()->selectedRows();
    // With single selection, the first selected row is the only one. A deselection gives no rows,
    // and no signal is sent.
    if (!rows.isEmpty()) emit item_selected(rows.first().row());
  });
}

void ItemGridWidget::set_items(const QVariantList& items) {
  // The blocker stays in place for the whole refill, so clearing and inserting rows cannot send
  // item_selected for a row that is about to change.
  const QSignalBlocker blocker(this);
  clearSelection();
  setRowCount(0);
  for (const QVariant& v : items) {
    const int row = rowCount();
    insertRow(row);
    update_row(row, v.toMap());
  }
  // Inserting rows can make a current cell, so the selection is cleared again to leave nothing
  // selected.
  clearSelection();
}

void ItemGridWidget::update_row(int row, const QVariantMap& item) {
  // Indexes outside the table are ignored instead of growing the table.
  if (row < 0 || row >= rowCount()) return;
  const QSignalBlocker blocker(this);
  const QStringList values = item_row_values(item);
  for (int c = 0; c < values.size(); ++c) {
    // Existing cells are reused so that the row's selection stays as it was; only missing cells
    // are created.
    if (QTableWidgetItem* cell = this->item(row, c))
      cell->setText(values[c]);
    else
      setItem(row, c, new QTableWidgetItem(values[c]));
  }
}
