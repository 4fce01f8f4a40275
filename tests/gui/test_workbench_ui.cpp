// The invoice workbench without a database: layout, document queue, preview, candidate panel,
// duty simulator, CargoWise file and feedback dialog.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGraphicsPixmapItem>
#include <QGraphicsTextItem>
#include <QMimeData>
#include <QPainter>
#include <QPdfWriter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <nlohmann/json.hpp>

#include "audit_status.h"
#include "audit_summary.h"
#include "cargowise_export.h"
#include "detail_panel.h"
#include "dialog_answerer.h"
#include "document_queue.h"
#include "feedback_dialog.h"
#include "tab_pdf_drop.h"
#include "test_support.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Returns an empty string when the cell has no item, so checks on rows with unset columns compare
// against "" instead of dereferencing null.
QString cell(QTableWidget* t, int row, int col) { return t->item(row, col) ? t->item(row, col)->text() : QString(); }

// Creates the parent folders first, so a nested path like "sub/deeper/inner.xlsx" works in one
// call. The default content is one byte, so the file exists and is not empty.
void touch(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  // ASSERT in a void helper returns only from this helper, not from the calling test, so a failed
  // open leaves the test running with the file missing.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A PDF whose first page is A6 and second page A4, so page 1 alone has a known size.
void write_two_page_pdf(const QString& path) {
  QPdfWriter w(path);
  // At 72 dpi one device unit is one point, so the drawText coordinates and page sizes below are
  // in points.
  w.setResolution(72);
  w.setPageSize(QPageSize(QPageSize::A6));
  w.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter p(&w);
  p.drawText(20, 40, "Invoice page one");
  // The new size takes effect at newPage, which is why it is set before that call: page one stays
  // A6 and only page two becomes A4.
  w.setPageSize(QPageSize(QPageSize::A4));
  w.newPage();
  p.drawText(20, 40, "page two");
  p.end();
}

// Builds one HTS candidate in the map shape the detail panel reads. Rates and the PGA list are
// free text, with agencies separated by ", ".
QVariantMap candidate(const QString& code, const QString& desc, const QString& general, const QString& special,
                      const QString& pga) {
  return {{"hs_code", code},
          {"description", desc},
          {"general_rate", general},
          {"special_rate", special},
          {"pga_flags", pga}};
}

// A parsed file put into the tab the way the main window does it.
void put_parsed(PdfDropTab& tab, const QString& name, const QVariantList& items, const QString& total,
                const QString& status = STATUS_PARSED) {
  // The folder does not exist. Only the base name matters, since it keys invoice_items_map and
  // names the table row.
  tab._add_file_to_table("/nowhere/" + name);
  // _add_file_to_table appends, so the new row is the last one.
  const int row = tab.result_table->rowCount() - 1;
  // Replaces the pending entry that _add_file_to_table created with the parsed items.
  tab.invoice_items_map[name] = items;
  set_status_cell(tab.result_table, row, status);
  // Columns 2 to 4 hold invoice number, vendor and total. The invoice number is "INV-" plus the
  // first three characters of the name, so "chairs.pdf" gives "INV-cha".
  tab.result_table->item(row, 2)->setText("INV-" + name.left(3));
  tab.result_table->item(row, 3)->setText("Vendor, Inc.");
  tab.result_table->item(row, 4)->setText(total);
}

void select_row(PdfDropTab& tab, int row) {
  // Clearing first makes selecting the same row again still count as a selection change, which is
  // what triggers the detail refresh.
  tab.result_table->clearSelection();
  tab.result_table->selectRow(row);
}

}  // namespace

TEST(WorkbenchUi, StartsReady) {
  PdfDropTab tab;
  EXPECT_EQ(tab.result_table->columnCount(), 6);
  EXPECT_EQ(tab.item_grid->columnCount(), 5);
  // Three candidate slots exist, all disabled with placeholder text until an item is shown.
  ASSERT_EQ(tab.radios.size(), 3);
  for (QRadioButton* r : tab.radios) {
    EXPECT_EQ(r->text(), "Waiting for data...");
    EXPECT_FALSE(r->isEnabled());
  }
  EXPECT_EQ(tab.txt_summary->toPlainText(), DISCLAIMER_TEXT);
  EXPECT_EQ(tab.txt_summary->styleSheet(), SUMMARY_READY_STYLE);
  EXPECT_TRUE(tab.txt_summary->isReadOnly());
  EXPECT_EQ(tab.lbl_drop_zone->styleSheet(), DROP_ZONE_IDLE_STYLE);
  EXPECT_TRUE(tab.acceptDrops());
  // A single "&" in a group-box title is taken as a shortcut marker and not shown.
  EXPECT_EQ(tab.bottom_group->title(), "⚠️ [Selected HTS Info && Duty Summary]");
  EXPECT_EQ(tab.btn_start_parse->styleSheet(),
            "background-color: #2b5797; color: white; font-weight: bold; padding: 5px 15px;");
  EXPECT_TRUE(tab.btn_add_files->styleSheet().isEmpty());
  EXPECT_EQ(tab.duty_simulator->lbl_exclusion->text(), "Section 301 Exclusion: Not Checked");
  // The origin defaults to China, so the Section 301 surcharge is part of every duty figure until
  // the broker picks another origin.
  EXPECT_EQ(tab.duty_simulator->combo_origin->currentText(), "China (CN) — Section 301 25%");
}

TEST(WorkbenchUi, QueueAddsByBaseNameAndParsesPendingRows) {
  PdfDropTab tab;
  QSignalSpy spy(&tab, &PdfDropTab::sig_start_parse);
  // With an empty queue nothing is emitted and only the summary message changes.
  tab._trigger_parsing();
  EXPECT_EQ(tab.txt_summary->toPlainText(), "❌ No pending files to parse. Please add documents first.");
  EXPECT_EQ(spy.count(), 0);

  tab._add_file_to_table("/a/inv1.pdf");
  tab._add_file_to_table("/b/inv1.pdf");  // same base name from another folder: not queued
  tab._add_file_to_table("/a/notes.docx");
  tab._add_file_to_table("/a/scan.PNG");
  // Three rows: inv1.pdf, notes.docx and scan.PNG. The extension check ignores case, so ".PNG" is
  // accepted.
  ASSERT_EQ(tab.result_table->rowCount(), 3);
  QStringList row0;
  for (int c = 0; c < 6; ++c)
    row0 << cell(tab.result_table, 0, c);
  // A new row reads Pending, with "-" for invoice, vendor and total and an empty PGA column.
  EXPECT_EQ(row0, (QStringList{"inv1.pdf", "Pending", "-", "-", "-", ""}));
  // The first path seen for a base name is the one kept.
  EXPECT_EQ(tab._file_paths.value("inv1.pdf"), "/a/inv1.pdf");
  EXPECT_TRUE(is_pending_entry(tab.invoice_items_map.value("inv1.pdf")));

  // A failed row counts as parseable again, so scan.PNG is sent along with the two pending rows.
  set_status_cell(tab.result_table, 2, STATUS_FAILED, COLOR_FAILURE, FAILED_TOOLTIP);
  tab._trigger_parsing();
  ASSERT_EQ(spy.count(), 1);
  // Full paths are sent in table order, not the displayed base names.
  EXPECT_EQ(spy.at(0).at(0).toStringList(), (QStringList{"/a/inv1.pdf", "/a/notes.docx", "/a/scan.PNG"}));
  EXPECT_EQ(cell(tab.result_table, 0, 1), "⏳ Parsing...");
  EXPECT_EQ(cell(tab.result_table, 2, 1), "⏳ Parsing...");
  EXPECT_EQ(tab.txt_summary->toPlainText(), "🚀 AI Engine triggered for 3 file(s). Waiting for backend response...");

  // Rows that are parsing are not sent again.
  tab._trigger_parsing();
  EXPECT_EQ(spy.count(), 1);

  // Clearing empties the table, the item map and the path map together.
  tab._clear_table_and_data();
  EXPECT_EQ(tab.result_table->rowCount(), 0);
  EXPECT_TRUE(tab.invoice_items_map.isEmpty());
  EXPECT_TRUE(tab._file_paths.isEmpty());
  EXPECT_EQ(tab.txt_summary->toPlainText(), "List has been cleared.");
  EXPECT_EQ(tab.txt_summary->styleSheet(), SUMMARY_MESSAGE_STYLE);

  // The main window's entry points keep working.
  tab.add_files({"/x/a.pdf", "/x/readme.txt", "/x/b.xlsx"});
  EXPECT_EQ(tab.result_table->rowCount(), 2);
}

TEST(WorkbenchUi, DropsWalkFoldersAndRefuseDragsWithoutLinks) {
  // top.pdf sits at the root and inner.xlsx two levels down. The .txt and .webp files are not
  // supported and must be skipped.
  QTemporaryDir dir;
  touch(dir.filePath("top.pdf"));
  touch(dir.filePath("sub/deeper/inner.xlsx"));
  touch(dir.filePath("sub/skip.txt"));
  touch(dir.filePath("sub/photo.webp"));
  PdfDropTab tab;

  QMimeData text_only;
  text_only.setText("hello");
  // A drag that carries only text has no URLs, so the tab must refuse it and leave the drop zone
  // idle.
  QDragEnterEvent refused(QPoint(5, 5), Qt::CopyAction, &text_only, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&tab, &refused);
  EXPECT_FALSE(refused.isAccepted());
  EXPECT_EQ(tab.lbl_drop_zone->styleSheet(), DROP_ZONE_IDLE_STYLE);

  QMimeData links;
  // One URL is a folder, which is walked recursively. The other is an unsupported file dropped
  // directly, and it is skipped just like those found in folders.
  links.setUrls({QUrl::fromLocalFile(dir.path()), QUrl::fromLocalFile(dir.filePath("sub/skip.txt"))});
  QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&tab, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(tab.lbl_drop_zone->styleSheet(), DROP_ZONE_HOVER_STYLE);
  // Dropping restores the idle style that the enter event had switched to hover.
  QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &links, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&tab, &drop);
  EXPECT_EQ(tab.lbl_drop_zone->styleSheet(), DROP_ZONE_IDLE_STYLE);
  QStringList names;
  for (int r = 0; r < tab.result_table->rowCount(); ++r)
    names << cell(tab.result_table, r, 0);
  // Folder traversal order is not fixed, so the names are sorted before comparing.
  names.sort();
  EXPECT_EQ(names, (QStringList{"inner.xlsx", "top.pdf"}));
}

TEST(WorkbenchUi, FolderDialogAsksOnlyAboveFiftyFiles) {
  QTemporaryDir fifty, fifty_one, empty;
  for (int i = 0; i < 50; ++i)
    touch(fifty.filePath(QString("f%1.pdf").arg(i)));
  for (int i = 0; i < 51; ++i)
    touch(fifty_one.filePath(QString("g%1.pdf").arg(i)));
  touch(empty.filePath("only.txt"));
  PdfDropTab tab;
  // Every message box is answered No, and the directory picker returns whatever folder
  // set_directory last gave. Each box shown is recorded with its title, text, icon and parent.
  DialogAnswerer answers(QMessageBox::No);

  answers.set_directory(empty.path());
  tab._open_folder_dialog();
  ASSERT_EQ(answers.titles(), QStringList{"No Files"});
  EXPECT_EQ(answers.boxes.back().text, "No supported documents found in:\n" + empty.path());
  EXPECT_EQ(answers.boxes.back().parent, &tab);

  answers.set_directory(fifty.path());
  tab._open_folder_dialog();
  EXPECT_EQ(answers.titles(), (QStringList{"No Files", "Files Loaded"}));
  EXPECT_EQ(answers.boxes.back().text, "50 file(s) added.");
  EXPECT_EQ(tab.result_table->rowCount(), 50);

  answers.set_directory(fifty_one.path());
  tab._open_folder_dialog();  // answered No: nothing added
  EXPECT_EQ(answers.boxes.back().title, "Large Batch Detected");
  EXPECT_EQ(answers.boxes.back().text, "51 files found. Process all in background?");
  EXPECT_EQ(tab.result_table->rowCount(), 50);
  answers.set_answer(QMessageBox::Yes);
  tab._open_folder_dialog();
  EXPECT_EQ(answers.boxes.back().text, "51 file(s) added.");
  // 50 rows from the first folder plus 51 from the second gives 101.
  EXPECT_EQ(tab.result_table->rowCount(), 101);
}

TEST(WorkbenchUi, PreviewRendersFirstPdfPageAtTwiceItsSize) {
  QTemporaryDir dir;
  const QString pdf = dir.filePath("two_pages.pdf");
  write_two_page_pdf(pdf);
  QString error;
  // Only page one is rendered, so its A6 size decides the image size, not page two's A4.
  const QImage page = render_pdf_first_page(pdf, &error);
  ASSERT_FALSE(page.isNull()) << error.toStdString();
  // A6 is 298 x 420 points.
  EXPECT_NEAR(page.width(), 2 * 298, 2);
  EXPECT_NEAR(page.height(), 2 * 420, 2);
  EXPECT_EQ(page.format(), QImage::Format_RGB888);

  PdfDropTab tab;
  tab._add_file_to_table(pdf);
  select_row(tab, 0);
  // Selecting a pending row loads the preview from the stored path even though nothing has been
  // parsed yet.
  EXPECT_TRUE(tab.doc_viewer->has_picture());
  EXPECT_EQ(tab.txt_summary->toPlainText(), "Not parsed yet. Click [Start AI Parsing].");
  EXPECT_EQ(tab.item_grid->rowCount(), 0);
  // The scene rect equals the rendered image, one scene unit per image pixel.
  EXPECT_EQ(tab.doc_viewer->view_scene()->sceneRect().size(), QSizeF(page.size()));

  // Three turns of the wheel upwards zoom to 1.25 cubed of the fitted size.
  const double fitted = tab.doc_viewer->transform().m11();
  for (int i = 0; i < 3; ++i) {
    // A delta of 120 is one standard wheel notch. Each notch upward multiplies the scale by 1.25.
    QWheelEvent up(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(tab.doc_viewer->viewport(), &up);
  }
  // 1.25 x 1.25 x 1.25 = 1.953125.
  EXPECT_NEAR(tab.doc_viewer->transform().m11(), fitted * 1.953125, 1e-9);
  QWheelEvent down(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(tab.doc_viewer->viewport(), &down);
  // One notch down divides by 1.25: 1.953125 / 1.25 = 1.5625, which is 1.25 squared.
  EXPECT_NEAR(tab.doc_viewer->transform().m11(), fitted * 1.5625, 1e-9);
}

TEST(WorkbenchUi, PreviewFailuresOnlyEmptyTheViewer) {
  QTemporaryDir dir;
  const QString broken = dir.filePath("broken.pdf");
  // The content starts with a PDF header, so it is handled as a PDF and fails inside the renderer
  // rather than being rejected by type.
  touch(broken, "%PDF-1.4\nthis is not really a pdf");
  const QString bad_png = dir.filePath("bad.png");
  touch(bad_png, "not an image");
  const QString xls = dir.filePath("empty.xls");
  touch(xls, "");
  const QString docx = dir.filePath("letter.docx");
  touch(docx, "PK");
  const QString good = dir.filePath("good.pdf");
  write_two_page_pdf(good);

  // The same view is reused, so each call must clear whatever the previous one drew.
  ZoomableView view;
  LogCapture logs;
  render_document_preview(&view, good);
  ASSERT_TRUE(view.has_picture());
  // A render failure removes the good page drawn before it and logs the error prefix.
  render_document_preview(&view, broken);
  EXPECT_FALSE(view.has_picture());
  EXPECT_TRUE(view.view_scene()->items().isEmpty());
  EXPECT_TRUE(logs.contains("Failed to render document preview: "));

  // A file that does not exist also leaves the scene empty.
  render_document_preview(&view, dir.filePath("vanished.pdf"));
  EXPECT_TRUE(view.view_scene()->items().isEmpty());

  // A picture is drawn again, so the next check proves that the bad PNG cleared it.
  render_document_preview(&view, good);
  // The fresh capture starts empty, so any line logged for the bad PNG would show up.
  LogCapture quiet;
  render_document_preview(&view, bad_png);
  EXPECT_TRUE(view.view_scene()->items().isEmpty());
  // An unreadable image clears the viewer without logging anything, unlike a broken PDF.
  EXPECT_TRUE(quiet.lines().empty());

  // Excel files get a white text notice instead of a picture, even when the file is empty.
  render_document_preview(&view, xls);
  ASSERT_EQ(view.view_scene()->items().size(), 1);
  auto* text = qgraphicsitem_cast<QGraphicsTextItem*>(view.view_scene()->items().first());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->toPlainText(), "Excel files cannot be visually previewed.\nPlease refer to the AI parsed data.");
  EXPECT_EQ(text->defaultTextColor(), QColor(Qt::white));

  // Word files neither render nor show a notice.
  render_document_preview(&view, docx);
  EXPECT_TRUE(view.view_scene()->items().isEmpty());
}

TEST(WorkbenchUi, ItemWithAttachedCandidatesShowsFirstCheckedWithoutDatabase) {
  const QVariantList cands{
      candidate("9401304010", "Swivel seats with variable height adjustment: Of wood", "Free", "", "EPA"),
      candidate("9401310000", "Exactly forty characters long descriptio", "6.5%", "Free (A,MX,S)", "FDA, EPA"),
  };
  // Guards the boundary case: a description of exactly 40 characters is shown without cutting.
  ASSERT_EQ(cands[1].toMap()["description"].toString().size(), 40);
  QVariantList items{
      QVariantMap{{"description", "Office chair"}, {"origin", "China"}, {"candidates", cands}},
      QVariantMap{{"description", "Desk"}, {"origin", "US (DEFAULT)"}},
  };
  PdfDropTab tab;
  // "$12,000.0" is the file total in column 4, and the simulator takes its value from it.
  put_parsed(tab, "chairs.pdf", items, "$12,000.0");
  select_row(tab, 0);

  EXPECT_EQ(tab.item_grid->rowCount(), 2);
  // The first item is shown on its own without being selected in the grid.
  EXPECT_TRUE(tab.item_grid->selectionModel()->selectedRows().isEmpty());
  EXPECT_TRUE(tab.radios[0]->isChecked());
  EXPECT_EQ(tab.radios[0]->text(), "1. 9401.30.40.10 (Swivel seats with variable height adjust...)");
  EXPECT_EQ(tab.radios[1]->text(), "2. 9401.31.00.00 (Exactly forty characters long descriptio)");
  // With only two candidates, the third slot says there are none and stays disabled.
  EXPECT_EQ(tab.radios[2]->text(), "No candidates found");
  EXPECT_FALSE(tab.radios[2]->isEnabled());
  EXPECT_EQ(tab._selected_origin, "China");
  EXPECT_TRUE(tab.txt_summary->toPlainText().startsWith("■ Selected US HTS Code : 9401.30.40.10"));
  EXPECT_TRUE(tab.txt_summary->toPlainText().contains("★ Verification Score    : N/A"));
  EXPECT_TRUE(tab.txt_summary->toPlainText().contains(SECTION_301_CRITICAL));
  // The simulator takes the file total, not the line amount.
  EXPECT_EQ(tab.duty_simulator->lbl_value->text(), "$12,000.00");
  EXPECT_EQ(tab.duty_simulator->lbl_hts->text(), "9401304010");
  // PGA cell: agencies of the shown candidates, sorted, with the row tinted.
  QTableWidgetItem* pga = tab.result_table->item(0, 5);
  // "EPA" and "FDA, EPA" merge into one sorted list without duplicates: "EPA, FDA".
  EXPECT_EQ(pga->text(), "🚨 EPA, FDA");
  EXPECT_EQ(pga->foreground().color(), QColor(255, 0, 0));
  EXPECT_TRUE(pga->font().bold());
  EXPECT_EQ(pga->toolTip(),
            "PGA Clearance Required: EPA, FDA\nSubmit agency-specific documentation to CBP before entry.");
  // A flagged file also has its name cell tinted dark red.
  EXPECT_EQ(tab.result_table->item(0, 0)->background().color(), QColor(60, 20, 20));
  // Nothing was recorded: no database, and the check was programmatic anyway.
  EXPECT_FALSE(tab.invoice_items_map["chairs.pdf"][0].toMap().contains("confirmation_source"));
  // Showing the file's items marks it Completed.
  EXPECT_EQ(cell(tab.result_table, 0, 1), "✅ Completed");

  // The second item has no candidates and there is no database.
  tab.item_grid->selectRow(1);
  EXPECT_EQ(tab.txt_summary->toPlainText(), "Local database connection lost.");
  // The active index still follows the grid, while the origin is reset to empty.
  EXPECT_EQ(tab._active_item_index, 1);
  EXPECT_EQ(tab._selected_origin, "");

  // Clicking the other candidate without a database shows it and records nothing.
  tab.item_grid->selectRow(0);
  // Radio clicks act on the active item, so item 0 is selected again first.
  tab.radios[1]->click();
  EXPECT_TRUE(tab.txt_summary->toPlainText().startsWith("■ Selected US HTS Code : 9401.31.00.00"));
  EXPECT_EQ(tab.duty_simulator->lbl_rate->text(), "6.5%");
  // 6.5% of 12,000 is 780 and 25% is 3,000, which sum to 3,780.
  EXPECT_EQ(tab.duty_simulator->lbl_total->text(), "$3,780.00");  // China: 6.5 % + 25 % of 12,000
  EXPECT_FALSE(tab.invoice_items_map["chairs.pdf"][0].toMap().contains("confirmation_source"));
}

TEST(WorkbenchUi, TotalThatIsNotANumberLeavesTheSimulatorAlone) {
  const QVariantList cands{candidate("7304190000", "Line pipe", "Free", "", "")};
  PdfDropTab tab;
  // "$2,000" parses to 2000, while "-" is not a number.
  put_parsed(tab, "a.pdf", {QVariantMap{{"description", "Pipe"}, {"candidates", cands}}}, "$2,000");
  put_parsed(tab, "b.pdf", {QVariantMap{{"description", "Pipe"}, {"candidates", cands}}}, "-");
  select_row(tab, 0);
  EXPECT_EQ(tab.duty_simulator->lbl_value->text(), "$2,000.00");
  // Selecting a file whose total cannot be parsed keeps the previous value instead of setting it
  // to zero.
  select_row(tab, 1);
  EXPECT_EQ(tab.duty_simulator->lbl_value->text(), "$2,000.00");
  EXPECT_EQ(tab.duty_simulator->invoice_value(), 2000.0);
}

TEST(WorkbenchUi, EntriesWithoutItemsShowTheMessage) {
  PdfDropTab tab;
  tab._add_file_to_table("/x/gone.pdf");
  // An empty item list gets the same message as an entry still in progress.
  tab.invoice_items_map["gone.pdf"] = {};
  select_row(tab, 0);
  EXPECT_EQ(tab.txt_summary->toPlainText(), "No data available or parsing in progress.");
  // A grid index outside the list changes nothing.
  tab._refresh_detail(7);
  EXPECT_EQ(tab.txt_summary->toPlainText(), "No data available or parsing in progress.");
}

TEST(WorkbenchUi, DutySimulatorPanel) {
  DutySimulatorPanel panel;
  DialogAnswerer answers;
  // With no injected data, export stops at a message box.
  panel.export_pdf();
  ASSERT_EQ(answers.titles(), QStringList{"No Data"});
  EXPECT_EQ(answers.boxes.back().text, "No invoice data to export.");

  // With eligibility true the 25.0% surcharge is waived. The total is then 6.5% of 10,000 = 650,
  // and the waived 25% of 10,000 = 2,500 is reported as savings.
  panel.inject_data("9401304010", 10000, "6.5%", "Free (A,MX,S)", true, 25.0);
  EXPECT_EQ(panel.lbl_exclusion->text(), "✅ Section 301 Exclusion ACTIVE — 25.0% Waived");
  EXPECT_EQ(panel.lbl_total->text(), "$650.00");
  EXPECT_EQ(panel.lbl_savings->text(), "$2,500.00");
  EXPECT_TRUE(panel.lbl_preference->isHidden());

  // Index 1 is Mexico. Its USMCA preference brings the total to $0.00 and reveals the warning that
  // origin still has to be proven.
  panel.combo_origin->setCurrentIndex(1);  // Mexico
  EXPECT_EQ(panel.lbl_total->text(), "$0.00");
  EXPECT_EQ(panel.rate_source(), "USMCA preference");
  EXPECT_FALSE(panel.lbl_preference->isHidden());
  EXPECT_EQ(panel.lbl_preference->text(),
            "⚠ USMCA preference applied assumes the goods qualify as originating. A formal origin "
            "determination/certification is required.");

  // A per-kilogram part cannot be computed from a value alone, so total, savings and rate source
  // all read N/A and the exclusion is marked not eligible.
  panel.inject_data("7304190000", 10000, "30.5¢/kg + 8.5%", "", false, 0.0);
  EXPECT_EQ(panel.lbl_exclusion->text(), "❌ Section 301 Exclusion: Not Eligible");
  EXPECT_EQ(panel.lbl_total->text(), "N/A");
  EXPECT_EQ(panel.lbl_savings->text(), "N/A");
  EXPECT_EQ(panel.rate_source(), "N/A — unit or indeterminate rate");
  EXPECT_TRUE(panel.lbl_preference->isHidden());

  QTemporaryDir dir;
  const QString path = dir.filePath("duty.pdf");
  QString error;
  // The panel still holds the N/A figures from the unit-rate code, and the report shows them in a
  // red cell.
  ASSERT_TRUE(panel.write_report_pdf(path, &error)) << error.toStdString();
  const std::string bytes = read_file_bytes(path.toStdString());
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-");
  // The report is written to a ".tmp" file first, and that file must not remain after success.
  EXPECT_FALSE(QFile::exists(path + ".tmp"));
  // The timestamp is passed in, so the date line in the HTML can be checked exactly.
  const QString html = panel.report_html("2026-01-02 03:04:05");
  EXPECT_TRUE(html.contains("<td class=\"red\">N/A</td>"));
  EXPECT_TRUE(html.contains("<b>Date:</b> 2026-01-02 03:04:05"));

  // The button path: the save dialog gets a path, the report is written and announced.
  panel.inject_data("9401304010", 10000, "6.5%", "", false, 0.0);
  const QString chosen = dir.filePath("Duty_Report_test.pdf");
  // The save dialog will return this path, and the success box shows only its file name.
  answers.set_file(chosen);
  panel.export_pdf();
  EXPECT_EQ(answers.boxes.back().title, "Success");
  EXPECT_EQ(answers.boxes.back().text, "Report saved: Duty_Report_test.pdf");
  EXPECT_TRUE(QFile::exists(chosen));
  // An unwritable path is reported and nothing changes.
  const QString before = panel.lbl_total->text();
  // The parent folders do not exist and are not created, so writing fails with an error text.
  EXPECT_FALSE(panel.write_report_pdf(dir.filePath("missing/dir/x.pdf"), &error));
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(panel.lbl_total->text(), before);
}

// A small queue exported byte for byte: BOM, CRLF, quoting, 19 columns.
TEST(WorkbenchUi, CargoWiseFileBytes) {
  PdfDropTab tab;
  // The comma and quotes in the description force quoting, with the inner quotes doubled. The
  // origin contains a comma, so it is quoted too.
  put_parsed(tab, "chairs.pdf",
             {QVariantMap{{"description", "Chair, swivel \"deluxe\""},
                          {"origin", "Ningbo, CN"},
                          {"qty", 10},
                          {"amount", 4500.0},
                          {"currency", "USD"},
                          {"confirmed_hts", "9401.30.40.10"},
                          {"confirmation_source", "BROKER_MANUAL"},
                          {"verify_score", 72},
                          {"exclusion_eligible", true},
                          {"predicted_subheadings", QStringList{"940130"}}},
              QVariantMap{{"description", "Desk"},
                          {"predicted_subheadings", QStringList{"9403.30"}},
                          {"confirmation_source", "AI_AUTO"},
                          {"confirmed_hts", "9403300000"},
                          {"verify_score", 0},
                          {"amount", QVariant::fromValue(nullptr)}},
              QVariantMap{{"predicted_subheadings", QStringList{"9403.60"}}}},
             "$12,000.5");
  // Pending and review-required files contribute no rows, so only the three chairs items are
  // exported.
  put_parsed(tab, "pending.pdf", {}, "-", STATUS_PENDING);
  // Swaps the empty list for the pending marker the queue itself uses.
  tab.invoice_items_map["pending.pdf"] = pending_entry("/nowhere/pending.pdf");
  put_parsed(tab, "review.pdf", {QVariantMap{{"description", "Bolt"}}}, "$5", STATUS_REVIEW_REQUIRED);

  const QByteArray bytes = cargowise_csv_bytes(build_export_rows(tab));
  // Quantity defaults to 1 when missing. The Desk's explicit null amount leaves Total_Value empty,
  // while the third item, which has no amount key, gets the file total 12000.5. That item's code
  // comes from subheading "9403.60" with the dot removed, and its missing description becomes
  // "Item from chairs.pdf". A verify score of 0 leaves the confidence empty, and only the eligible
  // first item gets Yes with an exclusion code.
  const QByteArray expected =
      "\xEF\xBB\xBF"
      "Original_File_Name,Invoice_Number,Invoice_Date,Vendor_Name,HTS_Code_10,Product_Description,Country_of_Origin,"
      "Quantity_UOM,Total_Value,Currency,Importer,Port,Entry_Type,Sec301_Exclusion_Eligible,Sec301_Exclusion_Code,"
      "AI_Confidence_Pct,PGA_Flags,HTS_Source,Confirmed_At\r\n"
      "chairs.pdf,INV-cha,,\"Vendor, Inc.\",9401304010,\"Chair, swivel \"\"deluxe\"\"\",\"Ningbo, CN\",10,4500.0,USD,"
      ",,01,Yes,9903.88.69,72,N/A,Broker Manual,\r\n"
      "chairs.pdf,INV-cha,,\"Vendor, Inc.\",9403300000,Desk,,1,,USD,,,01,No,,,N/A,AI Auto-Confirm (Unreviewed),\r\n"
      "chairs.pdf,INV-cha,,\"Vendor, Inc.\",940360,Item from chairs.pdf,,1,12000.5,USD,,,01,No,,,N/A,Unconfirmed,"
      "\r\n";
  EXPECT_EQ(bytes, expected);

  // Through the button: the save dialog, the file on disk, the report.
  QTemporaryDir dir;
  DialogAnswerer answers;
  const QString path = dir.filePath("out.csv");
  answers.set_file(path);
  // The file written on disk must match the bytes built above, and the message counts exported
  // item rows, not files.
  tab._export_to_cargowise();
  ASSERT_EQ(answers.titles(), QStringList{"Export Success"});
  EXPECT_EQ(answers.boxes.back().text,
            "3 item(s) exported.\n\nFile: out.csv\n\nImport into CargoWise > Customs > File Import.\nMap columns "
            "once, then reuse the profile.");
  EXPECT_EQ(QByteArray::fromStdString(read_file_bytes(path.toStdString())), expected);
}

TEST(WorkbenchUi, CargoWiseRefusals) {
  PdfDropTab tab;
  DialogAnswerer answers;
  // An empty table fails first. A table holding only a pending row then has nothing confirmed to
  // export.
  tab._export_to_cargowise();
  tab._add_file_to_table("/x/a.pdf");
  tab._export_to_cargowise();
  ASSERT_EQ(answers.titles(), (QStringList{"Export Failed", "Nothing to Export"}));
  EXPECT_EQ(answers.boxes[0].text, "No parsed data in the table.");
  EXPECT_EQ(answers.boxes[1].text,
            "No confirmed items found.\n\nSelect an HTS code for each invoice (use the radio buttons in the bottom "
            "panel), then retry the export.");
  // Both refusals happen before any save dialog opens.
  EXPECT_EQ(answers.file_dialogs, 0);
}

TEST(WorkbenchUi, FeedbackReportAndMailLink) {
  // The message is trimmed, and with an empty trace no Error Log section is added.
  EXPECT_EQ(build_feedback_report("  it broke  ", "ABCDEF0123456789", "1.0.0", ""),
            "[Tarvexa] Feedback Report\n\n--- User Message ---\nit broke\n\n--- System ---\nHWID: "
            "ABCDEF0123456789\nVersion: 1.0.0\n");
  EXPECT_TRUE(build_feedback_report("m", "h", "v", "trace").endsWith("Version: v\n\n--- Error Log ---\ntrace\n"));
  // Spaces become %20, é becomes its UTF-8 bytes, and & and ? are escaped so they cannot split the
  // query, while "/" stays as it is.
  EXPECT_EQ(build_mailto_link("help@x.example", "a b/é&?"),
            "mailto:help@x.example?subject=%5BTarvexa%5D%20Error%20Report&body=a%20b/%C3%A9%26%3F");
  const QString r500(500, 'r');
  // 500 characters pass unchanged, while 501 are cut to 500 plus "...".
  EXPECT_EQ(telegram_text(r500), r500);
  EXPECT_EQ(telegram_text(r500 + "s"), r500 + "...");
}

TEST(WorkbenchUi, FeedbackTelegramNotice) {
  TestHttpServer server;
  std::mutex m;
  std::vector<std::string> bodies, paths;
  // Every request is recorded under the mutex, because the server handler runs on its own thread.
  server.server().Post(R"(/bot.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    bodies.push_back(req.body);
    paths.push_back(req.path);
    res.set_content(R"({"ok": true, "result": {}})", "application/json");
  });
  const std::string base = server.start();

  TempProfile profile;
  // The chat id is stored in the settings as a number but is checked below to arrive as a string.
  // The token comes from the environment.
  profile.write_settings(R"({"feedback_email": "help@x.example", "telegram_chat_id": 424242})");
  qputenv("TELEGRAM_BOT_TOKEN", "tok123");
  // With the environment chat id unset, the settings value is the one used.
  qunsetenv("TELEGRAM_CHAT_ID");
  PdfDropTab parent;
  FeedbackDialog dialog(&parent, "HW", "1.0.0");
  // Points the notice at the local server instead of the real Telegram API.
  dialog.telegram_api_base = QString::fromStdString(base);
  EXPECT_EQ(dialog.windowTitle(), "Report an Issue / Feature Request");
  EXPECT_EQ(dialog.support_email(), "help@x.example");

  DialogAnswerer answers;
  dialog.text_edit->setPlainText("   ");
  // Blank text is refused and the dialog is not accepted; Rejected is QDialog's initial result.
  dialog.submit();
  ASSERT_EQ(answers.titles(), QStringList{"Warning"});
  EXPECT_EQ(answers.boxes.back().text, "Please enter your feedback before submitting.");
  EXPECT_EQ(dialog.result(), QDialog::Rejected);

  // 600 characters, so the Telegram text is cut to 500 plus "...", which is 503.
  dialog.text_edit->setPlainText(QString(600, 'z'));
  dialog.submit();
  EXPECT_EQ(answers.boxes.back().title, "Report Ready");
  EXPECT_EQ(answers.boxes.back().text,
            "Copied to clipboard and email client opened.\n\nSend to: help@x.example\n\nTelegram notification sent.");
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(QApplication::clipboard()->text().startsWith("[Tarvexa] Feedback Report"));
  QElapsedTimer t;
  t.start();
  // The send runs on another thread, so this polls for up to 5 seconds while keeping the event
  // loop running.
  while (t.elapsed() < 5000) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (!bodies.empty()) break;
    }
    QTest::qWait(10);
  }
  // Then waits for the thread to finish, so it cannot outlive the dialog or the server.
  if (dialog.last_notice) dialog.last_notice->wait(15000);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(paths[0], "/bottok123/sendMessage");
  const auto body = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(body["chat_id"], "424242");
  EXPECT_EQ(body["parse_mode"], "HTML");
  EXPECT_EQ(QString::fromStdString(body["text"].get<std::string>()).size(), 503);
  EXPECT_TRUE(QString::fromStdString(body["text"].get<std::string>()).endsWith("..."));
  // Clears the token so later tests see no Telegram configuration.
  qunsetenv("TELEGRAM_BOT_TOKEN");
}

TEST(WorkbenchUi, FeedbackWithoutTelegramMakesNoRequest) {
  TempProfile profile;
  profile.write_settings(R"({"feedback_email": "help@x.example"})");
  qunsetenv("TELEGRAM_BOT_TOKEN");
  qunsetenv("TELEGRAM_CHAT_ID");
  FeedbackDialog dialog(nullptr, "HW", "1.0.0");
  dialog.telegram_api_base = "http://127.0.0.1:9";  // nothing listens there
  DialogAnswerer answers;
  dialog.text_edit->setPlainText("hello");
  dialog.submit();
  ASSERT_EQ(answers.titles(), QStringList{"Report Ready"});
  // Without a token no notice thread is created, and the box says so.
  EXPECT_TRUE(answers.boxes.back().text.endsWith("Telegram not configured — add TELEGRAM_BOT_TOKEN to .env"));
  EXPECT_TRUE(dialog.last_notice.isNull());
}

TEST(WorkbenchUi, TelegramFailuresAreOnlyLogged) {
  TestHttpServer server;
  // The service answers with ok false, which counts as a failure even though the HTTP request
  // succeeds.
  server.server().Post(R"(/bot.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok": false})", "application/json");
  });
  const std::string base = server.start();
  LogCapture logs;
  // Runs the thread directly, with base URL, token, chat id and text given as arguments.
  TelegramNoticeThread notice(QString::fromStdString(base), "t", "c", "x");
  notice.start();
  ASSERT_TRUE(notice.wait(15000));
  EXPECT_FALSE(notice.succeeded());
  EXPECT_TRUE(logs.contains("[WARNING] gui.feedback: Telegram send failed: "));
  QString error;
  // The synchronous call against a port with no listener fails and fills in the error.
  EXPECT_FALSE(send_telegram_message("http://127.0.0.1:9", "t", "c", "x", &error));
  EXPECT_FALSE(error.isEmpty());
}

TEST(WorkbenchUi, CargoWiseWriteFailureIsShown) {
  PdfDropTab tab;
  put_parsed(tab, "a.pdf", {QVariantMap{{"description", "Pipe"}}}, "$10");
  QTemporaryDir dir;
  // A regular file stands where the folder is expected, so writing the CSV fails.
  touch(dir.filePath("plain_file"));
  DialogAnswerer answers;
  answers.set_file(dir.filePath("plain_file/out.csv"));  // a file stands where the folder should be
  LogCapture logs;
  tab._export_to_cargowise();
  ASSERT_EQ(answers.titles(), QStringList{"Export Failed"});
  EXPECT_EQ(answers.boxes.back().icon, QMessageBox::Critical);
  EXPECT_FALSE(answers.boxes.back().text.isEmpty());
  EXPECT_TRUE(logs.contains("CargoWise CSV export failed: "));
}

TEST(WorkbenchUi, ConsultingReportEnd) {
  PdfDropTab tab;
  DialogAnswerer answers;
  LogCapture logs;
  // 1,234,567.4 shows as $1,234,567 and 2,500.6 as $2,501: values are rounded to whole dollars
  // with thousands separators. Only the file name of the path is shown.
  tab._on_pdf_finished(true, "/reports/Consulting_20260101_120000.pdf", 7, 1234567.4, 2500.6, 3);
  ASSERT_EQ(answers.titles(), QStringList{"Report Generated"});
  EXPECT_EQ(answers.boxes[0].text,
            "Master Consulting Report saved:\nConsulting_20260101_120000.pdf\n\nItems: 7 | Value: $1,234,567\nSec 301 "
            "Savings: $2,501 | PGA Flags: 3");
  EXPECT_EQ(answers.boxes[0].parent, &tab);
  // On failure the second argument is the error text rather than a path.
  tab._on_pdf_finished(false, "disk full", 0, 0, 0, 0);
  EXPECT_EQ(answers.boxes.back().title, "Error");
  EXPECT_EQ(answers.boxes.back().icon, QMessageBox::Critical);
  EXPECT_EQ(answers.boxes.back().text, "PDF generation failed: disk full");
}

TEST(WorkbenchUi, ErrorReportButtonOpensTheFeedbackDialogOnTheTab) {
  TempProfile profile;
  PdfDropTab tab;
  QString title, hwid_seen;
  QWidget* parent = nullptr;
  // The dialog runs modally and click() does not return until it closes. A timer therefore polls
  // every 10 ms for the modal widget, records its title and parent, and rejects it.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<FeedbackDialog*>(QApplication::activeModalWidget())) {
      title = dialog->windowTitle();
      parent = dialog->parentWidget();
      dialog->reject();
    }
  });
  poll.start(10);
  tab.btn_report_error->click();
  EXPECT_EQ(title, "Report an Issue / Feature Request");
  EXPECT_EQ(parent, &tab);
}
