// The invoice workbench on a real encrypted database: selection, broker confirmation, bulk
// auto-confirmation, reset, the re-parse refusal and the exports that read the database.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

#include "audit_status.h"
#include "cargowise_export.h"
#include "db_manager.h"
#include "demo_data.h"
#include "dialog_answerer.h"
#include "document_queue.h"
#include "hts_import.h"
#include "install_key.h"
#include "spreadsheet.h"
#include "tab_pdf_drop.h"
#include "test_support.h"
#include "workbench_db.h"

using json = nlohmann::json;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// An empty string for a cell with no item, so a missing cell fails the comparison instead of
// dereferencing null.
QString cell(QTableWidget* t, int row, int col) { return t->item(row, col) ? t->item(row, col)->text() : QString(); }

// The extraction's line items of a three-line chair invoice from China.
json chair_invoice() {
  // Each line has quantity 10 and unit_price amount/10 (4000 gives 400), predicts heading 9401
  // with keyword swivel, and carries the extraction's own exclusion guess with confidence 70.
  auto line = [](const char* desc, double amount) {
    return json{{"description", desc},
                {"qty", 10},
                {"unit_price", amount / 10},
                {"amount", amount},
                {"origin", "Ningbo, China"},
                {"predicted_subheadings", {"9401"}},
                {"search_keywords", {"swivel"}},
                {"exclusion_eligible", true},
                {"exclusion_confidence", 70},
                {"exclusion_reasoning", "Looks like an excluded swivel chair"},
                {"exclusion_estimated_savings_pct", 25.0}};
  };
  // The three amounts 4000 + 5000 + 3000 add up to the 12000 total.
  return json{{"invoice_number", "INV-301"},
              {"vendor", "Ningbo Seating Co."},
              {"total_amount", 12000.0},
              {"currency", "USD"},
              {"invoice_date", "2026-03-01"},
              {"items",
               {line("Mesh swivel office chair", 4000), line("Upholstered swivel chair", 5000),
                line("Wooden swivel stool", 3000)}}};
}

class WorkbenchFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the install first, so the new DatabaseManager opens under a fresh key.
    reset_install();
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
    // The three 9401 codes are the candidates for heading 9401; the 7304 code never matches. The
    // last field of each row is what the tests later read as PGA flags (CPSC, EPA,FDA).
    replace_hts_catalog(db->connection(),
                        {
                            {"9401304010", "Swivel seats with variable height adjustment: Of wood", "Free", "", ""},
                            {"9401310010", "Upholstered swivel seats with wooden frame", "Free", "", "CPSC"},
                            {"9401390000", "Other swivel seats", "6.5%", "Free (A,AU,MX,S,SG)", "EPA,FDA"},
                            {"7304190000", "Line pipe of iron or steel", "Free", "", ""},
                        });
    // An active exclusion for the second candidate only.
    db->load_exclusions_from_json(json::array({{{"hts_code", "9401.31.00.10"},
                                                {"hts_code_normalized", "9401310010"},
                                                {"ch99_heading", "9903.88.69"},
                                                {"description", "Upholstered swivel seats of a kind used in offices"},
                                                {"status", "active"},
                                                {"expires_at", "2099-05-31"}}}));
    // Created after the database because set_db hands it the raw pointer.
    tab = std::make_unique<PdfDropTab>();
    tab->set_db(db.get());
  }
  void TearDown() override {
    // The tab goes first since it holds db.get(); then the database closes, then the install is
    // reset.
    tab.reset();
    db.reset();
    reset_install();
  }

  // What the main window does with a successful extraction result.
  QList<qint64> deliver(const QString& name, const json& record) {
    // Adds the file's row, saves the record, stamps each item with the id of its position and
    // fills the row's status, invoice, vendor, total and flag cells.
    tab->_add_file_to_table(dir.filePath(name));
    // The new row is the last one.
    const int row = tab->result_table->rowCount() - 1;
    QVariantList items = record_to_variant(record["items"]).toList();
    QList<qint64> ids;
    // save_parsed_data gives the ids in item order; the loop below stops at the shorter of the two
    // lists, so items past the last id get no _item_id.
    for (int64_t id : db->save_parsed_data(name.toStdString(), record))
      ids << id;
    tab->_item_ids_map[name] = ids;
    for (int i = 0; i < items.size() && i < ids.size(); ++i) {
      QVariantMap m = items[i].toMap();
      m["_item_id"] = ids[i];
      items[i] = m;
    }
    tab->invoice_items_map[name] = items;
    set_status_cell(tab->result_table, row, STATUS_PARSED);
    tab->result_table->item(row, 2)->setText(QString::fromStdString(record.value("invoice_number", "-")));
    tab->result_table->item(row, 3)->setText(QString::fromStdString(record.value("vendor", "-")));
    // The total text is fixed to the chair invoice's formatted 12000, not computed from the
    // record.
    tab->result_table->item(row, 4)->setText("$12,000.0");
    tab->result_table->item(row, 5)->setText("Scanning...");
    return ids;
  }

  void select_row(int row) {
    // Clearing first makes selectRow a real change even when the same row is chosen again, so the
    // tab rebuilds its view, as the re-display check relies on.
    tab->result_table->clearSelection();
    tab->result_table->selectRow(row);
  }

  // One audit-trail column of an item row (NULL reads as "<null>").
  std::string column(qint64 id, const std::string& name) {
    // The column name goes into the SQL text as given; only names fixed in the tests are passed.
    auto st = db->connection().prepare_once("SELECT " + name + " FROM parsed_items WHERE id = ?");
    st->bind(1, static_cast<int64_t>(id));
    // "<no row>" keeps a missing id apart from a NULL column.
    if (!st->step()) return "<no row>";
    return st->is_null(0) ? "<null>" : st->get_text(0);
  }

  // Returns a copy; an edited item must be written back into invoice_items_map, as done with first
  // below.
  QVariantMap item(const QString& name, int i) { return tab->invoice_items_map[name][i].toMap(); }

  // Declared first, so the profile is destroyed after the folder, database and tab.
  TempProfile profile;
  QTemporaryDir dir;
  std::unique_ptr<DatabaseManager> db;
  std::unique_ptr<PdfDropTab> tab;
};

}  // namespace

TEST_F(WorkbenchFlow, SelectingAFileShowsItemZeroWithNothingRecorded) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  ASSERT_EQ(ids.size(), 3);
  select_row(0);

  EXPECT_EQ(tab->item_grid->rowCount(), 3);
  EXPECT_TRUE(tab->item_grid->selectionModel()->selectedRows().isEmpty());
  // With nothing confirmed, the grid shows the predicted heading.
  EXPECT_EQ(cell(tab->item_grid, 0, 1), "9401 (predicted)");
  EXPECT_EQ(cell(tab->item_grid, 0, 2), "Unconfirmed");
  // The three 9401 codes; the 7304 code is not a candidate.
  ASSERT_EQ(tab->current_candidates.size(), 3);
  // Descriptions are cut to 40 characters plus "...": "Swivel seats with variable height adjust"
  // is exactly 40.
  EXPECT_EQ(tab->radios[0]->text(), "1. 9401.30.40.10 (Swivel seats with variable height adjust...)");
  EXPECT_EQ(tab->radios[1]->text(), "2. 9401.31.00.10 (Upholstered swivel seats with wooden fra...)");
  // The top candidate is checked on display without recording anything.
  EXPECT_TRUE(tab->radios[0]->isChecked());
  const QString summary = tab->txt_summary->toPlainText();
  EXPECT_TRUE(summary.startsWith("■ Selected US HTS Code : 9401.30.40.10")) << summary.toStdString();
  EXPECT_TRUE(summary.contains("3. Section 301 (China) : ⚠️ [CRITICAL]"));
  EXPECT_TRUE(summary.contains("/100 (semantic + subheading + CROSS)"));
  // The flags of the candidates are merged into one list: CPSC from one code, EPA and FDA from
  // another.
  EXPECT_EQ(cell(tab->result_table, 0, 5), "🚨 CPSC, EPA, FDA");
  // The simulator shows the invoice total 12000 with two decimals.
  EXPECT_EQ(tab->duty_simulator->lbl_value->text(), "$12,000.00");

  for (qint64 id : ids)
    EXPECT_EQ(column(id, "confirmation_source"), "<null>");
  EXPECT_EQ(cell(tab->result_table, 0, 1), "✅ Completed");
  EXPECT_FALSE(item("chairs.pdf", 0).contains("confirmation_source"));

  // Clicking the button that is already checked records nothing either.
  tab->radios[0]->click();
  EXPECT_EQ(column(ids[0], "confirmation_source"), "<null>");

  tab->item_grid->selectRow(2);
  // Selecting a grid row moves the active item and its origin.
  EXPECT_EQ(tab->_active_item_index, 2);
  EXPECT_EQ(tab->_selected_origin, "Ningbo, China");
}

TEST_F(WorkbenchFlow, BrokerClicksWriteTheAuditTrailAndBadgeTheFile) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  select_row(0);
  // The second candidate is 9401310010, the code with the active exclusion.
  tab->radios[1]->click();

  EXPECT_EQ(column(ids[0], "confirmed_hs_code"), "9401310010");
  EXPECT_EQ(column(ids[0], "confirmation_source"), "BROKER_MANUAL");
  // All three candidates in rank order, comma separated.
  EXPECT_EQ(column(ids[0], "ai_candidates"), "9401304010, 9401310010, 9401390000");
  EXPECT_EQ(column(ids[0], "confirmed_duty"), "Free");
  EXPECT_NE(column(ids[0], "verify_score"), "<null>");
  // The confidence stored equals the verify score.
  EXPECT_EQ(column(ids[0], "ai_confidence"), column(ids[0], "verify_score"));
  const json evidence = json::parse(column(ids[0], "verify_evidence"));
  EXPECT_TRUE(evidence.contains("semantic") && evidence.contains("cross") && evidence.contains("rulings"));
  // The lookup found the active exclusion; the extraction's own assessment is kept beside it.
  EXPECT_EQ(column(ids[0], "exclusion_eligible"), "1");
  EXPECT_EQ(column(ids[0], "exclusion_confidence"), "70");
  EXPECT_EQ(column(ids[0], "exclusion_reasoning"), "Looks like an excluded swivel chair");
  EXPECT_EQ(column(ids[1], "confirmation_source"), "<null>");

  QTableWidgetItem* status = tab->result_table->item(0, 1);
  // One of three lines confirmed gives the partial badge with its counts.
  EXPECT_EQ(status->text(), "⚠️ Completed (Partial — 1 of 3 verified)");
  EXPECT_EQ(status->foreground().color(), QColor("#ff8c00"));
  EXPECT_EQ(status->toolTip(), BROKER_VERIFIED_TOOLTIP);
  const QVariantMap marked = item("chairs.pdf", 0);
  EXPECT_EQ(marked.value("confirmed_hts").toString(), "9401310010");
  EXPECT_EQ(marked.value("confirmation_source").toString(), "BROKER_MANUAL");
  EXPECT_EQ(marked.value("verify_score").toString(), QString::fromStdString(column(ids[0], "verify_score")));
  EXPECT_TRUE(tab->txt_summary->toPlainText().contains("★ Exclusion: ACTIVE (Chapter 99: 9903.88.69)"));
  EXPECT_EQ(tab->duty_simulator->lbl_exclusion->text(), "✅ Section 301 Exclusion ACTIVE — 25.0% Waived");
  // One confirmation hands one example to the learning store.
  EXPECT_EQ(*db->connection().query_int("SELECT COUNT(*) FROM confirmed_examples"), 1);
  // The item grid row of the line reads as broker-verified at once; the other lines are unchanged.
  const QStringList headers = item_grid_headers();
  const int status_col = headers.indexOf("Status");
  ASSERT_GE(status_col, 0);
  EXPECT_EQ(tab->item_grid->item(0, status_col)->text(), STATUS_BROKER);
  EXPECT_EQ(tab->item_grid->item(1, status_col)->text(), STATUS_UNCONFIRMED);

  // A code without an exclusion writes 0 over the extraction's guess.
  tab->item_grid->selectRow(1);
  // The third candidate, 9401390000, has no exclusion, so eligibility becomes 0 while the
  // extraction's confidence of 70 stays.
  tab->radios[2]->click();
  EXPECT_EQ(column(ids[1], "confirmed_hs_code"), "9401390000");
  EXPECT_EQ(column(ids[1], "exclusion_eligible"), "0");
  EXPECT_EQ(column(ids[1], "exclusion_confidence"), "70");
  EXPECT_EQ(cell(tab->result_table, 0, 1), "⚠️ Completed (Partial — 2 of 3 verified)");

  tab->item_grid->selectRow(2);
  // The third line confirmed makes 3 of 3 verified and the badge turns green.
  tab->radios[1]->click();
  status = tab->result_table->item(0, 1);
  EXPECT_EQ(status->text(), "✅ Completed (Broker Verified)");
  EXPECT_EQ(status->foreground().color(), QColor("#4caf50"));

  // Showing the file again checks each item's confirmed code, and records nothing new.
  const std::string stamp = column(ids[0], "confirmed_at");
  select_row(0);
  EXPECT_TRUE(tab->radios[1]->isChecked());
  EXPECT_EQ(cell(tab->item_grid, 0, 2), "Broker Verified");
  EXPECT_EQ(cell(tab->item_grid, 0, 3), "Broker Manual");
  EXPECT_EQ(column(ids[0], "confirmed_at"), stamp);
  // Three examples, one per broker click; showing the file again added none.
  EXPECT_EQ(*db->connection().query_int("SELECT COUNT(*) FROM confirmed_examples"), 3);

  // The CargoWise rows read the invoice date and the PGA flags from the database.
  const QList<QStringList> rows = build_export_rows(*tab);
  // One export row per item; column 2 is the invoice date, 4 the code, 16 the PGA flags, 17 the
  // source label.
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[1][2], "2026-03-01");
  EXPECT_EQ(rows[1][4], "9401390000");
  EXPECT_EQ(rows[1][16], "EPA,FDA");
  EXPECT_EQ(rows[0][16], "CPSC");
  EXPECT_EQ(rows[0][17], "Broker Manual");
}

TEST_F(WorkbenchFlow, FailingWriteChangesNothingRecorded) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  select_row(0);
  // A temporary trigger aborts every update of parsed_items, so the confirmation's audit write
  // fails.
  db->connection().exec(
      "CREATE TEMP TRIGGER refuse_audit BEFORE UPDATE ON parsed_items BEGIN SELECT RAISE(ABORT, 'disk says no'); "
      "END;");
  LogCapture logs;
  tab->radios[1]->click();
  EXPECT_TRUE(logs.contains("[chairs.pdf] Audit trail write returned False — item_id=" + std::to_string(ids[0]) +
                            " confirmation NOT recorded."));
  EXPECT_EQ(column(ids[0], "confirmation_source"), "<null>");
  EXPECT_FALSE(item("chairs.pdf", 0).contains("confirmation_source"));
  EXPECT_FALSE(item("chairs.pdf", 0).contains("confirmed_hts"));
  EXPECT_EQ(cell(tab->result_table, 0, 1), "✅ Completed");
  // A failed write also records no learning example.
  EXPECT_EQ(*db->connection().query_int("SELECT COUNT(*) FROM confirmed_examples"), 0);
  // The summary and the simulator already show the chosen candidate.
  EXPECT_TRUE(tab->txt_summary->toPlainText().startsWith("■ Selected US HTS Code : 9401.31.00.10"));
  EXPECT_EQ(tab->duty_simulator->lbl_hts->text(), "9401310010");
}

TEST_F(WorkbenchFlow, ItemIdOnTheItemWinsAndAMissingIdIsReported) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  QVariantMap first = item("chairs.pdf", 0);
  first["_item_id"] = ids[2];  // the id list still says ids[0] for position 0
  tab->invoice_items_map["chairs.pdf"][0] = first;
  select_row(0);
  // The write goes to ids[2] because the id on the item is used before the id list.
  tab->radios[2]->click();
  EXPECT_EQ(column(ids[2], "confirmed_hs_code"), "9401390000");
  EXPECT_EQ(column(ids[0], "confirmation_source"), "<null>");

  // A refused save leaves no ids: the click writes nothing and asks for manual verification.
  const json other = chair_invoice();
  tab->_add_file_to_table(dir.filePath("noids.pdf"));
  QVariantList items = record_to_variant(other["items"]).toList();
  tab->invoice_items_map["noids.pdf"] = items;
  // An empty id list, as a refused save leaves it.
  tab->_item_ids_map["noids.pdf"] = {};
  // Row 1 is the file just added.
  set_status_cell(tab->result_table, 1, STATUS_PARSED);
  select_row(1);
  LogCapture logs;
  tab->radios[1]->click();
  QTableWidgetItem* status = tab->result_table->item(1, 1);
  EXPECT_EQ(status->text(), "⚠️ Manual Verification Required");
  EXPECT_EQ(status->foreground().color(), QColor("#ff8c00"));
  EXPECT_EQ(status->toolTip(), MANUAL_REVIEW_TOOLTIP);
  EXPECT_TRUE(
      logs.contains("[noids.pdf] Confirmation ignored — no item_id mapping (item_ids=0, active_index=0, "
                    "item_data=set)."));
  // Only the ids[2] confirmation from the first half exists.
  EXPECT_EQ(*db->connection().query_int("SELECT COUNT(*) FROM parsed_items WHERE confirmation_source IS NOT NULL"), 1);
}

TEST_F(WorkbenchFlow, BulkAutoConfirmationSkipsBrokerRows) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  json review = chair_invoice();
  // Empty subheadings for every line of the second file.
  for (auto& line : review["items"])
    line["predicted_subheadings"] = json::array();
  const QList<qint64> review_ids = deliver("review.pdf", review);
  // Marks the second file's row Review Required, which bulk apply passes over.
  set_status_cell(tab->result_table, 1, STATUS_REVIEW_REQUIRED, COLOR_WARNING, REVIEW_NO_SUBHEADINGS_TOOLTIP);
  select_row(0);
  tab->radios[1]->click();  // broker confirms item 0
  ASSERT_EQ(column(ids[0], "confirmation_source"), "BROKER_MANUAL");

  // Answers Yes to the question and dismisses the summary box.
  DialogAnswerer answers(QMessageBox::Yes);
  tab->_execute_bulk_apply();
  ASSERT_EQ(answers.titles(), (QStringList{"AI Auto-Confirm", "Auto-Confirm Complete"}));
  // One file: the Review Required file is not counted.
  EXPECT_EQ(answers.boxes[0].text, "Auto-confirm 1 file(s) with AI Top-1 HTS recommendations?");
  EXPECT_TRUE(answers.boxes[1].text.startsWith("1 file(s) auto-confirmed with AI Top-1 HTS codes — UNREVIEWED.\n\n"));
  EXPECT_TRUE(answers.boxes[1].text.endsWith(
      "They remain exportable but are labeled \"AI Auto-Confirm (Unreviewed)\" in the CSV."));

  EXPECT_EQ(column(ids[0], "confirmation_source"), "BROKER_MANUAL");
  EXPECT_EQ(column(ids[0], "confirmed_hs_code"), "9401310010");
  // Unconfirmed lines get the top candidate 9401304010, and eligibility 0 since that code has no
  // active exclusion.
  for (int i : {1, 2}) {
    EXPECT_EQ(column(ids[i], "confirmation_source"), "AI_AUTO");
    EXPECT_EQ(column(ids[i], "confirmed_hs_code"), "9401304010");
    EXPECT_EQ(column(ids[i], "exclusion_eligible"), "0");
    EXPECT_EQ(item("chairs.pdf", i).value("confirmation_source").toString(), "AI_AUTO");
  }
  for (qint64 id : review_ids)
    EXPECT_EQ(column(id, "confirmation_source"), "<null>");
  QTableWidgetItem* status = tab->result_table->item(0, 1);
  EXPECT_EQ(status->text(), "⚠️ AI Auto-Confirmed (Unreviewed)");
  EXPECT_EQ(status->foreground().color(), QColor("#ff8c00"));
  EXPECT_EQ(status->toolTip(), AI_AUTO_TOOLTIP);
  EXPECT_EQ(cell(tab->result_table, 1, 1), "⚠️ Review Required");
  // Auto-confirmations hand nothing to the learning engine and do not count as verified.
  EXPECT_EQ(*db->connection().query_int("SELECT COUNT(*) FROM confirmed_examples"), 1);
  // The pair is verified and total lines; AI_AUTO lines are not verified.
  EXPECT_EQ(tab->_count_verified("chairs.pdf"), std::make_pair(1, 3));

  // Answering No changes nothing.
  answers.set_answer(QMessageBox::No);
  // A marker value shows whether the refused run wrote anything.
  db->connection().exec("UPDATE parsed_items SET confirmed_hs_code = 'x' WHERE id = " + std::to_string(ids[1]));
  tab->_execute_bulk_apply();
  EXPECT_EQ(column(ids[1], "confirmed_hs_code"), "x");
}

TEST_F(WorkbenchFlow, ResetClearsDatabaseAndMarks) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  DialogAnswerer answers(QMessageBox::Yes);
  // Nothing selected yet, so the reset reports failure without asking.
  tab->_execute_undo_confirmation();
  ASSERT_EQ(answers.titles(), QStringList{"Reset Failed"});
  EXPECT_EQ(answers.boxes[0].text, "No rows selected. Please select entries to reset.");

  select_row(0);
  tab->radios[1]->click();
  tab->item_grid->selectRow(1);
  tab->radios[2]->click();
  ASSERT_EQ(cell(tab->result_table, 0, 1), "⚠️ Completed (Partial — 2 of 3 verified)");

  select_row(0);
  // Resetting the file's row wipes all three of its items, confirmed or not.
  tab->_execute_undo_confirmation();
  ASSERT_EQ(answers.titles(), (QStringList{"Reset Failed", "Confirm HTS Reset", "Reset Success"}));
  EXPECT_EQ(answers.boxes[1].text,
            "Are you sure you want to cancel confirmation and wipe the audit trail for all 1 selected entry(ies)?");
  EXPECT_EQ(answers.boxes[2].text, "Successfully reset 1 entry(ies) back to initial unconfirmed AI state.");
  for (qint64 id : ids) {
    EXPECT_EQ(column(id, "confirmation_source"), "<null>");
    EXPECT_EQ(column(id, "confirmed_hs_code"), "<null>");
    EXPECT_EQ(column(id, "verify_score"), "<null>");
  }
  for (int i = 0; i < 3; ++i)
    for (const char* key : {"confirmed_hts", "confirmed_duty", "confirmation_source", "verify_score"})
      EXPECT_FALSE(item("chairs.pdf", i).contains(key)) << i << key;
  QTableWidgetItem* status = tab->result_table->item(0, 1);
  EXPECT_EQ(status->text(), "✅ Completed");
  EXPECT_EQ(status->toolTip(), "");
  // The foreground colour is removed, not just set to a default.
  EXPECT_FALSE(status->data(Qt::ForegroundRole).isValid());
  for (QRadioButton* r : tab->radios)
    EXPECT_FALSE(r->isChecked());
  EXPECT_TRUE(tab->radios[0]->isEnabled());
  EXPECT_EQ(tab->txt_summary->toPlainText(), "AI Analysis Completed. Please select a HTS candidate to confirm.");
  EXPECT_FALSE(tab->_reset_mode);

  // Now the broker's click is recorded afresh.
  tab->radios[0]->click();
  EXPECT_EQ(column(ids[0], "confirmed_hs_code"), "9401304010");

  // Pending rows are passed over without a message.
  tab->_add_file_to_table(dir.filePath("new.pdf"));
  select_row(1);
  tab->_execute_undo_confirmation();
  // The last title is still the earlier confirmation question, so the pending row opened no new
  // box.
  EXPECT_EQ(answers.titles().last(), "Confirm HTS Reset");
}

TEST_F(WorkbenchFlow, StartParsingRefusesAConfirmedInvoiceAlsoAfterClear) {
  const QList<qint64> ids = deliver("chairs.pdf", chair_invoice());
  select_row(0);
  tab->radios[1]->click();
  ASSERT_EQ(column(ids[0], "confirmation_source"), "BROKER_MANUAL");

  // Records each start request with the list of paths it carries.
  QSignalSpy spy(tab.get(), &PdfDropTab::sig_start_parse);
  // Clearing the table leaves the database, which the refusal check reads.
  tab->_clear_table_and_data();
  tab->_add_file_to_table(dir.filePath("chairs.pdf"));
  tab->_add_file_to_table(dir.filePath("fresh.pdf"));
  LogCapture logs;
  // chairs.pdf is refused and only fresh.pdf is sent.
  tab->_trigger_parsing();
  QTableWidgetItem* status = tab->result_table->item(0, 1);
  EXPECT_EQ(status->text(), "⚠️ Already Verified — Reset first");
  EXPECT_EQ(status->foreground().color(), QColor("#ff8c00"));
  EXPECT_EQ(status->toolTip(), ALREADY_VERIFIED_TOOLTIP);
  EXPECT_TRUE(logs.contains("[chairs.pdf] Re-parse refused — confirmations already exist for this invoice."));
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toStringList(), QStringList{dir.filePath("fresh.pdf")});

  // A refused row takes part in no later start.
  tab->_trigger_parsing();
  EXPECT_EQ(spy.count(), 1);
  // The refused row no longer counts as pending, and fresh.pdf was already sent.
  EXPECT_EQ(tab->txt_summary->toPlainText(), "❌ No pending files to parse. Please add documents first.");
  tab->_clear_table_and_data();
  tab->_add_file_to_table(dir.filePath("chairs.pdf"));
  tab->_trigger_parsing();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(tab->txt_summary->toPlainText(),
            "⚠️ 1 file(s) refused: confirmations already exist. Reset the confirmation first to re-parse.");

  // The reset takes the refused row too: the database is rolled back and the row can be parsed.
  DialogAnswerer answers(QMessageBox::Yes);
  select_row(0);
  tab->_execute_undo_confirmation();
  EXPECT_EQ(answers.titles().last(), "Reset Success");
  // The reset row returns to Pending so it can be queued again.
  EXPECT_EQ(cell(tab->result_table, 0, 1), "Pending");
  EXPECT_EQ(column(ids[0], "confirmation_source"), "<null>");
  EXPECT_EQ(tab->txt_summary->toPlainText(), "Not parsed yet. Click [Start AI Parsing].");
  tab->_trigger_parsing();
  ASSERT_EQ(spy.count(), 2);
  // The second start carries only chairs.pdf.
  EXPECT_EQ(spy.at(1).at(0).toStringList(), QStringList{dir.filePath("chairs.pdf")});
}

TEST_F(WorkbenchFlow, VanishedDocumentStillShowsItsItems) {
  json record = chair_invoice();
  // The item's original path names a file that does not exist.
  record["items"][0]["original_path"] = dir.filePath("moved_away.pdf").toStdString();
  deliver("chairs.pdf", record);
  LogCapture logs;
  select_row(0);
  // The preview fails and is logged, leaving the scene empty while candidates and selection still
  // appear.
  EXPECT_TRUE(tab->doc_viewer->view_scene()->items().isEmpty());
  EXPECT_TRUE(logs.contains("Failed to render document preview: "));
  EXPECT_TRUE(tab->radios[0]->isChecked());
  EXPECT_EQ(tab->current_candidates.size(), 3);
}

TEST_F(WorkbenchFlow, NoCandidateFoundTurnsTheRowToReview) {
  json record = chair_invoice();
  for (auto& line : record["items"]) {
    // No catalog code falls under 8888 and the keyword matches no description.
    line["predicted_subheadings"] = {"8888"};
    line["search_keywords"] = {"nonexistent"};
  }
  deliver("odd.pdf", record);
  select_row(0);
  EXPECT_EQ(tab->txt_summary->toPlainText(), "❌ No matching 10-digit HTS codes found in the database.");
  for (QRadioButton* r : tab->radios) {
    EXPECT_EQ(r->text(), "No candidates found");
    EXPECT_FALSE(r->isEnabled());
  }
  QTableWidgetItem* status = tab->result_table->item(0, 1);
  EXPECT_EQ(status->text(), "⚠️ Review Required");
  EXPECT_EQ(status->toolTip(), REVIEW_NO_CANDIDATES_TOOLTIP);
  EXPECT_EQ(cell(tab->result_table, 0, 5), "N/A");
}

TEST_F(WorkbenchFlow, DemoDataIsWrittenOnceAndQueued) {
  QTemporaryDir cwd;
  const QString previous = QDir::currentPath();
  // Demo workbooks are written under the current directory, so it is moved into a temporary
  // folder.
  ASSERT_TRUE(QDir::setCurrent(cwd.path()));
  DialogAnswerer answers;
  // A queued file that the demo load replaces: only the two demo rows remain.
  tab->_add_file_to_table("/x/old.pdf");
  tab->_load_demo_data();
  ASSERT_EQ(answers.titles(), QStringList{"Demo Mode Activated"});
  EXPECT_EQ(answers.boxes[0].text,
            "Sample invoices have been loaded into the queue.\nClick [🚀 Start AI Parsing] to see the magic.");
  ASSERT_EQ(tab->result_table->rowCount(), 2);
  EXPECT_EQ(cell(tab->result_table, 0, 0), "Demo_01_Furniture_Invoice.xlsx");
  EXPECT_EQ(cell(tab->result_table, 1, 0), "Demo_02_SteelPipes_Invoice.xlsx");

  const std::string furniture = cwd.filePath("demo_assets/Demo_01_Furniture_Invoice.xlsx").toStdString();
  const SheetReadResult first = read_xlsx_first_sheet(furniture);
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0],
            (std::vector<std::string>{"InvoiceNo", "Date", "Vendor", "Origin", "Description", "Amount"}));
  EXPECT_EQ(first.rows[1][0], "DEMO-9401");
  EXPECT_EQ(first.rows[1][5], "4500");
  const SheetReadResult second =
      read_xlsx_first_sheet(cwd.filePath("demo_assets/Demo_02_SteelPipes_Invoice.xlsx").toStdString());
  ASSERT_TRUE(second.ok) << second.error;
  ASSERT_EQ(second.rows.size(), 3u);
  // The second sheet's last row has an empty first and third cell.
  EXPECT_EQ(second.rows[2], (std::vector<std::string>{"", "Misc", ""}));

  // A second load leaves the workbooks as they were.
  write_file_bytes(furniture, "kept");
  tab->_load_demo_data();
  EXPECT_EQ(read_file_bytes(furniture), "kept");
  EXPECT_EQ(tab->result_table->rowCount(), 2);

  // A demo folder that cannot be created (a file holds its name) is reported; the queue stays.
  QTemporaryDir blocked;
  write_file_bytes(blocked.filePath("demo_assets").toStdString(), "not a folder");
  ASSERT_TRUE(QDir::setCurrent(blocked.path()));
  tab->_load_demo_data();
  // The old directory is restored before the checks, so a failing check does not leave the process
  // inside a temporary folder.
  QDir::setCurrent(previous);
  EXPECT_EQ(answers.titles().last(), "Demo Failed");
  EXPECT_EQ(answers.boxes.back().icon, QMessageBox::Critical);
  EXPECT_TRUE(answers.boxes.back().text.startsWith("Cannot create the folder"));
  EXPECT_EQ(tab->result_table->rowCount(), 2);
}
