/*
 * Drives MainWindow and the database bootstrap under a running QApplication: tab layout and
 * refresh counts, the cap on parallel extraction workers, how extraction results fill the queue
 * table, the fair-use warning, boot and index download against a local HTTP server, and the
 * key-recovery loop. The StandIn counters are static and shared by every worker and test, so the
 * queue test zeroes them before use. Tests that touch install state call reset_install before and
 * after, and tests that set an exclusion builder clear it at the end so later tests get the
 * default. wait_until pumps the event loop so worker results and deferred boot steps are
 * delivered.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSemaphore>
#include <QTest>
#include <QTimer>
#include <atomic>

#include "app_main.h"
#include "autopilot_panel.h"
#include "db_manager.h"
#include "install_key.h"
#include "main_window.h"
#include "tab_agent_console.h"
#include "tab_audit_defense.h"
#include "tab_db_view.h"
#include "tab_pdf_drop.h"
#include "test_support.h"

namespace {

// A stand-in extraction worker: blocks until the test releases it, then reports a scripted result.
struct StandIn {
  // Static inline atomics, so every StandInWorker on every pool thread updates the same counters;
  // running is the number of workers now inside run().
  static inline std::atomic<int> running{0};
  static inline std::atomic<int> max_running{0};
  static inline std::atomic<int> started{0};
  // Starts with zero permits, so each worker blocks in run() until the test hands out permits one
  // by one or in a batch.
  static inline QSemaphore release{0};
};

class StandInWorker : public ParseWorker {
 public:
  explicit StandInWorker(const QString& path) : path_(path) {}
  // Counts the start, raises max_running if needed, then blocks; once released it leaves the
  // running count and emits a failed result, which the window handles as a finished file and so
  // frees its slot.
  void run() override {
    ++StandIn::started;
    int now = ++StandIn::running;
    int prev = StandIn::max_running.load();
    // compare_exchange_weak reloads prev on failure, so the loop ends once max_running is at least
    // now. Example: threads with now=2 and now=3 both read prev=1; if 3 is stored first, the other
    // thread's exchange fails, prev becomes 3, and 2 > 3 is false, so it stops.
    while (now > prev && !StandIn::max_running.compare_exchange_weak(prev, now)) {
    }
    StandIn::release.acquire();
    --StandIn::running;
    // Emitted after the decrement, so running never counts a worker that has already reported.
    emit result_signal({{"filename", path_}, {"success", false}, {"error", "stand-in"}});
  }

 private:
  QString path_;
};

// A line item with only a description and predicted subheadings; an empty list gives a line
// without subheadings, which the result test expects to end as Review Required.
QVariantMap item(const QString& desc, const QStringList& subheadings) {
  return {{"description", desc}, {"predicted_subheadings", subheadings}};
}

// An empty string for a cell with no item, so a missing cell fails the comparison instead of
// dereferencing null.
QString cell(QTableWidget* t, int row, int col) { return t->item(row, col) ? t->item(row, col)->text() : QString(); }

// Polls every 5 ms while qWait processes events, giving up after ms (5000 by default); cond is
// checked once more at the end so the final state decides.
bool wait_until(const std::function<bool()>& cond, int ms = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!cond() && timer.elapsed() < ms)
    QTest::qWait(5);
  return cond();
}

}  // namespace

TEST(MainWindow, TitleSizeAndTabsInOrder) {
  MainWindow w;
  EXPECT_EQ(w.windowTitle(), "Quendral");
  EXPECT_EQ(w.size(), QSize(1100, 750));
  ASSERT_EQ(w.tab_widget->count(), 5);
  // The labels hold emoji, so each is compared after QString::fromUtf8.
  const char* labels[] = {"🚀 Invoice Parsing", "🗄️ HTS DB Master", "🛰️ Auto-Pilot", "🛡️ Audit Defense",
                          "🤖 Agent Console"};
  const char* classes[] = {"PdfDropTab", "DBViewTab", "AutoPilotPanel", "AuditDefenseTab", "AgentConsoleTab"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(w.tab_widget->tabText(i), QString::fromUtf8(labels[i]));
    // className checks the concrete widget type at each index, not just the label.
    EXPECT_STREQ(w.tab_widget->widget(i)->metaObject()->className(), classes[i]);
  }
  EXPECT_TRUE(w.tab_widget->documentMode());
  EXPECT_EQ(w.status_bar_widget->label()->text(), "⚙ Secure Compliance Engine Standby...");
  EXPECT_EQ(w.pdf_tab->result_table->columnCount(), 6);
}

// setCurrentIndex only signals on a real change; the sequence enters tab 1 twice and tab 3 once,
// and entering 0, 2 or 4 must leave both counters alone.
TEST(MainWindow, TabChangeRefreshesOnlyTheDbMasterAndAuditTabs) {
  MainWindow w;
  for (int i : {1, 0, 3, 2, 4, 1})
    w.tab_widget->setCurrentIndex(i);
  EXPECT_EQ(w.history_tab->refresh_count, 2);
  EXPECT_EQ(w.audit_tab->refresh_count, 1);
}

TEST(MainWindow, SevenFilesRunFiveAtATimeAndTheRestAsSlotsFree) {
  MainWindow w;
  StandIn::running = 0;
  StandIn::max_running = 0;
  StandIn::started = 0;
  // The factory lets the test supply the worker; the DatabaseManager pointer is ignored.
  w.set_worker_factory([](const QString& p, DatabaseManager*) -> ParseWorker* { return new StandInWorker(p); });
  QStringList files;
  for (int i = 1; i <= 7; ++i)
    files << QString("/tmp/inv%1.pdf").arg(i);
  w.enqueue_files(files);
  EXPECT_EQ(w.status_bar->currentMessage(), "📥 7 file(s) loaded into queue. (Total Pending: 7)");
  // Five workers start at once and the remaining two wait in parse_queue.
  EXPECT_EQ(w.active_workers, 5);
  EXPECT_EQ(w.parse_queue.size(), 2);
  // Waits until all five pool threads have entered run() and are blocked.
  ASSERT_TRUE(wait_until([] { return StandIn::started == 5; }));
  // One permit lets exactly one worker finish; its result frees a slot and the window starts the
  // sixth file from the queue.
  StandIn::release.release(1);
  ASSERT_TRUE(wait_until([&] { return StandIn::started == 6; }));
  EXPECT_EQ(w.parse_queue.size(), 1);
  // Six permits cover the five workers now blocked plus the seventh, which starts only after
  // another slot frees.
  StandIn::release.release(6);
  ASSERT_TRUE(wait_until([&] { return w.active_workers == 0 && w.workers.isEmpty(); }));
  EXPECT_EQ(StandIn::started, 7);
  // max_running of 5 shows the cap held for the whole run.
  EXPECT_EQ(StandIn::max_running, 5);
  EXPECT_TRUE(w.parse_queue.isEmpty());
}

TEST(MainWindow, ExtractionResultsFillTheQueueRow) {
  MainWindow w;
  w.pdf_tab->add_files({"/x/a.pdf", "/x/b.pdf", "/x/c.pdf", "/x/d.pdf"});
  QTableWidget* t = w.pdf_tab->result_table;

  // The result names the bare file name while the rows hold full paths, so the row is found by
  // name: a.pdf is row 0.
  w.handle_result({{"filename", "a.pdf"}, {"success", false}, {"error", "boom"}});
  EXPECT_EQ(cell(t, 0, 1), "❌ Failed (Retry)");
  EXPECT_EQ(t->item(0, 1)->foreground().color(), QColor("#ff4d4d"));
  EXPECT_EQ(t->item(0, 1)->toolTip(), "Click 'Start AI Parsing' to retry.");
  EXPECT_EQ(w.status_bar->currentMessage(), "❌ Parsing failed: a.pdf");
  // An empty result map is a failure with no name, reported as Unknown File.
  w.handle_result({});
  EXPECT_EQ(w.status_bar->currentMessage(), "❌ Parsing failed: Unknown File");

  QVariantMap data{{"invoice_number", "INV-7"},
                   {"vendor", "Acme"},
                   {"total_amount", 1234.5},
                   {"items", QVariantList{item("Chair", {}), item("Desk", {"940330"})}}};
  w.handle_result({{"filename", "b.pdf"}, {"success", true}, {"data", data}});
  EXPECT_EQ(cell(t, 1, 1), "✅ Completed");
  EXPECT_EQ(cell(t, 1, 2), "INV-7");
  EXPECT_EQ(cell(t, 1, 3), "Acme");
  // 1234.5 is written with a thousands separator and its one decimal kept.
  EXPECT_EQ(cell(t, 1, 4), "$1,234.5");
  EXPECT_EQ(cell(t, 1, 5), "Scanning...");
  EXPECT_EQ(w.pdf_tab->invoice_items_map["b.pdf"].size(), 2);
  EXPECT_EQ(w.status_bar->currentMessage(), "📦 b.pdf parsed successfully and local HTS mapping completed.");

  QVariantMap bare{{"items", QVariantList{item("Bolt", {})}}};
  w.handle_result({{"filename", "c.pdf"}, {"success", true}, {"data", bare}});
  EXPECT_EQ(cell(t, 2, 1), "⚠️ Review Required");
  EXPECT_EQ(t->item(2, 1)->foreground().color(), QColor("#ff8c00"));
  EXPECT_EQ(t->item(2, 1)->toolTip(),
            "AI could not determine HTS subheadings.\nManual broker classification required.");
  // Missing invoice number and vendor show as "-", a missing total as $0.0, and with no
  // subheadings the flag column reads N/A.
  EXPECT_EQ(cell(t, 2, 2), "-");
  EXPECT_EQ(cell(t, 2, 3), "-");
  EXPECT_EQ(cell(t, 2, 4), "$0.0");
  EXPECT_EQ(cell(t, 2, 5), "N/A");

  // Queues the rows, which gives d.pdf the pending entry that the empty result must leave in
  // place.
  w.pdf_tab->start_parsing();
  QString before = cell(t, 3, 1);
  // An empty items list changes neither the row's status nor the stored entry.
  w.handle_result({{"filename", "d.pdf"}, {"success", true}, {"data", QVariantMap{{"items", QVariantList{}}}}});
  EXPECT_EQ(cell(t, 3, 1), before);
  // Nothing is stored: the entry is still the pending record of the queued file.
  EXPECT_TRUE(is_pending_entry(w.pdf_tab->invoice_items_map.value("d.pdf")));
  EXPECT_EQ(w.status_bar->currentMessage(), "⚠️ d.pdf: Parsed item data is empty.");

  // A result for a file whose row is gone still reaches the maps.
  w.handle_result({{"filename", "gone.pdf"}, {"success", true}, {"data", data}});
  EXPECT_EQ(w.pdf_tab->invoice_items_map["gone.pdf"].size(), 2);
  // No row is added for the unknown file.
  EXPECT_EQ(t->rowCount(), 4);
}

// Integers get no decimal part, doubles keep their own digits, an invalid value gives $0.0,
// numeric strings are formatted like numbers, other strings are prefixed as they stand, and a
// negative sign stays ahead of the grouped digits.
TEST(MainWindow, TotalAmountFormatting) {
  struct Case {
    QVariant v;
    const char* text;
  } cases[] = {{QVariant(1000), "$1,000"},
               {QVariant(1234.5), "$1,234.5"},
               {QVariant(), "$0.0"},
               {QVariant(1234567.891), "$1,234,567.891"},
               {QVariant(100.0), "$100.0"},
               {QVariant(QString("2500.5")), "$2,500.5"},
               {QVariant(QString("N/A")), "$N/A"},
               {QVariant(-9876543), "$-9,876,543"},
               {QVariant(qlonglong(12)), "$12"}};
  for (const auto& c : cases)
    EXPECT_EQ(format_total_amount(c.v), QString::fromUtf8(c.text)) << c.text;
}

// Only one box may exist after two warnings; findChildren counts the boxes parented to the window.
TEST(MainWindow, OnlyTheFirstFairUseWarningOpensANonModalBox) {
  MainWindow w;
  w.handle_warning("You have used 100 of 100 documents this month.");
  w.handle_warning("second");
  QList<QMessageBox*> boxes = w.findChildren<QMessageBox*>();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_EQ(boxes[0]->windowTitle(), "Monthly Fair Use Limit");
  EXPECT_EQ(boxes[0]->text(), "You have used 100 of 100 documents this month.");
  EXPECT_EQ(boxes[0]->informativeText(), "Processing continues. Your work is not blocked.");
  // Non-modal, so processing goes on while the warning is open.
  EXPECT_FALSE(boxes[0]->isModal());
  EXPECT_EQ(boxes[0]->icon(), QMessageBox::Warning);
  // Closed here so the box does not outlive the test's window state.
  boxes[0]->close();
}

TEST(MainWindow, CloseShutsDownTheAuditAndAgentTabs) {
  MainWindow w;
  w.show();
  w.close();
  EXPECT_TRUE(w.audit_tab->shut_down);
  EXPECT_TRUE(w.agent_tab->shut_down);
}

// With no database pointer, boot logs the error and starts neither the audit refresh nor the
// exclusion refresh.
TEST(MainWindow, BootWithoutDatabaseStartsNothing) {
  LogCapture logs;
  MainWindow w;
  w.initialize_system_boot();
  // Gives any deferred boot step 20 ms to run, showing that none was queued.
  QTest::qWait(20);
  EXPECT_TRUE(logs.contains("[ERROR] gui.boot_services: Boot aborted: no database reference."));
  EXPECT_EQ(w.audit_tab->refresh_count, 0);
  EXPECT_FALSE(w.exclusion_refresh_started);
}

// The settings point the index URL at a server that answers 404, so the download fails locally and
// fast.
TEST(MainWindow, BootHandsOverTheIdentifierAndStartsTheExclusionRefreshOnce) {
  TempProfile profile;
  TestHttpServer cdn;  // answers nothing: 404 for every file
  profile.write_settings(R"({"semantic_index_url": ")" + cdn.start() + R"("})");
  reset_install();
  DatabaseManager db;
  db.initialize_schema();
  std::atomic<int> builds{0};
  // Counts exclusion builds and reports failure, so no real exclusion data is fetched.
  set_exclusion_builder([&](bool, const std::string&, bool) {
    ++builds;
    return false;
  });
  {
    MainWindow w;
    w.db = &db;
    w.initialize_system_boot();
    // The pdf tab receives the hwid of the install secret.
    EXPECT_EQ(w.pdf_tab->hwid().toStdString(), load_secret().hwid);
    EXPECT_EQ(w.audit_tab->refresh_count, 0) << "deferred until the event loop runs";
    // The exclusion build and the first audit refresh both happen once the event loop runs.
    ASSERT_TRUE(wait_until([&] { return builds == 1; }));
    EXPECT_EQ(w.audit_tab->refresh_count, 1);
    // A later index download must not start a second exclusion build.
    w._start_index_download();
    QTest::qWait(50);
    EXPECT_EQ(builds, 1);
  }
  // Cleared so later tests use the default builder.
  set_exclusion_builder(nullptr);
  reset_install();
}

TEST(KeyRecovery, DialogOffersRetryResetAndExit) {
  struct Case {
    const char* button;  // nullptr: Escape
    KeyRecoveryChoice expected;
  } cases[] = {{"Retry", KeyRecoveryChoice::Retry},
               {"Reset Database", KeyRecoveryChoice::Reset},
               {"Exit", KeyRecoveryChoice::Exit},
               {nullptr, KeyRecoveryChoice::Exit}};
  for (const auto& c : cases) {
    QString seen_title, seen_text, seen_info, default_text;
    // The zero-delay timer fires inside the event loop that ask_key_recovery runs for its modal
    // box, so the box is the active modal widget.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen_title = box->windowTitle();
      seen_text = box->text();
      seen_info = box->informativeText();
      default_text = box->defaultButton() ? box->defaultButton()->text() : QString();
      if (!c.button) {
        // Escape must map to Exit, the last case.
        QTest::keyClick(box, Qt::Key_Escape);
        return;
      }
      for (QAbstractButton* b : box->buttons())
        if (b->text() == c.button) b->click();
    });
    EXPECT_EQ(ask_key_recovery(), c.expected) << (c.button ? c.button : "Escape");
    EXPECT_EQ(seen_title, "Database Key Error");
    EXPECT_EQ(seen_text,
              "The database encryption key could not be decrypted.\n\nThis can happen if the Windows user account or "
              "system was changed, or if the key file was damaged.");
    EXPECT_EQ(seen_info, "Retry, or reset the database (existing invoice data will be erased).");
    EXPECT_EQ(default_text, "Retry");
  }
}

TEST(KeyRecovery, BootstrapLoopRetriesResetsOrExits) {
  TempProfile profile;
  // Both the blob and its backup are overwritten, so neither copy of the key can be decrypted.
  auto break_keys = [] {
    reset_install();
    write_file_bytes(get_blob_path(), "damaged");
    write_file_bytes(get_blob_backup_path(), "damaged too");
  };
  {
    break_keys();
    // Two Retries then Exit: asked reaching 3 shows each Retry tries the key again and asks again,
    // and Exit ends with no manager.
    std::vector<KeyRecoveryChoice> answers{KeyRecoveryChoice::Retry, KeyRecoveryChoice::Retry, KeyRecoveryChoice::Exit};
    size_t asked = 0;
    LogCapture logs;
    auto db = _bootstrap_database([&] { return answers[asked++]; });
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(asked, 3u);
    EXPECT_TRUE(logs.contains("[ERROR] main: Install key failure: Install key could not be decrypted"));
  }
  {
    break_keys();
    // Old bytes at the database path; Reset must replace them with a working database after a
    // single question.
    write_file_bytes(get_db_path(), "old data");
    size_t asked = 0;
    auto db = _bootstrap_database([&] {
      ++asked;
      return KeyRecoveryChoice::Reset;
    });
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(asked, 1u);
    EXPECT_TRUE(db->is_connected());
    EXPECT_EQ(db->get_metadata("db_version", "1.0.0"), "1.0.0");
  }
  reset_install();
}

TEST(KeyRecovery, OtherDatabaseFailuresAreLoggedAndTheManagerReturned) {
  TempProfile profile;
  reset_install();
  {
    DatabaseManager db;
    // The inner scope closes this manager before the bootstrap opens the same file; a view named
    // parsed_items makes the later boot fail for a reason other than the key.
    db.connection().exec("CREATE VIEW parsed_items AS SELECT 1 AS id");
  }
  LogCapture logs;
  bool asked = false;
  auto db = _bootstrap_database([&] {
    asked = true;
    return KeyRecoveryChoice::Exit;
  });
  ASSERT_NE(db, nullptr);
  // A non-key failure is logged and the manager returned without asking the user.
  EXPECT_FALSE(asked);
  EXPECT_TRUE(logs.contains("[ERROR] main: DB boot failed: "));
  reset_install();
}

TEST(MainWindow, ParsedItemsAreStoredAndCarryTheirDatabaseIds) {
  TempProfile profile;
  reset_install();
  {
    DatabaseManager db;
    db.initialize_schema();
    MainWindow w;
    w.db = &db;
    w.pdf_tab->add_files({"/x/inv.pdf"});
    QVariantMap data{{"invoice_number", "INV-1"},
                     {"vendor", "Acme"},
                     {"total_amount", 30},
                     {"items", QVariantList{item("Chair", {"940130"}), item("Lamp", {"940520"})}}};
    w.handle_result({{"filename", "inv.pdf"}, {"success", true}, {"data", data}});
    QList<qint64> ids = w.pdf_tab->_item_ids_map.value("inv.pdf");
    ASSERT_EQ(ids.size(), 2);
    QVariantList items = w.pdf_tab->invoice_items_map.value("inv.pdf");
    // Each stored item carries the database id of its own position.
    EXPECT_EQ(items[0].toMap().value("_item_id").toLongLong(), ids[0]);
    EXPECT_EQ(items[1].toMap().value("_item_id").toLongLong(), ids[1]);
    EXPECT_EQ(db.connection().query_text("SELECT group_concat(description) FROM parsed_items"), "Chair,Lamp");

    // Once a broker has confirmed a line, a second parse of the file is refused: no ids, no writes.
    ASSERT_TRUE(db.update_audit_trail(ids[0], "9401300010", "Free", 90, "9401300010", {}, "BROKER_MANUAL"));
    w.handle_result({{"filename", "inv.pdf"}, {"success", true}, {"data", data}});
    EXPECT_TRUE(w.pdf_tab->_item_ids_map.value("inv.pdf").isEmpty());
    // The map holds the items of the second result, which carry no ids.
    EXPECT_FALSE(w.pdf_tab->invoice_items_map.value("inv.pdf")[0].toMap().contains("_item_id"));
    EXPECT_EQ(
        db.connection().query_text("SELECT confirmed_hs_code FROM parsed_items WHERE id = " + std::to_string(ids[0])),
        "9401300010");
    // The row still reads Completed after the refusal.
    EXPECT_EQ(cell(w.pdf_tab->result_table, 0, 1), "✅ Completed");
  }
  reset_install();
}

TEST(MainWindow, IndexDownloadReportsItsStatusThenFetchesTheRulings) {
  TempProfile profile;
  TestHttpServer cdn;
  std::mutex m;
  std::vector<std::string> paths;
  // Records every requested path under /cdn and answers 404, so each download fails.
  cdn.server().Get(R"(/cdn/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    paths.push_back(req.path);
    res.status = 404;
  });
  profile.write_settings(R"({"semantic_index_url": ")" + cdn.start() + R"(/cdn"})");
  reset_install();
  DatabaseManager db;
  db.initialize_schema();
  set_exclusion_builder([](bool, const std::string&, bool) { return false; });
  {
    LogCapture logs;
    MainWindow w;
    w.db = &db;
    w._start_index_download();
    EXPECT_EQ(w.status_bar->currentMessage(), "Preparing semantic HTS index...");
    ASSERT_TRUE(
        wait_until([&] { return logs.contains("Semantic index unavailable; keyword search remains active."); }));
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(m);
      return std::find(paths.begin(), paths.end(), "/cdn/cross_rulings_export.json") != paths.end();
    }));
    std::lock_guard<std::mutex> lock(m);
    // The embedding metadata file is requested first, before the rulings export.
    EXPECT_EQ(paths.front(), "/cdn/hts_embedding_meta.json");
    // The status message stays at the preparing text after the failure; the failure shows only in
    // the log.
    EXPECT_EQ(w.status_bar->currentMessage(), "Preparing semantic HTS index...");
  }
  set_exclusion_builder(nullptr);
  reset_install();
}

TEST(MainWindow, EveryControlButtonIsOnScreenAtTheInitialSizeAndOneRowWhenWide) {
  MainWindow w;
  w.show();
  QTest::qWait(20);
  PdfDropTab* tab = w.pdf_tab;
  const QList<QPushButton*> buttons{
      tab->btn_add_files,    tab->btn_add_folder,   tab->btn_load_demo, tab->btn_clear,        tab->btn_bulk_apply,
      tab->btn_undo_confirm, tab->btn_export_excel, tab->btn_bulk_pdf,  tab->btn_report_error, tab->btn_start_parse};
  auto all_inside = [&] {
    for (QPushButton* b : buttons) {
      QRect r(b->mapTo(&w, QPoint(0, 0)), b->size());
      // A button counts only when visible and wholly inside the window's rectangle.
      if (!b->isVisible() || !w.rect().contains(r)) return false;
    }
    return true;
  };
  EXPECT_EQ(w.width(), 1100);
  EXPECT_TRUE(all_inside());
  w.resize(2400, 900);
  QTest::qWait(20);
  EXPECT_TRUE(all_inside());
  auto centre_y = [&](QPushButton* b) { return b->mapTo(&w, b->rect().center()).y(); };
  for (QPushButton* b : buttons)
    EXPECT_NEAR(centre_y(b), centre_y(tab->btn_add_files), 2) << b->text().toStdString();
  // Start parsing sits to the right of undo in that row.
  EXPECT_GT(tab->btn_start_parse->mapTo(&w, QPoint(0, 0)).x(), tab->btn_undo_confirm->mapTo(&w, QPoint(0, 0)).x());
}
