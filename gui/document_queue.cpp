/*
 * Takes documents into the result table and hands the waiting ones to parsing. Drops, the file
 * dialog and the folder dialog all pass paths to tab._add_file_to_table. It adds one row per file
 * name with a pending status, stores a pending entry in invoice_items_map and keeps the path in
 * _file_paths. trigger_parsing later reads those rows back, refuses files that already have
 * confirmations, marks the rest as parsing and emits sig_start_parse with their paths. Columns are
 * used as 0 name, 1 status, 2 invoice number, 3 vendor and 4 total.
 */
#include "document_queue.h"

#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QUrl>

#include "audit_status.h"
#include "log.h"
#include "tab_pdf_drop.h"

namespace {
const Logger _log("CustomsLog");
}

const QStringList& allowed_ext() {
  static const QStringList ext{".pdf", ".jpg", ".jpeg", ".png", ".xlsx", ".xls", ".docx"};
  return ext;
}

// A suffix test on the lower-cased path, so "SCAN.PDF" qualifies and "a.pdf.bak" does not.
bool qualifies(const QString& path) {
  const QString lower = path.toLower();
  for (const QString& e : allowed_ext())
    if (lower.endsWith(e)) return true;
  return false;
}

QStringList collect_documents(const QString& folder) {
  QStringList found;
  QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (qualifies(path)) found << path;
  }
  return found;
}

QString cell_text(const QTableWidget* table, int row, int column) {
  const QTableWidgetItem* item = table->item(row, column);
  return item ? item->text() : QString();
}

// Always writes column 1 with a fresh item, so the colour and tooltip of an earlier status are
// dropped unless they are given again.
void set_status_cell(QTableWidget* table, int row, const QString& text, const QString& color, const QString& tooltip) {
  auto* item = new QTableWidgetItem(text);
  if (!color.isEmpty()) item->setForeground(QColor(color));
  if (!tooltip.isEmpty()) item->setToolTip(tooltip);
  table->setItem(row, 1, item);
}

void handle_drag_enter(PdfDropTab& tab, QDragEnterEvent* event) {
  // Any drag that carries URLs is accepted; filtering by extension waits for the drop.
  if (event->mimeData() && event->mimeData()->hasUrls()) {
    tab.lbl_drop_zone->setStyleSheet(DROP_ZONE_HOVER_STYLE);
    event->acceptProposedAction();
  } else {
    event->ignore();
  }
}

void handle_drag_leave(PdfDropTab& tab, QDragLeaveEvent*) { tab.lbl_drop_zone->setStyleSheet(DROP_ZONE_IDLE_STYLE); }

void handle_drop(PdfDropTab& tab, QDropEvent* event) {
  tab.lbl_drop_zone->setStyleSheet(DROP_ZONE_IDLE_STYLE);
  if (event->mimeData()) {
    for (const QUrl& url : event->mimeData()->urls()) {
      // URLs that are not local files give an empty path and are skipped, and folders are walked
      // recursively.
      const QString path = url.toLocalFile();
      if (path.isEmpty()) continue;
      if (QFileInfo(path).isDir()) {
        for (const QString& file : collect_documents(path))
          tab._add_file_to_table(file);
      } else if (qualifies(path)) {
        tab._add_file_to_table(path);
      }
    }
  }
  event->acceptProposedAction();
}

void open_file_dialog(PdfDropTab& tab) {
  const QStringList files = QFileDialog::getOpenFileNames(
      &tab, "Select Trade Documents", QString(),
      "All Supported Files (*.pdf *.jpg *.jpeg *.png *.xlsx *.xls *.docx);;PDF Files (*.pdf);;Image Files (*.jpg "
      "*.png);;Excel Files (*.xlsx *.xls)");
  for (const QString& f : files)
    tab._add_file_to_table(f);
}

void open_folder_dialog(PdfDropTab& tab) {
  const QString folder = QFileDialog::getExistingDirectory(&tab, "Select Folder for Batch Processing");
  if (folder.isEmpty()) return;
  const QStringList files = collect_documents(folder);
  if (files.isEmpty()) {
    QMessageBox::warning(&tab, "No Files", "No supported documents found in:\n" + folder);
    return;
  }
  // More than 50 found files asks for confirmation first. The final message reports the number of
  // files found, including any that are then skipped as duplicates.
  if (files.size() > 50) {
    const auto answer = QMessageBox::question(&tab, "Large Batch Detected",
                                              QString("%1 files found. Process all in background?").arg(files.size()),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  for (const QString& f : files)
    tab._add_file_to_table(f);
  QMessageBox::information(&tab, "Files Loaded", QString("%1 file(s) added.").arg(files.size()));
}

void add_file_to_table(PdfDropTab& tab, const QString& path) {
  const QString name = QFileInfo(path).fileName();
  QTableWidget* table = tab.result_table;
  // Duplicates are judged by file name alone, so a second invoice.pdf from another folder is
  // ignored.
  for (int r = 0; r < table->rowCount(); ++r)
    if (cell_text(table, r, 0) == name) return;
  const int row = table->rowCount();
  table->insertRow(row);
  const QStringList values{name, STATUS_PENDING, "-", "-", "-", ""};
  for (int c = 0; c < values.size(); ++c)
    table->setItem(row, c, new QTableWidgetItem(values[c]));
  // The pending entry holds the path until parsing replaces it with real items; other code checks
  // is_pending_entry to skip such files.
  tab.invoice_items_map[name] = pending_entry(path);
  tab._file_paths[name] = path;
}

void clear_table_and_data(PdfDropTab& tab) {
  tab.result_table->setRowCount(0);
  tab.invoice_items_map.clear();
  tab._file_paths.clear();
  tab._item_ids_map.clear();
  tab._clear_split_panels("List has been cleared.");
}

void mark_already_verified(PdfDropTab& tab, int row, const QString& filename) {
  _log.warning("[" + filename.toStdString() + "] Re-parse refused — confirmations already exist for this invoice.");
  set_status_cell(tab.result_table, row, STATUS_ALREADY_VERIFIED, COLOR_WARNING, ALREADY_VERIFIED_TOOLTIP);
}

void trigger_parsing(PdfDropTab& tab) {
  QTableWidget* table = tab.result_table;
  QStringList paths;
  int refused = 0;
  for (int r = 0; r < table->rowCount(); ++r) {
    const QString status = cell_text(table, r, 1);
    // Only rows still pending or showing a failure are sent, so a second click does not parse
    // parsed rows again.
    if (!(status == STATUS_PENDING || status.contains("❌ Failed"))) continue;
    const QString name = cell_text(table, r, 0);
    if (should_refuse_reparse(tab.db, name)) {
      tab._mark_already_verified(r, name);
      ++refused;
      continue;
    }
    set_status_cell(table, r, STATUS_PARSING);
    const QVariantList entry = tab.invoice_items_map.value(name);
    QString path;
    // The path stored in the pending entry is preferred, and _file_paths is the fallback.
    if (is_pending_entry(entry)) path = entry.first().toMap().value("file_path").toString();
    if (path.isEmpty()) path = tab._file_paths.value(name);
    if (!path.isEmpty()) paths << path;
  }
  // With no paths, the summary explains why, and refusals take precedence over the plain
  // empty-queue message.
  if (paths.isEmpty()) {
    if (refused > 0)
      tab.txt_summary->setPlainText(
          QString("⚠️ %1 file(s) refused: confirmations already exist. Reset the confirmation first to re-parse.")
              .arg(refused));
    else
      tab.txt_summary->setPlainText("❌ No pending files to parse. Please add documents first.");
    return;
  }
  tab.txt_summary->setPlainText(
      QString("🚀 AI Engine triggered for %1 file(s). Waiting for backend response...").arg(paths.size()));
  emit tab.sig_start_parse(paths);
}
