/*
 * Implements small widgets shared across the GUI: a bold status label, a drop label that forwards
 * its drag events as signals, two read-only tables and a placeholder panel. ResultTableWidget
 * updates a row found by file name or appends a new one. ItemsTableWidget rebuilds all of its rows
 * from a list of variant maps. Both tables share apply_table_defaults.
 */
#include "widgets.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QHeaderView>

StatusBarWidget::StatusBarWidget(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 0, 4, 0);
  label_ = new QLabel("⚙ Secure Compliance Engine Standby...", this);
  QFont f("Segoe UI", 9);
  f.setBold(true);
  label_->setFont(f);
  label_->setStyleSheet("color: #f59e0b;");
  layout->addWidget(label_);
}

void StatusBarWidget::set_status(const QString& text) { label_->setText(text); }

DropAreaLabel::DropAreaLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setAlignment(Qt::AlignCenter);
  setAcceptDrops(true);
  setStyleSheet(
      "QLabel { border: 2px dashed #888; border-radius: 8px; background-color: #2b2b2b; color: #ccc; "
      "font-size: 14px; padding: 16px; } "
      "QLabel:hover { border-color: #4a9eff; background-color: #333; }");
}

// The label does not accept the events itself. Whether the drag proceeds depends on what a
// connected slot does with the pointer, which is valid only during the emission.
void DropAreaLabel::dragEnterEvent(QDragEnterEvent* event) { emit drag_enter_signal(event); }
void DropAreaLabel::dropEvent(QDropEvent* event) { emit drop_signal(event); }

void apply_table_defaults(QTableWidget* table) {
  table->setAlternatingRowColors(true);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->verticalHeader()->setVisible(false);
}

namespace {
// Centred cells are used for codes and numbers; names and descriptions are left-aligned.
QTableWidgetItem* cell(const QString& text, bool centred) {
  auto* item = new QTableWidgetItem(text);
  if (centred) item->setTextAlignment(Qt::AlignCenter);
  return item;
}
}  // namespace

ResultTableWidget::ResultTableWidget(QWidget* parent) : QTableWidget(0, 5, parent) {
  setHorizontalHeaderLabels({"File Name", "Status", "Invoice No", "Vendor", "Total Amount"});
  horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  apply_table_defaults(this);
}

void ResultTableWidget::update_or_add_result(const QString& file_name, const QString& status, const QString* invoice_no,
                                             const QString* vendor, const QString* amount) {
  // Linear scan: the first row whose column-0 text equals file_name is reused, so a name appears
  // only once as long as only this method adds rows.
  int row = -1;
  for (int r = 0; r < rowCount(); ++r) {
    if (item(r, 0) && item(r, 0)->text() == file_name) {
      row = r;
      break;
    }
  }
  if (row < 0) {
    row = rowCount();
    insertRow(row);
    setItem(row, 0, cell(file_name, false));
  }
  // The status is replaced on every call, while null pointers leave the other cells as they were.
  // For example, passing only a status for an existing row keeps its vendor and amount.
  setItem(row, 1, cell(status, true));
  if (invoice_no) setItem(row, 2, cell(*invoice_no, true));
  if (vendor) setItem(row, 3, cell(*vendor, false));
  if (amount) setItem(row, 4, cell(*amount, true));
}

ItemsTableWidget::ItemsTableWidget(QWidget* parent) : QTableWidget(0, 5, parent) {
  setHorizontalHeaderLabels({"Description", "HS Code", "Qty", "Unit Price", "Amount"});
  horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  apply_table_defaults(this);
}

void ItemsTableWidget::update_items(const QVariantList& items) {
  // Existing rows are removed first, so the table mirrors the given list exactly.
  setRowCount(0);
  for (const QVariant& v : items) {
    // A non-map entry becomes an empty map and gives a row of blanks with "N/A" as the code;
    // missing keys likewise read as empty text.
    QVariantMap m = v.toMap();
    int row = rowCount();
    insertRow(row);
    QString code = m.value("hs_code").toString();
    setItem(row, 0, cell(m.value("description").toString(), false));
    setItem(row, 1, cell(code.isEmpty() ? "N/A" : code, true));
    setItem(row, 2, cell(m.value("qty").toString(), true));
    setItem(row, 3, cell(m.value("unit_price").toString(), true));
    setItem(row, 4, cell(m.value("amount").toString(), true));
  }
}

#include <QVBoxLayout>

PlaceholderPanel::PlaceholderPanel(const QString& title, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  auto* label = new QLabel(title + "\n\nThis workspace is not available in this build yet.", this);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet("color: #888; font-size: 14px;");
  layout->addWidget(label);
}
