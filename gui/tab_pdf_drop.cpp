/*
 * Builds a workbench tab with a control bar, a drop-zone label and a six-column queue table, and
 * manages the queue. Files arrive from the file dialog or by drag and drop, and both routes end in
 * add_files. add_files filters by extension and records each file's full path in _file_paths,
 * keyed by file name. start_parsing reads the status column back, marks the rows it picks and
 * emits their paths through sig_start_parse, while clear_queue empties the table and all three
 * maps together. Only the add, clear and start buttons are connected in this file.
 */
#include "tab_pdf_drop.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Idle and hover looks for the drop zone, switched by the drag handlers below.
const char* kIdleDropStyle = "background-color: #1e1e1e; color: #aaaaaa; padding: 15px; border: 2px dashed #555555;";
const char* kHoverDropStyle = "background-color: #252526; color: #ffffff; padding: 15px; border: 2px dashed #4a9eff;";

QPushButton* make_button(QWidget* parent, const QString& text, const char* colour) {
  auto* b = new QPushButton(text, parent);
  if (colour)
    b->setStyleSheet(QString("background-color: %1; color: white; font-weight: bold; padding: 5px 15px;").arg(colour));
  return b;
}

// Uses the suffix after the last dot of the file name, lower-cased, so "INV.PDF" passes while
// "notes.txt" or a name without a suffix does not.
bool supported(const QString& path) {
  static const QStringList exts{"pdf", "jpg", "jpeg", "png", "xlsx", "xls"};
  return exts.contains(QFileInfo(path).suffix().toLower());
}

}  // namespace

// Drops are accepted on the whole tab, not only on the drop-zone label.
PdfDropTab::PdfDropTab(QWidget* parent) : QWidget(parent) {
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(10);

  auto* bar = new QHBoxLayout();
  btn_add_files = make_button(this, "📄 Add Document", nullptr);
  btn_add_folder = make_button(this, "📁 Add Folder (Batch)", nullptr);
  btn_load_demo = make_button(this, "✨ Load Demo Data", "#800080");
  btn_clear = make_button(this, "🗑️ Clear List", nullptr);
  btn_bulk_apply = make_button(this, "⚡ AI Auto-Confirm All", "#d87a00");
  btn_undo_confirm = make_button(this, "↩️ Reset Confirmation", "#555555");
  btn_export_excel = make_button(this, "📊 Export to CargoWise (CSV)", "#107c41");
  btn_bulk_pdf = make_button(this, "📄 Consulting Report (PDF)", "#2E7D32");
  btn_report_error = make_button(this, "⚠️ Report CargoWise Error", "#d32f2f");
  btn_start_parse = make_button(this, "🚀 Start AI Parsing", "#2b5797");
  for (QPushButton* b : {btn_add_files, btn_add_folder, btn_load_demo, btn_clear, btn_bulk_apply, btn_undo_confirm})
    bar->addWidget(b);
  // The stretch keeps the output buttons at the right end of the row.
  bar->addStretch();
  for (QPushButton* b : {btn_export_excel, btn_bulk_pdf, btn_report_error, btn_start_parse})
    bar->addWidget(b);
  layout->addLayout(bar);

  lbl_drop_zone = new QLabel("※ Drag and drop Invoices or Packing Lists (PDF, JPG, PNG, XLSX) here.", this);
  lbl_drop_zone->setAlignment(Qt::AlignCenter);
  lbl_drop_zone->setStyleSheet(kIdleDropStyle);
  layout->addWidget(lbl_drop_zone);

  result_table = new QTableWidget(0, 6, this);
  result_table->setHorizontalHeaderLabels({"File Name", "Status", "Invoice No", "Vendor", "Total Amount", "PGA Risk"});
  result_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  result_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  result_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  result_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  result_table->setMinimumHeight(150);
  // Stretch 1 lets the queue table take the spare height.
  layout->addWidget(result_table, 1);

  connect(btn_add_files, &QPushButton::clicked, this, &PdfDropTab::on_add_files);
  connect(btn_clear, &QPushButton::clicked, this, &PdfDropTab::clear_queue);
  connect(btn_start_parse, &QPushButton::clicked, this, &PdfDropTab::start_parsing);
}

void PdfDropTab::on_add_files() {
  // A cancelled dialog returns an empty list, which add_files treats as a no-op.
  QStringList files = QFileDialog::getOpenFileNames(this, "Select invoices", QString(),
                                                    "Invoices (*.pdf *.jpg *.jpeg *.png *.xlsx *.xls)");
  add_files(files);
}

void PdfDropTab::add_files(const QStringList& paths) {
  for (const QString& path : paths) {
    // Files with unsupported extensions are skipped without notice.
    if (!supported(path)) continue;
    QString name = QFileInfo(path).fileName();
    // Duplicates are judged by file name alone: a second "inv.pdf" from another folder is skipped
    // and the first path is kept.
    if (_file_paths.contains(name)) continue;
    _file_paths[name] = path;
    int row = result_table->rowCount();
    result_table->insertRow(row);
    result_table->setItem(row, 0, new QTableWidgetItem(name));
    result_table->setItem(row, 1, new QTableWidgetItem("Pending"));
    // Columns 2–4 show "-" until parsing fills them; column 5 starts blank.
    for (int c = 2; c <= 4; ++c)
      result_table->setItem(row, c, new QTableWidgetItem("-"));
    result_table->setItem(row, 5, new QTableWidgetItem(""));
  }
}

void PdfDropTab::start_parsing() {
  QStringList paths;
  for (int r = 0; r < result_table->rowCount(); ++r) {
    QTableWidgetItem* status = result_table->item(r, 1);
    QString name = result_table->item(r, 0)->text();
    // Only rows that have never run ("Pending") or that failed (text starting with "❌") are sent.
    // Rows already marked as parsing or done are skipped, so a second click does not resend them.
    if (!status || !(status->text() == "Pending" || status->text().startsWith("❌"))) continue;
    status->setText("⏳ Parsing...");
    // The path is looked up in the name-keyed map, so the name in the table must match the key
    // that add_files stored.
    paths << _file_paths.value(name);
  }
  // No signal is emitted when no row qualified.
  if (!paths.isEmpty()) emit sig_start_parse(paths);
}

void PdfDropTab::clear_queue() {
  // The maps are cleared along with the table; otherwise a stale _file_paths entry would make
  // add_files skip the same file later.
  result_table->setRowCount(0);
  _file_paths.clear();
  invoice_items_map.clear();
  _item_ids_map.clear();
}

void PdfDropTab::dragEnterEvent(QDragEnterEvent* event) {
  // Any drag carrying URLs is accepted here; extension filtering happens at drop time in
  // add_files.
  if (event->mimeData()->hasUrls()) {
    lbl_drop_zone->setStyleSheet(kHoverDropStyle);
    event->acceptProposedAction();
  }
}

void PdfDropTab::dragLeaveEvent(QDragLeaveEvent*) { lbl_drop_zone->setStyleSheet(kIdleDropStyle); }

void PdfDropTab::dropEvent(QDropEvent* event) {
  // The drop ends the drag without a leave event, so the idle style is restored here.
  lbl_drop_zone->setStyleSheet(kIdleDropStyle);
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  add_files(paths);
  event->acceptProposedAction();
}
