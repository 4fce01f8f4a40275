/*
 * Tests the manager's write path for parsed invoices: how save_parsed_data maps a record into
 * parsed_invoices and parsed_items, the audit trail written on confirmation, and the reset that
 * clears it. It also covers the guard that refuses a re-parse over confirmed items and the neutral
 * results returned when a write fails. invoice() builds the record most tests save, and item_col
 * and count read results back. The last test races a confirmation against a re-parse of the same
 * file to show that exactly one of them takes effect each round.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "db_manager.h"
#include "install_key.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;

json invoice(int items, const std::string& number = "INV-1") {
  json rec = {{"invoice_number", number},
              {"vendor", "Acme"},
              {"total_amount", 1234.5},
              {"currency", "USD"},
              {"invoice_date", "2024-03-07"}};
  rec["items"] = json::array();
  for (int i = 0; i < items; ++i)
    rec["items"].push_back({{"description", "line " + std::to_string(i)},
                            {"qty", 2},
                            {"unit_price", 9.75},
                            {"amount", "19.50"},
                            {"exclusion_eligible", i == 0},
                            {"exclusion_confidence", 80},
                            {"exclusion_reasoning", "Listed."},
                            {"exclusion_estimated_savings_pct", 25}});
  return rec;
}

class DbWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_install();
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
  }
  void TearDown() override {
    db.reset();
    reset_install();
  }

  // One column of one item as text ("NULL" for SQL NULL).
  std::string item_col(int64_t id, const std::string& col) {
    // The column name is spliced into the SQL text because it cannot be a bound parameter; only
    // the id is bound.
    auto st = db->connection().prepare_once("SELECT " + col + " FROM parsed_items WHERE id = ?");
    st->bind(1, id);
    if (!st->step()) return "<no row>";
    return st->is_null(0) ? "NULL" : st->get_text(0);
  }
  // Yields -1 when the query returns no value, so a missing result cannot pass as a zero count.
  int64_t count(const std::string& sql) { return db->connection().query_int(sql).value_or(-1); }

  TempProfile profile;
  std::unique_ptr<DatabaseManager> db;
};

}  // namespace

// Numbers are stored as text in the form the record gave them, except the savings percentage,
// which reads back as 25.0. exclusion_eligible becomes 1 or 0. A missing hs_code becomes empty
// text, while the confirmation columns stay NULL.
TEST_F(DbWritesTest, SaveMapsTheRecordAndResavingKeepsTheInvoiceRow) {
  LogCapture logs;
  auto ids = db->save_parsed_data("a.pdf", invoice(2));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(logs.contains("[INFO] core.db_manager: [a.pdf] DB sealed — 2 items stored"));
  auto row = db->connection().prepare_once(
      "SELECT id, invoice_number, vendor, total_amount, currency, invoice_date, created_at FROM parsed_invoices "
      "WHERE filename = 'a.pdf'");
  ASSERT_TRUE(row->step());
  int64_t invoice_id = row->get_int(0);
  std::string created = row->get_text(6);
  EXPECT_EQ(row->get_text(1), "INV-1");
  EXPECT_EQ(row->get_text(3), "1234.5");
  EXPECT_EQ(row->get_text(4), "USD");
  EXPECT_EQ(row->get_text(5), "2024-03-07");

  struct Col {
    const char* name;
    const char* value;
  } cols[] = {{"description", "line 0"},
              {"hs_code", ""},
              {"qty", "2"},
              {"unit_price", "9.75"},
              {"amount", "19.50"},
              {"exclusion_eligible", "1"},
              {"exclusion_confidence", "80"},
              {"exclusion_reasoning", "Listed."},
              {"exclusion_estimated_savings_pct", "25.0"},
              {"confirmed_hs_code", "NULL"},
              {"confirmation_source", "NULL"},
              {"verify_score", "NULL"}};
  for (const auto& c : cols)
    EXPECT_EQ(item_col(ids[0], c.name), c.value) << c.name;
  EXPECT_EQ(item_col(ids[1], "exclusion_eligible"), "0");

  // A sparse record: every missing field stored as the documented default.
  auto again = db->save_parsed_data("a.pdf", {{"vendor", "Acme 2"}, {"total_amount", nullptr}, {"items", {{}}}});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_GT(again[0], ids[1]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_items"), 1);
  auto row2 = db->connection().prepare_once(
      "SELECT id, invoice_number, vendor, total_amount, currency, invoice_date, created_at FROM parsed_invoices");
  ASSERT_TRUE(row2->step());
  EXPECT_EQ(row2->get_int(0), invoice_id);
  EXPECT_EQ(row2->get_text(6), created);
  EXPECT_EQ(row2->get_text(1), "");
  EXPECT_EQ(row2->get_text(2), "Acme 2");
  EXPECT_EQ(row2->get_text(3), "");
  for (const char* c : {"description", "qty", "exclusion_reasoning"})
    EXPECT_EQ(item_col(again[0], c), "") << c;
  EXPECT_EQ(item_col(again[0], "exclusion_eligible"), "0");
  EXPECT_EQ(item_col(again[0], "exclusion_confidence"), "NULL");
  EXPECT_EQ(item_col(again[0], "exclusion_estimated_savings_pct"), "NULL");

  // No items: the header is updated and the old items go.
  EXPECT_TRUE(db->save_parsed_data("a.pdf", {{"invoice_number", "INV-3"}, {"items", json::array()}}).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_items"), 0);
  EXPECT_EQ(db->connection().query_text("SELECT invoice_number FROM parsed_invoices"), "INV-3");
}

// Either a confirmed code or a confirmation source with an empty code counts as a confirmation.
// Each case marks the second item, then checks that the re-parse returns no ids, logs the refusal
// with its count, and leaves the three items and the invoice header untouched.
TEST_F(DbWritesTest, ConfirmedItemsBlockAReparseUntilTheFileIsReset) {
  auto ids = db->save_parsed_data("b.pdf", invoice(3));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_FALSE(db->has_confirmations("b.pdf"));
  EXPECT_FALSE(db->has_confirmations("never-seen.pdf"));

  struct Case {
    const char* what;
    const char* set;
  } cases[] = {
      {"confirmed code", "confirmed_hs_code = '9401300010'"},
      {"source without code", "confirmed_hs_code = '', confirmation_source = 'AI_AUTO'"},
  };
  for (const auto& c : cases) {
    // Resetting first keeps each case independent of the previous case's confirmation.
    ASSERT_TRUE(db->rollback_audit_trail_by_file("b.pdf"));
    db->connection().exec(std::string("UPDATE parsed_items SET ") + c.set + " WHERE id = " + std::to_string(ids[1]));
    EXPECT_TRUE(db->has_confirmations("b.pdf")) << c.what;
    LogCapture logs;
    EXPECT_TRUE(db->save_parsed_data("b.pdf", invoice(1, "NEW")).empty()) << c.what;
    EXPECT_TRUE(
        logs.contains("[ERROR] core.db_manager: [b.pdf] Refusing to overwrite 1 confirmed item(s) — "
                      "re-parsing would destroy the CBP audit trail. Reset the confirmation first."))
        << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_items"), 3) << c.what;
    EXPECT_EQ(db->connection().query_text("SELECT invoice_number FROM parsed_invoices"), "INV-1") << c.what;
  }
  ASSERT_TRUE(db->rollback_audit_trail_by_file("b.pdf"));
  EXPECT_FALSE(db->has_confirmations("b.pdf"));
  EXPECT_EQ(db->save_parsed_data("b.pdf", invoice(1, "NEW")).size(), 1u);
}

// One call writes every confirmation column, and confirmed_at gets a 19-character timestamp whose
// eleventh character is the space between date and time.
TEST_F(DbWritesTest, AuditTrailWritesEveryColumnAndTheResetClearsThem) {
  auto ids = db->save_parsed_data("c.pdf", invoice(2));
  LogCapture logs;
  ASSERT_TRUE(db->update_audit_trail(ids[0], "9401300010", "Free", 87, "9401300010, 9401300020",
                                     json{{"exclusion_eligible", true},
                                          {"exclusion_confidence", 70},
                                          {"exclusion_reasoning", "Broker checked."},
                                          {"exclusion_estimated_savings_pct", 25}},
                                     "BROKER_MANUAL", 68, R"({"semantic": 0.6})"));
  EXPECT_TRUE(logs.contains("[item_id:" + std::to_string(ids[0]) +
                            "] Audit Trail recorded — HTS: 9401300010, source: BROKER_MANUAL, confidence: 87%"));
  struct Col {
    const char* name;
    const char* value;
  } cols[] = {{"confirmed_hs_code", "9401300010"},
              {"confirmed_duty", "Free"},
              {"ai_confidence", "87"},
              {"ai_candidates", "9401300010, 9401300020"},
              {"exclusion_eligible", "1"},
              {"exclusion_confidence", "70"},
              {"exclusion_reasoning", "Broker checked."},
              {"exclusion_estimated_savings_pct", "25.0"},
              {"confirmation_source", "BROKER_MANUAL"},
              {"verify_score", "68"},
              {"verify_evidence", R"({"semantic": 0.6})"}};
  for (const auto& c : cols)
    EXPECT_EQ(item_col(ids[0], c.name), c.value) << c.name;
  std::string at = item_col(ids[0], "confirmed_at");
  EXPECT_EQ(at.size(), 19u);
  EXPECT_EQ(at[10], ' ');

  // Without exclusion data and source: the parse-time exclusion values are overwritten, source AI_AUTO.
  ASSERT_TRUE(db->update_audit_trail(ids[1], "9403600080", "Free", 55, "9403600080"));
  EXPECT_EQ(item_col(ids[1], "confirmation_source"), "AI_AUTO");
  EXPECT_EQ(item_col(ids[1], "exclusion_eligible"), "0");
  EXPECT_EQ(item_col(ids[1], "exclusion_confidence"), "NULL");
  EXPECT_EQ(item_col(ids[1], "exclusion_reasoning"), "");
  EXPECT_EQ(item_col(ids[1], "verify_score"), "NULL");

  // A confirmation that reaches no item is not reported as recorded; an unknown file resets nothing.
  EXPECT_FALSE(db->update_audit_trail(999999, "1", "x", 1, ""));
  EXPECT_TRUE(logs.contains("Audit Trail Update Failed: item 999999 does not exist"));
  EXPECT_TRUE(db->rollback_audit_trail_by_file("unknown.pdf"));

  // The reset sets the twelve listed columns to NULL on every item of the file, including the
  // exclusion values written at parse time. Parse fields such as description stay.
  ASSERT_TRUE(db->rollback_audit_trail_by_file("c.pdf"));
  for (int64_t id : ids)
    for (const char* c : {"confirmed_hs_code", "confirmed_duty", "confirmed_at", "ai_confidence", "ai_candidates",
                          "exclusion_eligible", "exclusion_confidence", "exclusion_reasoning",
                          "exclusion_estimated_savings_pct", "confirmation_source", "verify_score", "verify_evidence"})
      EXPECT_EQ(item_col(id, c), "NULL") << c;
  EXPECT_EQ(item_col(ids[0], "description"), "line 0");
}

// With parsed_items dropped, each operation logs its own error and returns false or an empty list.
// The failed save is rolled back, so no header for e.pdf remains, and has_confirmations answers
// false on error.
TEST_F(DbWritesTest, FailuresReturnNeutralResultsAndLogOnce) {
  ASSERT_EQ(db->save_parsed_data("d.pdf", invoice(1)).size(), 1u);
  db->connection().exec("DROP TABLE parsed_items");
  LogCapture logs;
  EXPECT_TRUE(db->save_parsed_data("e.pdf", invoice(1)).empty());
  EXPECT_TRUE(logs.contains("[ERROR] core.db_manager: DB seal failed: "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_invoices WHERE filename = 'e.pdf'"), 0);  // rolled back
  EXPECT_FALSE(db->update_audit_trail(1, "x", "y", 1, ""));
  EXPECT_TRUE(logs.contains("Audit Trail Update Failed: "));
  EXPECT_FALSE(db->rollback_audit_trail_by_file("d.pdf"));
  EXPECT_TRUE(logs.contains("Audit Trail Rollback Failed for d.pdf: "));
  EXPECT_FALSE(db->has_confirmations("d.pdf"));
  EXPECT_TRUE(logs.contains("Confirmation lookup failed for d.pdf: "));
}

// Registering the same file twice adds a second row with the next id rather than reusing the
// first.
TEST_F(DbWritesTest, InsertInvoiceRegistersTheFile) {
  int64_t a = db->insert_invoice("x.pdf", "/in/x.pdf");
  int64_t b = db->insert_invoice("x.pdf", "/in/x.pdf");
  EXPECT_GT(a, 0);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(db->connection().query_text("SELECT file_path FROM invoices WHERE id = " + std::to_string(a)), "/in/x.pdf");
}

// A confirmation on one thread and a re-parse of the same file on another, a few hundred times.
// Whichever takes the write lock first, no confirmation is lost: either it is recorded and the
// re-parse is refused, or the re-parse replaced the items first and the confirmation reports failure
// (the broker sees it and confirms the new line again).
TEST_F(DbWritesTest, ReparseGuardHoldsUnderARaceWithAConfirmation) {
  // The test asserts only that each round ends one way or the other, not that both orderings
  // occur; the split is printed at the end.
  const int rounds = 300;
  int refused = 0, reparsed_first = 0;
  LogCapture logs;
  // Two long-lived threads (each keeps its own connection), released together every round.
  std::barrier start(3), done(3);
  std::vector<int64_t> ids;
  bool confirmed = false;
  std::vector<int64_t> resaved;
  std::thread confirmer([&] {
    for (int round = 0; round < rounds; ++round) {
      start.arrive_and_wait();
      // ids[1] is the middle item of this round's fresh save.
      confirmed = db->update_audit_trail(ids[1], "9401300010", "Free", 90, "9401300010", std::nullopt, "BROKER_MANUAL");
      done.arrive_and_wait();
    }
  });
  std::thread parser([&] {
    for (int round = 0; round < rounds; ++round) {
      start.arrive_and_wait();
      resaved = db->save_parsed_data("race.pdf", invoice(3, "R" + std::to_string(round)));
      done.arrive_and_wait();
    }
  });
  for (int round = 0; round < rounds; ++round) {
    // Each round starts from a reset file freshly saved with three unconfirmed items.
    EXPECT_TRUE(db->rollback_audit_trail_by_file("race.pdf"));
    ids = db->save_parsed_data("race.pdf", invoice(3));
    EXPECT_EQ(ids.size(), 3u);
    start.arrive_and_wait();
    done.arrive_and_wait();
    // Counts items carrying the confirmer's code: 1 means the confirmation survived, 0 means the
    // re-parse replaced the items first.
    int64_t kept = count("SELECT COUNT(*) FROM parsed_items WHERE confirmed_hs_code = '9401300010'");
    if (confirmed) {
      ++refused;
      EXPECT_TRUE(resaved.empty()) << "round " << round;
      EXPECT_EQ(kept, 1) << "round " << round;
      // The surviving confirmation must sit on the original ids[1], not on a re-parsed row.
      EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_items WHERE id = " + std::to_string(ids[1]) +
                      " AND confirmation_source = 'BROKER_MANUAL'"),
                1);
    } else {
      ++reparsed_first;
      EXPECT_EQ(resaved.size(), 3u) << "round " << round;
      EXPECT_EQ(kept, 0) << "round " << round;
    }
    // Either way exactly three items remain, the originals or the re-parsed lines.
    EXPECT_EQ(count("SELECT COUNT(*) FROM parsed_items"), 3) << "round " << round;
  }
  confirmer.join();
  parser.join();
  EXPECT_EQ(refused + reparsed_first, rounds);
  // Every refusal came from the guard, none from a lock conflict inside the re-parse.
  EXPECT_FALSE(logs.contains("DB seal failed"));
  int guard_refusals = 0;
  // Each refused round must leave exactly one guard log line, matched by file name and count.
  for (const auto& l : logs.lines())
    guard_refusals += l.find("[race.pdf] Refusing to overwrite 1 confirmed") != std::string::npos;
  EXPECT_EQ(guard_refusals, refused);
  std::printf("race: %d confirmations first (re-parse refused), %d re-parses first (confirmation refused)\n", refused,
              reparsed_first);
}
