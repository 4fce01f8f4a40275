/*
 * Tests the document-parsing AI worker end to end against a scripted local backend. FakeBackend
 * runs a TestHttpServer whose /api/gemini route answers document calls from a queue of scripted
 * replies and rerank calls with one fixed body. Its /api/embed route returns one small vector per
 * text, and every request body is recorded for later assertions. AiWorkerTest gives each test a
 * fresh TempProfile whose settings point the worker at that backend. Its parse() helper calls
 * parse_file with a fixed hwid and a sleep hook that records retry delays instead of waiting.
 */
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ai_worker.h"
#include "db_manager.h"
#include "hts_import.h"
#include "install_key.h"
#include "learning_engine.h"
#include "rerank.h"
#include "test_support.h"

namespace {

using json = nlohmann::json;

// A generation answer in Gemini's shape, the text split over two parts.
std::string gemini_answer(const std::string& text, const std::string& warning = "") {
  // The split makes each test depend on the worker joining all parts. For example, a 10-character
  // text becomes two parts of 5 characters each.
  size_t half = text.size() / 2;
  json a = {
      {"candidates", {{{"content", {{"parts", {{{"text", text.substr(0, half)}}, {{"text", text.substr(half)}}}}}}}}}};
  if (!warning.empty()) a["warning"] = warning;
  return a.dump();
}

// Two items. The first has padded whitespace and its own exclusion and pga fields. The second
// lacks the exclusion fields, so defaults must be filled in. extra_header checks that unknown
// top-level keys survive.
const char* kInvoice = R"({"invoice_number": "INV-9", "vendor": "Acme", "total_amount": 150.5,
  "items": [
    {"description": "  Swivel office chair  ", "qty": 2, "unit_price": 50, "amount": 100,
     "predicted_subheadings": ["940130"], "search_keywords": ["swivel", "chair"],
     "exclusion_reasoning": "Seating is not on the exclusion list.", "pga_note": "kept"},
    {"description": "Oak table", "qty": 1, "unit_price": 50.5, "amount": 50.5,
     "predicted_subheadings": ["9403"], "search_keywords": ["table"]}
  ], "extra_header": {"kept": true}})";

// Our backend, scripted per test: document replies in order, embeddings, rerank replies.
class FakeBackend {
 public:
  FakeBackend() {
    server.server().set_keep_alive_max_count(1);
    // The unit field routes each call. "document" calls take scripted replies, and anything else
    // is treated as a rerank call.
    server.server().Post("/api/gemini", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(m);
      if (body["unit"] == "document") {
        documents.push_back(body);
        // With nothing scripted, every document call gets a successful kInvoice answer.
        auto reply = replies.empty() ? std::make_pair(200, gemini_answer(kInvoice)) : replies.front();
        // The last scripted reply is never popped, so it repeats for every later call. This is how
        // the retry tests get three identical failures from one scripted entry.
        if (replies.size() > 1) replies.pop_front();
        res.status = reply.first;
        res.set_content(reply.second, "application/json");
      } else {
        reranks.push_back(body);
        res.set_content(rerank_reply, "application/json");
      }
    });
    server.server().Post("/api/embed", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body);
      std::lock_guard<std::mutex> lock(m);
      embeds.push_back(body);
      // A non-200 status turns every embed call into an error whose message the worker's warning
      // is expected to quote.
      if (embed_status != 200) {
        res.status = embed_status;
        res.set_content(R"({"error": "embedding model overloaded"})", "application/json");
        return;
      }
      json out = json::array();
      // Vector i starts with 1.0 + i, so each item can be matched to its embedding: the first text
      // gets 1.0 and the second 2.0.
      for (size_t i = 0; i < body["texts"].size(); ++i)
        out.push_back({{"values", {1.0 + i, 0.5, -0.25, 0.0}}});
      res.set_content(json{{"embeddings", out}}.dump(), "application/json");
    });
    server.start();
    while (!server.server().is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Replies to document calls in order; the last one repeats.
  void script(std::vector<std::pair<int, std::string>> r) {
    std::lock_guard<std::mutex> lock(m);
    replies.assign(r.begin(), r.end());
  }
  std::string url() const { return server.base_url(); }

  TestHttpServer server;
  std::mutex m;
  std::deque<std::pair<int, std::string>> replies;
  std::vector<json> documents, embeds, reranks;
  int embed_status = 200;
  std::string rerank_reply;
};

class AiWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // reset_install() is called in both SetUp and TearDown, so each test starts and ends from the
    // same state.
    reset_install();
    // The backend's URL, with its chosen port, only exists after FakeBackend's constructor has
    // started the server. That is why settings are written here and not earlier.
    profile.write_settings(R"({"license_backend_url": ")" + backend.url() + R"("})");
  }
  void TearDown() override { reset_install(); }

  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = dir.filePath(QString::fromStdString(name)).toStdString();
    write_file_bytes(p, bytes);
    return p;
  }
  // The callback receives each retry delay in seconds. Collecting the delays lets tests assert the
  // 2s-then-4s schedule without really waiting.
  json parse(const std::string& path, const std::string& precedent = "", DatabaseCore* db = nullptr) {
    return parse_file(path, "00112233aabbccdd", MODEL_NAME, precedent, db, [this](double s) { sleeps.push_back(s); });
  }

  // Members are built in declaration order, so the environment is redirected before the backend
  // starts and restored only after it stops.
  TempProfile profile;
  FakeBackend backend;
  QTemporaryDir dir;
  std::vector<double> sleeps;
};

}  // namespace

// Only the first candidate counts, and only its parts that are objects with a text field. Case two
// joins "x" and "y" and ignores the second candidate's "z". Any other shape yields an empty
// string.
TEST(ExtractText, JoinsTheFirstCandidatesPartsAndTrims) {
  struct Case {
    const char* answer;
    const char* text;
  } cases[] = {
      {R"({"candidates": [{"content": {"parts": [{"text": "  {\"a\""}, {"text": ": 1}\n"}]}}]})", "{\"a\": 1}"},
      {R"({"candidates": [{"content": {"parts": [{"text": "x"}, {"inline": 1}, "str", {"text": "y"}]}}, {"content": {"parts": [{"text": "z"}]}}]})",
       "xy"},
      {R"({"candidates": []})", ""},
      {R"({"candidates": [{"finishReason": "SAFETY"}]})", ""},
      {R"({"candidates": [{"content": {"parts": "text"}}]})", ""},
      {R"({"ok": false, "error": "x"})", ""},
      {R"([1, 2])", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_extract_text(json::parse(c.answer)), c.text) << c.answer;
}

TEST(ExtractionInstruction, IsTheFixedTextWithItsTrailingSpace) {
  std::string s = EXTRACTION_INSTRUCTION;
  EXPECT_EQ(s.rfind("You are a Senior Trade Compliance Analyst enforcing U.S. Customs and Border Protection (CBP) "
                    "regulations.\nYour job",
                    0),
            0u);
  EXPECT_NE(s.find("under Chapter 99 (9903.88.69). \nSection 301 exclusions apply"), std::string::npos);
  EXPECT_NE(s.find("      \"exclusion_estimated_savings_pct\": 25\n    }\n  ]\n}"), std::string::npos);
  EXPECT_EQ(s.back(), '}');
  // The fixed length together with the checked fragments pins the instruction text exactly,
  // including a space before a newline.
  EXPECT_EQ(s.size(), 2340u);
}

// Each case fails before any backend call or retry sleep. The extension is taken after the last
// dot, so "invoice.PDF.bak" reports "bak" and "README" reports an empty extension.
TEST_F(AiWorkerTest, MissingFileAndUnsupportedExtensionsFailAtOnce) {
  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {dir.filePath("absent.pdf").toStdString(), "File not found"},
      {file("notes.txt", "hello"), "Unsupported file extension: txt"},
      {file("README", "hello"), "Unsupported file extension: "},
      {file("invoice.PDF.bak", "x"), "Unsupported file extension: bak"},
  };
  for (const auto& c : cases) {
    json r = parse(c.path);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], c.error);
    EXPECT_FALSE(r.contains("warning"));
    // The result carries the base name even when the file does not exist.
    EXPECT_EQ(r["filename"], std::filesystem::path(c.path).filename().string());
  }
  EXPECT_TRUE(backend.documents.empty());
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(AiWorkerTest, PdfIsSentAsInlineDataAfterTheInstructionAndPrecedents) {
  // Control and high bytes plus 1000 filler bytes check that the upload survives the base64 round
  // trip unchanged.
  std::string bytes = "%PDF-1.4\n\x01\x02\xff binary \x00 tail";
  bytes += std::string(1000, 'z');
  std::string path = file("scan.PDF", bytes);
  // A precedent text is joined to the instruction after a blank line in the first part, and the
  // file follows as the second part.
  json r = parse(path, "This broker has previously confirmed...\n- \"x\" -> 9401300010");
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(backend.documents.size(), 1u);
  const json& req = backend.documents[0];
  EXPECT_EQ(req["hwid"], "00112233aabbccdd");
  EXPECT_EQ(req["model"], "gemini-flash-latest");
  ASSERT_EQ(req["contents"].size(), 1u);
  const json& parts = req["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"],
            std::string(EXTRACTION_INSTRUCTION) + "\n\nThis broker has previously confirmed...\n- \"x\" -> 9401300010");
  EXPECT_EQ(parts[1]["inline_data"]["mime_type"], "application/pdf");
  QByteArray decoded = QByteArray::fromBase64(QByteArray::fromStdString(parts[1]["inline_data"]["data"]));
  EXPECT_EQ(decoded.toStdString(), bytes);

  // Extension matching ignores case, as b.JPEG shows. Without a precedent, the first part is the
  // bare instruction.
  for (auto [name, mime] :
       {std::pair{"a.jpg", "image/jpeg"}, {"b.JPEG", "image/jpeg"}, {"c.png", "image/png"}, {"d.webp", "image/webp"}}) {
    ASSERT_EQ(parse(file(name, "img"))["success"], true);
    EXPECT_EQ(backend.documents.back()["contents"][0]["parts"][1]["inline_data"]["mime_type"], mime);
    EXPECT_EQ(backend.documents.back()["contents"][0]["parts"][0]["text"], EXTRACTION_INSTRUCTION);
  }
}

TEST_F(AiWorkerTest, FencedReplyIsUnwrappedDefaultsFilledEmbeddingsAttached) {
  // The answer is wrapped in a json code fence and carries a warning. The fence must be stripped
  // and the warning passed through to the result.
  backend.script({{200, gemini_answer(std::string("```json\n") + kInvoice + "\n```",
                                      "You have used 80% of this month's documents.")}});
  std::string path = file("inv.pdf", "%PDF");
  json r = parse(path);
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["filename"], "inv.pdf");
  EXPECT_EQ(r["warning"], "You have used 80% of this month's documents.");
  const json& d = r["data"];
  // Missing header fields are filled (invoice_date becomes empty), and unknown keys like
  // extra_header are kept.
  EXPECT_EQ(d["invoice_date"], "");
  EXPECT_EQ(d["extra_header"]["kept"], true);
  ASSERT_EQ(d["items"].size(), 2u);
  const json& a = d["items"][0];
  const json& b = d["items"][1];
  EXPECT_EQ(a["exclusion_reasoning"], "Seating is not on the exclusion list.");
  // The second item sent no exclusion fields, so all four get defaults. The first item's own
  // reasoning is left as sent.
  EXPECT_EQ(b["exclusion_reasoning"], "Section 301 exclusion status not analyzed by AI.");
  EXPECT_EQ(b["exclusion_eligible"], false);
  EXPECT_EQ(b["exclusion_confidence"], 0);
  EXPECT_EQ(b["exclusion_estimated_savings_pct"], 0);
  EXPECT_EQ(a["pga_note"], "kept");
  EXPECT_EQ(a["original_path"], path);
  EXPECT_EQ(b["original_path"], path);
  // The leading values 1.0 and 2.0 show that embeddings are attached in item order.
  EXPECT_EQ(a["query_embedding"], json({1.0, 0.5, -0.25, 0.0}));
  EXPECT_EQ(b["query_embedding"], json({2.0, 0.5, -0.25, 0.0}));
  EXPECT_FALSE(a.contains("candidates"));  // no database, no reranking

  ASSERT_EQ(backend.embeds.size(), 1u);
  // Descriptions are trimmed before embedding, and both items travel in a single embed call.
  EXPECT_EQ(backend.embeds[0]["texts"], json({"Swivel office chair", "Oak table"}));
  EXPECT_EQ(backend.embeds[0]["task_type"], "RETRIEVAL_QUERY");
  EXPECT_EQ(backend.embeds[0]["output_dimensionality"], 768);
  EXPECT_TRUE(sleeps.empty());
}

// Each scripted failure repeats, so every case sees three document calls and two sleeps, of 2 and
// 4 seconds, before the error is returned.
TEST_F(AiWorkerTest, MalformedRepliesAreRetriedThriceThenReported) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error_start;
  } cases[] = {
      {"fence without json", 200, gemini_answer(std::string("```\n") + kInvoice + "\n```"),
       "AI reply is not valid JSON"},
      {"prose", 200, gemini_answer("Sorry, I cannot read this invoice."), "AI reply is not valid JSON"},
      {"record not a map", 200, gemini_answer("[1, 2]"), "AI reply is not a JSON object"},
      {"item not a map", 200, gemini_answer(R"({"items": [{"description": "a"}, "oops"]})"),
       "AI reply item 2 is not a JSON object"},
      {"blocked", 200, R"({"candidates": [{"finishReason": "SAFETY"}]})",
       "Gemini returned no text (possibly blocked by safety policy)"},
      {"refusal", 403, R"({"ok": false, "error": "License revoked"})", "License revoked"},
      {"refusal without text", 200, R"({"ok": false})", "AI backend error"},
      {"gateway", 502, "<html>bad gateway</html>", "HTTP 502"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps each case's log checks to its own lines.
    LogCapture logs;
    backend.script({{c.status, c.body}});
    backend.documents.clear();
    sleeps.clear();
    json r = parse(file("bad.pdf", "%PDF"));
    EXPECT_EQ(r["success"], false) << c.name;
    // rfind(prefix, 0) == 0 is a starts-with test, since some errors carry further detail after
    // the prefix.
    EXPECT_EQ(r["error"].get<std::string>().rfind(c.error_start, 0), 0u) << c.name << ": " << r["error"];
    EXPECT_EQ(r["warning"], "") << c.name;
    EXPECT_FALSE(r.contains("data")) << c.name;
    EXPECT_EQ(backend.documents.size(), 3u) << c.name;
    EXPECT_EQ(sleeps, (std::vector<double>{2, 4})) << c.name;
    EXPECT_TRUE(logs.contains("[bad.pdf] Communication failure (attempt 1/3), retry in 2s: " + c.error_start))
        << c.name;
    EXPECT_TRUE(logs.contains("[bad.pdf] Communication failure (attempt 2/3), retry in 4s: ")) << c.name;
    EXPECT_TRUE(logs.contains("[ERROR] core.ai_worker: [bad.pdf] Final retry exhausted: ")) << c.name;
  }
}

TEST_F(AiWorkerTest, ASecondAttemptThatSucceedsEndsTheRetries) {
  // One failure and then a success gives a single 2-second sleep, and the warning comes from the
  // successful reply.
  backend.script({{500, R"({"error": "upstream timeout"})"}, {200, gemini_answer(kInvoice, "90% used")}});
  json r = parse(file("retry.pdf", "%PDF"));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["warning"], "90% used");
  EXPECT_EQ(sleeps, (std::vector<double>{2}));
  EXPECT_EQ(backend.documents.size(), 2u);
}

TEST_F(AiWorkerTest, SizeLimitIsTwentyMebibytesInclusive) {
  std::string big = dir.filePath("big.pdf").toStdString();
  // The comma expression writes an empty file and then yields its path, which resize_file grows to
  // one byte over the limit.
  std::filesystem::resize_file((write_file_bytes(big, ""), big), MAX_FILE_SIZE + 1);
  json r = parse(big);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "File too large for AI analysis (20 MB max). Split the PDF and retry.");
  // The oversized file still goes through the full retry schedule but never reaches the backend.
  EXPECT_EQ(sleeps, (std::vector<double>{2, 4}));
  EXPECT_TRUE(backend.documents.empty());

  // At exactly MAX_FILE_SIZE the file is accepted and sent whole, which shows the limit is
  // inclusive.
  std::filesystem::resize_file(big, MAX_FILE_SIZE);
  r = parse(big);
  EXPECT_EQ(r["success"], true) << r.value("error", "");
  ASSERT_EQ(backend.documents.size(), 1u);
  EXPECT_EQ(QByteArray::fromBase64(
                QByteArray::fromStdString(backend.documents[0]["contents"][0]["parts"][1]["inline_data"]["data"]))
                .size(),
            MAX_FILE_SIZE);
}

TEST_F(AiWorkerTest, SpreadsheetIsSentAsCsvTextAndABrokenWorkbookFails) {
  std::string path = dir.filePath("lines.xlsx").toStdString();
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_string(ws, 0, 0, "Description", nullptr);
  worksheet_write_string(ws, 0, 1, "Qty", nullptr);
  worksheet_write_string(ws, 1, 0, "Chair, swivel", nullptr);
  worksheet_write_number(ws, 1, 1, 4, nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);

  ASSERT_EQ(parse(path)["success"], true);
  const json& parts = backend.documents.back()["contents"][0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"], EXTRACTION_INSTRUCTION);
  // The sheet becomes CSV text under a fixed heading. The cell containing a comma is quoted, and
  // the number 4 is written without a decimal.
  EXPECT_EQ(parts[1]["text"],
            "Trade document (invoice/packing list) extracted from Excel:\n\nDescription,Qty\n\"Chair, swivel\",4\n");

  backend.documents.clear();
  // A file with a ZIP signature that is not a workbook fails before any upload, yet it goes
  // through the same 2s and 4s sleeps.
  json r = parse(file("broken.xlsx", "PK\x03\x04 not really a workbook"));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"].get<std::string>().rfind("Cannot read the Excel workbook", 0), 0u) << r["error"];
  EXPECT_TRUE(backend.documents.empty());
  EXPECT_EQ(sleeps, (std::vector<double>{2, 4}));
}

// The parse still succeeds, only without embeddings, and the warning is logged once per file, not
// once per item.
TEST_F(AiWorkerTest, EmbeddingFailureKeepsTheParseAndLogsOnce) {
  struct Case {
    int status;
    int items;
    std::string message;
  } cases[] = {
      {503, 2,
       "Query embedding skipped (HTTP 503: embedding model overloaded); semantic rerank disabled for this file."},
      {200, 101, "Query embedding skipped (too many texts for one embed call (max 100)); semantic rerank disabled"},
  };
  // The second case sends 101 items, one over the stated limit of 100 texts per embed call, while
  // the backend itself would answer 200.
  for (const auto& c : cases) {
    backend.embed_status = c.status;
    json items = json::array();
    for (int i = 0; i < c.items; ++i)
      items.push_back({{"description", "line " + std::to_string(i)}});
    backend.script({{200, gemini_answer(json{{"items", items}}.dump())}});
    LogCapture logs;
    json r = parse(file("e.pdf", "%PDF"));
    ASSERT_EQ(r["success"], true);
    for (const auto& item : r["data"]["items"])
      EXPECT_FALSE(item.contains("query_embedding"));
    int warnings = 0;
    for (const auto& l : logs.lines())
      warnings += l.find("Query embedding skipped") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(logs.contains("[WARNING] core.ai_worker: " + c.message)) << c.message;
  }
}

// With a database, each line's pool comes from the catalog and the model's order picks the top 3.
class AiWorkerRerankTest : public AiWorkerTest {
 protected:
  void SetUp() override {
    AiWorkerTest::SetUp();
    db = std::make_unique<DatabaseManager>();
    db->initialize_schema();
    // Five catalog rows, three seating codes and two table codes, from which the rerank pools for
    // the two invoice lines are drawn.
    replace_hts_catalog(db->connection(), {{"9401300010", "Swivel seats with variable height, of wood", "Free", "", ""},
                                           {"9401300020", "Swivel seats, other", "Free", "", ""},
                                           {"9401710010", "Upholstered chairs with metal frames", "Free", "", ""},
                                           {"9403600080", "Other wooden furniture: table", "Free", "", ""},
                                           {"9403300000", "Wooden office table", "", "", ""}});
  }
  std::unique_ptr<DatabaseManager> db;
};

TEST_F(AiWorkerRerankTest, ModelOrderPicksTheTopThreeFromEachPool) {
  backend.rerank_reply = gemini_answer(
      R"({"rankings": [{"line": 1, "codes": ["9401.71.00.10", "1234567890", "9401300020", "9401710010", "9401300010"]},
                       {"line": 2, "codes": ["9403300000"]}, {"line": 7, "codes": ["9403600080"]}]})");
  json r = parse(file("rr.pdf", "%PDF"), "", db.get());
  ASSERT_EQ(r["success"], true);
  ASSERT_EQ(backend.reranks.size(), 1u);
  // Rerank calls use the same /api/gemini route with an empty unit, which FakeBackend sends to its
  // rerank branch.
  EXPECT_EQ(backend.reranks[0]["unit"], "");
  std::string prompt = backend.reranks[0]["contents"][0]["parts"][0]["text"];
  EXPECT_NE(prompt.find("Line 1: Swivel office chair"), std::string::npos);
  EXPECT_NE(prompt.find("- 9401300010: Swivel seats with variable height, of wood (general rate Free)"),
            std::string::npos);
  const json& a = r["data"]["items"][0];
  ASSERT_TRUE(a.contains("candidates"));
  std::vector<std::string> codes;
  for (const auto& c : a["candidates"])
    codes.push_back(c["hs_code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"9401710010", "9401300020", "9401300010"}));
  EXPECT_EQ(a["candidates"][0]["description"], "Upholstered chairs with metal frames");
  const json& b = r["data"]["items"][1];
  ASSERT_EQ(b["candidates"].size(), 1u);
  EXPECT_EQ(b["candidates"][0]["hs_code"], "9403300000");
}

TEST_F(AiWorkerRerankTest, SwitchedOffOrFailingRerankKeepsTheSearchOrder) {
  struct Case {
    const char* settings_extra;
    const char* reply;
    const char* log;
    size_t rerank_requests;
  } cases[] = {
      {R"(, "rerank_enabled": false)", "",
       "Rerank module unavailable (switched off in settings); keeping embedding order.", 0},
      {"", "I think the first one.", "Rerank skipped (Rerank reply is not valid JSON); keeping embedding order.", 1},
      {"", R"({"rankings": [{"line": "one", "codes": []}]})", "Rerank skipped (Rerank reply entry lacks", 1},
      {"", R"([["9401300010"]])", "Rerank skipped (Rerank reply has no rankings list)", 1},
  };
  for (const auto& c : cases) {
    // Settings are rewritten for each case. The first case switches reranking off, so no rerank
    // call is made at all.
    profile.write_settings(R"({"license_backend_url": ")" + backend.url() + "\"" + c.settings_extra + "}");
    db = std::make_unique<DatabaseManager>();
    backend.rerank_reply = gemini_answer(c.reply);
    backend.reranks.clear();
    LogCapture logs;
    json r = parse(file("off.pdf", "%PDF"), "", db.get());
    ASSERT_EQ(r["success"], true) << c.log;
    EXPECT_EQ(backend.reranks.size(), c.rerank_requests) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    // In every case items keep their embeddings but gain no candidates, so the search order
    // stands.
    for (const auto& item : r["data"]["items"]) {
      EXPECT_FALSE(item.contains("candidates")) << c.log;
      EXPECT_TRUE(item.contains("query_embedding")) << c.log;
    }
  }
}

TEST(RerankReply, OnlyPoolCodesInReplyOrderPerLine) {
  std::vector<json> pool1 = {{{"hs_code", "9401300010"}}, {{"hs_code", "9401300020"}}};
  std::vector<json> pool2 = {{{"hs_code", "8471300100"}}};
  std::vector<const std::vector<json>*> pools = {&pool1, &pool2};
  auto out = _parse_rerank_reply(
      "```json\n{\"rankings\": [{\"line\": 2, \"codes\": [\"8471.30.01.00\", 8471300100]}, "
      "{\"line\": 1, \"codes\": [\"9401300020\", \"9401300020\", \"9999999999\", \"9401.30.00.10\"]}, "
      "{\"line\": 1, \"codes\": [\"9401300010\"]}]}\n```",
      pools);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (std::vector<std::string>{"9401300020", "9401300010"}));
  EXPECT_EQ(out[1], (std::vector<std::string>{"8471300100"}));
  // A non-object entry or non-JSON text raises RerankError instead of returning a partial result.
  EXPECT_THROW(_parse_rerank_reply("{\"rankings\": [5]}", pools), RerankError);
  EXPECT_THROW(_parse_rerank_reply("not json", pools), RerankError);
}

TEST_F(AiWorkerTest, RerankSendsOneRequestPerTenLinesAndSkipsEmptyPools) {
  json items = json::array();
  std::vector<std::vector<json>> pools;
  for (int i = 0; i < 23; ++i) {
    items.push_back({{"description", "line " + std::to_string(i)}});
    // Item 5 gets an empty pool. It must come back empty and must not take a slot in any batch.
    pools.push_back(i == 5 ? std::vector<json>{}
                           : std::vector<json>{{{"hs_code", "94013000" + std::to_string(10 + i)}}});
  }
  // Every batch answers "line 1 → its only code".
  backend.rerank_reply = gemini_answer(R"({"rankings": [{"line": 1, "codes": ["9401300010"]}]})");
  auto out = rerank_items("hw", items, pools);
  EXPECT_EQ(backend.reranks.size(), 3u);  // 22 lines with a pool: 10 + 10 + 2
  ASSERT_EQ(out.size(), 23u);
  EXPECT_EQ(out[0], (std::vector<std::string>{"9401300010"}));
  for (int i = 1; i < 23; ++i)
    EXPECT_TRUE(out[i].empty() || i == 0) << i;
  EXPECT_TRUE(out[5].empty());
}

// Five recorded examples form one few-shot block that is appended to every document request. The
// missing third file fails locally without a request.
TEST_F(AiWorkerTest, WorkerRunsEachFileWithOneFewShotBlockAndSignals) {
  DatabaseManager db;
  db.initialize_schema();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(record_example(&db, "Example line " + std::to_string(i), "9401.30.00." + std::to_string(10 + i), {}));
  backend.script({{200, gemini_answer(kInvoice, "Fair use: 95% of the monthly allowance used.")}});

  AIWorker worker(
      QStringList{QString::fromStdString(file("one.pdf", "%PDF")), QString::fromStdString(file("two.png", "png")),
                  QString::fromStdString(dir.filePath("gone.pdf").toStdString())},
      &db);
  // A no-op sleep keeps the worker thread from waiting between retries.
  worker.set_retry_sleep([](double) {});
  std::mutex m;
  std::vector<QVariantMap> results;
  std::vector<QString> warnings;
  int finished = 0;
  // Direct connections run the slots on the emitting thread, so they fire without an event loop in
  // the test thread. The mutex guards the vectors they fill.
  QObject::connect(
      &worker, &ParseWorker::result_signal, &worker,
      [&](const QVariantMap& r) {
        std::lock_guard<std::mutex> l(m);
        results.push_back(r);
      },
      Qt::DirectConnection);
  QObject::connect(
      &worker, &ParseWorker::warning_signal, &worker,
      [&](const QString& w) {
        std::lock_guard<std::mutex> l(m);
        warnings.push_back(w);
      },
      Qt::DirectConnection);
  QObject::connect(
      &worker, &AIWorker::finished_signal, &worker, [&] { ++finished; }, Qt::DirectConnection);
  worker.start();
  // wait() blocks for up to 30 seconds until the thread finishes and returns false on timeout.
  ASSERT_TRUE(worker.wait(30000));

  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["filename"].toString(), "one.pdf");
  EXPECT_TRUE(results[0]["success"].toBool());
  EXPECT_EQ(results[0]["data"].toMap()["items"].toList().size(), 2);
  EXPECT_EQ(results[0]["data"].toMap()["total_amount"].toDouble(), 150.5);
  EXPECT_EQ(results[1]["filename"].toString(), "two.png");
  EXPECT_EQ(results[2]["error"].toString(), "File not found");
  // Each of the two successful replies carries the scripted warning, and the missing file adds
  // none.
  EXPECT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Fair use: 95% of the monthly allowance used.");
  EXPECT_EQ(finished, 1);

  ASSERT_EQ(backend.documents.size(), 2u);
  std::string expected = std::string(EXTRACTION_INSTRUCTION) + "\n\n" + few_shot_block(db);
  for (const auto& d : backend.documents)
    EXPECT_EQ(d["contents"][0]["parts"][0]["text"], expected);
  // The newest example is listed first, and codes appear without dots.
  EXPECT_NE(expected.find("- \"Example line 4\" -> 9401300014\n- \"Example line 3\" -> 9401300013"), std::string::npos);
  // The worker sends the install's own hwid, not the fixed one that parse() passes.
  EXPECT_EQ(backend.documents[0]["hwid"], load_secret().hwid);
}
