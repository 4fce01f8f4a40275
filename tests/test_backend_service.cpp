// The backend service over real HTTP on 127.0.0.1 with its offline engine: request checks on every
// endpoint, the embedding answer, the CDN, the manifest, invoice reads, agent turns and reranking.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "backend_catalog.h"
#include "backend_service.h"
#include "http_client.h"
#include "offline_embedding.h"
#include "test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kHwid = "0123456789abcdef";

// EVP_EncodeBlock turns every 3 input bytes into 4 characters and pads the last group, so the
// buffer holds 4*ceil(n/3) characters; for "hello" (5 bytes) that is 4*((5+2)/3) = 8. The call
// returns the count of characters written, and the resize keeps the string at exactly that length.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Each test gets a fresh temporary profile holding a cdn folder with one rulings export, a
// secret.txt one level above the CDN, and a manifest. A BackendService built from options that
// point at these files has its routes registered on a loopback test server.
class BackendHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(profile_.root()) / "backend";
    fs::create_directories(dir_ / "cdn");
    // CdnServesFilesAndNothingElse reads this file back through /cdn and checks its ruling number.
    write_file_bytes((dir_ / "cdn" / "cross_rulings_export.json").string(), R"([{"ruling_number": "N270709"}])");
    // Sits beside the cdn folder, not inside it. No refused CDN path may ever return this text.
    write_file_bytes((dir_ / "secret.txt").string(), "outside the CDN");
    write_file_bytes((dir_ / "manifest.json").string(),
                     R"({"latest_app_version": "2.4.0", "latest_db_version": "1.0.1", "release_notes": "Fixes"})");
    backend::BackendOptions o;
    o.cdn_dir = (dir_ / "cdn").string();
    o.manifest_file = (dir_ / "manifest.json").string();
    o.usage_db = (dir_ / "usage.db").string();
    // A 2 MiB request-body limit. The 3 MiB body in the bad-input cases must get 413, while the 3
    // MiB CDN download in another test still gets 200, so the limit applies to request bodies
    // only.
    o.max_body_bytes = 2 * 1024 * 1024;
    // With an allowance of 2, the third counted document of a month is the first to carry the
    // fair-use warning.
    o.monthly_document_allowance = 2;
    service_ = std::make_unique<backend::BackendService>(o);
    // Routes must be on the server before start(), or the first requests would find no handler.
    service_->register_routes(http_.server());
    // start() returns the base URL that post() and get() put in front of every path.
    base_ = http_.start();
    // Stopping a server whose thread is not yet listening would not take: wait for it.
    for (int i = 0; i < 2000 && !http_.server().is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Sends a JSON POST with Connection: close, so every request opens and closes its own
  // connection.
  HttpResponse post(const std::string& path, const std::string& body) {
    HttpRequest r;
    r.url = base_ + path;
    r.method = "POST";
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Connection", "close"}};
    return http_request(r);
  }
  // Leaves the method at HttpRequest's default; the CDN tests use this for downloads.
  HttpResponse get(const std::string& path) {
    HttpRequest r;
    r.url = base_ + path;
    r.headers = {{"Connection", "close"}};
    return http_request(r);
  }
  // Builds a Gemini-shaped request with one content entry holding the given parts. The default
  // unit "document" makes the request count against the monthly allowance; the rerank and agent
  // tests pass "" so that nothing is counted.
  static json gemini_body(const json& parts, const std::string& unit = "document") {
    return json{{"hwid", kHwid}, {"model", "gemini-flash-latest"}, {"contents", {{{"parts", parts}}}}, {"unit", unit}};
  }
  // The answer text of a Gemini-shaped answer.
  static std::string answer_text(const HttpResponse& r) {
    // Throws if the body is not JSON, so call this only after checking that the status is 200.
    json a = json::parse(r.body);
    return a["candidates"][0]["content"]["parts"][0]["text"].get<std::string>();
  }

  // Members are destroyed in reverse order: service_ first, then the HTTP server, and the profile
  // whose root holds dir_ last.
  TempProfile profile_;
  fs::path dir_;
  TestHttpServer http_;
  std::unique_ptr<backend::BackendService> service_;
  std::string base_;
};

}  // namespace

// Each case is sent in turn to the same running server, so one bad request must not stop the
// server from handling the next.
TEST_F(BackendHttp, BadInputIsRefusedWithAClearErrorAndTheServiceKeepsServing) {
  json good_part = json::array({{{"text", "instruction"}}, {{"text", "Trade document"}}});
  // 101 texts, one more than the "max 100" limit of /api/embed.
  json over_limit = json::array();
  for (int i = 0; i < 101; ++i)
    over_limit.push_back("t" + std::to_string(i));
  // status is the expected HTTP code; error_part must appear somewhere in the JSON "error" string.
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    long status;
    const char* error_part;
  };
  // The codes used are 400 for a malformed shape, 413 for an oversize body, 415 for an unsupported
  // MIME type, 422 for content that cannot be read, and 501 for a free prompt the offline engine
  // cannot answer. The text-only "document without a document" case is refused, while the
  // spreadsheet test's text-only part, which carries a trade document, is accepted.
  const Case cases[] = {
      {"broken JSON", "/api/gemini", R"({"hwid": "0123)", 400, "not valid JSON"},
      {"array body", "/api/gemini", "[1, 2]", 400, "JSON object"},
      {"upper-case hwid", "/api/gemini",
       json{{"hwid", "0123456789ABCDEF"}, {"model", "m"}, {"contents", {{{"parts", good_part}}}}}.dump(), 400, "hwid"},
      {"short hwid", "/api/embed", R"({"hwid": "0123456789abcde", "texts": ["a"]})", 400, "hwid"},
      {"numeric hwid", "/api/manifest", R"({"hwid": 1234567890123456, "app_version": "1", "db_version": "1"})", 400,
       "hwid"},
      {"model path", "/api/gemini",
       json{{"hwid", kHwid}, {"model", "../x"}, {"contents", {{{"parts", good_part}}}}}.dump(), 400, "model"},
      {"contents not a list", "/api/gemini", json{{"hwid", kHwid}, {"model", "m"}, {"contents", "text"}}.dump(), 400,
       "contents"},
      {"empty contents", "/api/gemini", json{{"hwid", kHwid}, {"model", "m"}, {"contents", json::array()}}.dump(), 400,
       "contents"},
      {"part without content", "/api/gemini", gemini_body(json::array({json::object()})).dump(), 400, "either text"},
      {"text not a string", "/api/gemini", gemini_body(json::array({{{"text", 5}}})).dump(), 400, "text must be"},
      {"inline data without data", "/api/gemini",
       gemini_body(json::array({{{"inline_data", {{"mime_type", "application/pdf"}}}}})).dump(), 400, "inline_data"},
      {"unknown unit", "/api/gemini", gemini_body(good_part, "page").dump(), 400, "unit"},
      {"not Base64", "/api/gemini",
       gemini_body(
           json::array({{{"text", "i"}}, {{"inline_data", {{"mime_type", "application/pdf"}, {"data", "@@@@"}}}}}))
           .dump(),
       400, "Base64"},
      {"PDF that is not a PDF", "/api/gemini",
       gemini_body(json::array({{{"text", "i"}},
                                {{"inline_data", {{"mime_type", "application/pdf"}, {"data", b64("hello")}}}}}))
           .dump(),
       422, "not a PDF"},
      {"image that is not an image", "/api/gemini",
       gemini_body(json::array({{{"text", "i"}},
                                {{"inline_data", {{"mime_type", "image/png"}, {"data", b64("hello world")}}}}}))
           .dump(),
       422, "could not be read"},
      {"unsupported document type", "/api/gemini",
       gemini_body(
           json::array({{{"text", "i"}}, {{"inline_data", {{"mime_type", "text/html"}, {"data", b64("<p>")}}}}}))
           .dump(),
       415, "Unsupported"},
      {"document without a document", "/api/gemini", gemini_body(json::array({{{"text", "only"}}})).dump(), 400,
       "no document"},
      {"free prompt offline", "/api/gemini", gemini_body(json::array({{{"text", "Write a poem"}}}), "").dump(), 501,
       "offline engine"},
      {"too many texts", "/api/embed", json{{"hwid", kHwid}, {"texts", over_limit}}.dump(), 400, "max 100"},
      {"texts not a list", "/api/embed", json{{"hwid", kHwid}, {"texts", "abc"}}.dump(), 400, "texts"},
      {"dimension as text", "/api/embed",
       json{{"hwid", kHwid}, {"texts", {"a"}}, {"output_dimensionality", "768"}}.dump(), 400, "output_dimensionality"},
      {"unknown task type", "/api/embed", json{{"hwid", kHwid}, {"texts", {"a"}}, {"task_type", "SUMMARY"}}.dump(), 400,
       "task_type"},
      {"manifest without versions", "/api/manifest", json{{"hwid", kHwid}}.dump(), 400, "app_version"},
      {"body over the limit", "/api/embed", std::string(3 * 1024 * 1024, ' '), 413, "too large"},
  };
  for (const auto& c : cases) {
    HttpResponse r = post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // With allow_exceptions set to false, a body that is not JSON becomes a discarded value
    // instead of throwing. The next assertion then reports the case by name.
    json b = json::parse(r.body, nullptr, false);
    // ASSERT stops the loop at the first error body that is not shaped this way, since the
    // substring check below would make no sense without it.
    ASSERT_TRUE(b.is_object() && b.contains("error") && b["error"].is_string()) << c.name << ": " << r.body;
    EXPECT_NE(b["error"].get<std::string>().find(c.error_part), std::string::npos) << c.name << ": " << r.body;
  }
  // Still serving.
  HttpResponse ok = post("/api/embed", json{{"hwid", kHwid}, {"texts", {"steel bolts"}}}.dump());
  // This runs after every refusal, including the 3 MiB body, to show the server still answers a
  // valid request.
  EXPECT_EQ(ok.status, 200);
  // None of the refused documents was counted.
  EXPECT_EQ(service_->documents_this_month(kHwid), 0);
}

TEST_F(BackendHttp, EmbedAnswersOneUnitVectorPerTextInOrder) {
  // The number 42 is expected back as the text "42". The embedding compared below is computed from
  // the string form.
  json req{{"hwid", kHwid},
           {"texts", {"Office swivel chair", 42, "Olive oil"}},
           {"task_type", "RETRIEVAL_QUERY"},
           {"output_dimensionality", 1536}};
  HttpResponse r = post("/api/embed", req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  ASSERT_EQ(a["embeddings"].size(), 3u);
  std::vector<std::string> texts = {"Office swivel chair", "42", "Olive oil"};
  // The vectors must come back in request order, one for each text, including the number.
  for (size_t i = 0; i < 3; ++i) {
    // Query texts carry the tariff words for their goods words.
    auto expected = offline_embedding::embed(backend_catalog::expand_trade_terms(texts[i]), 1536);
    auto got = a["embeddings"][i]["values"].get<std::vector<float>>();
    ASSERT_EQ(got.size(), 1536u);
    // ASSERT_FLOAT_EQ allows a difference of 4 ULPs. The service and this test run the same embed
    // function, so the values must match within that tolerance.
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_FLOAT_EQ(got[k], expected[k]) << i << "/" << k;
  }
  // A dimension outside the allowed list is served as 768; no texts, no vectors.
  json odd = json::parse(
      post("/api/embed", json{{"hwid", kHwid}, {"texts", {"x"}}, {"output_dimensionality", 1000}}.dump()).body);
  // 1000 is not an allowed dimension, so 768 values come back.
  EXPECT_EQ(odd["embeddings"][0]["values"].size(), 768u);
  // Documents are embedded as they stand.
  json doc = json::parse(post("/api/embed", json{{"hwid", kHwid}, {"texts", {"Office swivel chair"}}}.dump()).body);
  auto plain = offline_embedding::embed("Office swivel chair", 768);
  auto got = doc["embeddings"][0]["values"].get<std::vector<float>>();
  for (size_t k = 0; k < plain.size(); ++k)
    ASSERT_FLOAT_EQ(got[k], plain[k]) << k;
  // An empty texts array is not an error. The answer parses as JSON and holds an empty embeddings
  // list.
  json none = json::parse(post("/api/embed", json{{"hwid", kHwid}, {"texts", json::array()}}.dump()).body);
  EXPECT_TRUE(none["embeddings"].empty());
}

TEST_F(BackendHttp, CdnServesFilesAndNothingElse) {
  // 3 MiB plus 17 bytes, larger than max_body_bytes, shows that downloads are not bound by the
  // request-body limit.
  std::string blob(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed of 7 makes the random bytes the same on every run. They include NULs and high
  // bytes, so the comparison checks that binary data passes through unchanged.
  std::mt19937 rng(7);
  for (auto& c : blob)
    c = static_cast<char>(rng());
  write_file_bytes((dir_ / "cdn" / "hts_embeddings.npy").string(), blob);
  HttpResponse r = get("/cdn/hts_embeddings.npy");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], std::to_string(blob.size()));
  // EXPECT_TRUE on ==, rather than EXPECT_EQ, avoids printing two 3 MiB strings when the check
  // fails.
  EXPECT_TRUE(r.body == blob);
  HttpResponse j = get("/cdn/cross_rulings_export.json");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(json::parse(j.body)[0]["ruling_number"], "N270709");

  // Percent-encoded ".." and "/", and a leading-dot name, are rejected with 400 before any file
  // lookup. An empty name, a missing file, the bare /cdn and a file outside the CDN path get 404.
  const std::pair<const char*, long> refused[] = {{"/cdn/%2e%2e%2fsecret.txt", 400},
                                                  {"/cdn/..%2Fsecret.txt", 400},
                                                  {"/cdn/.hidden", 400},
                                                  {"/cdn/sub%2Ffile", 400},
                                                  {"/cdn/", 404},
                                                  {"/cdn/missing.json", 404},
                                                  {"/cdn", 404},
                                                  {"/secret.txt", 404}};
  for (auto [path, status] : refused) {
    HttpResponse x = get(path);
    EXPECT_EQ(x.status, status) << path;
    EXPECT_EQ(x.body.find("outside the CDN"), std::string::npos) << path;
    // Every refusal, 400 or 404, must still be a JSON body with an error field.
    EXPECT_TRUE(json::parse(x.body, nullptr, false).contains("error")) << path << ": " << x.body;
  }
}

TEST_F(BackendHttp, ManifestComesFromTheOperatorFile) {
  // The client reports versions older than those in the manifest; the answer carries the file's
  // values as they stand.
  json req{{"hwid", kHwid}, {"app_version", "2.3.1"}, {"db_version", "1.0.0"}};
  HttpResponse r = post("/api/manifest", req.dump());
  ASSERT_EQ(r.status, 200);
  json m = json::parse(r.body);
  EXPECT_EQ(m["latest_app_version"], "2.4.0");
  EXPECT_EQ(m["release_notes"], "Fixes");
  // A broken operator file is the service's fault: 503, and the next good file is served again.
  write_file_bytes((dir_ / "manifest.json").string(), "{not json");
  EXPECT_EQ(post("/api/manifest", req.dump()).status, 503);
  write_file_bytes((dir_ / "manifest.json").string(), R"({"latest_app_version": "2.5.0"})");
  EXPECT_EQ(json::parse(post("/api/manifest", req.dump()).body)["latest_app_version"], "2.5.0");
}

TEST_F(BackendHttp, SpreadsheetDocumentIsReadAndCountedWithFairUseWarning) {
  // The first part is the instruction. The second is a CSV table taken from a spreadsheet, with
  // one invoice row that the offline engine must turn into an invoice with one item.
  json parts =
      json::array({{{"text", "You are a Senior Trade Compliance Analyst..."}},
                   {{"text",
                     "Trade document (invoice/packing list) extracted from Excel:\n\n"
                     "InvoiceNo,Date,Vendor,Origin,Description,Amount\n"
                     "DEMO-9401,2026-07-06,OfficePro Mfg,South Korea,Ergonomic Office Swivel Chair,4500.0\n"}}});
  // Three identical documents from one hwid: calls 1 and 2 fit the allowance of 2, and call 3 goes
  // over it.
  for (int call = 1; call <= 3; ++call) {
    HttpResponse r = post("/api/gemini", gemini_body(parts).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json a = json::parse(r.body);
    json inv = json::parse(answer_text(r));
    EXPECT_EQ(inv["invoice_number"], "DEMO-9401");
    ASSERT_EQ(inv["items"].size(), 1u);
    EXPECT_EQ(inv["items"][0]["description"], "Ergonomic Office Swivel Chair");
    // Allowance 2: the third document of the month carries the warning, and still gets its answer.
    EXPECT_EQ(a.contains("warning"), call == 3) << call;
    if (call == 3) {
      EXPECT_NE(a["warning"].get<std::string>().find("allowance of 2"), std::string::npos);
    }
  }
  // The document over the allowance is still counted, giving 3. Another hwid has its own count,
  // which stays 0.
  EXPECT_EQ(service_->documents_this_month(kHwid), 3);
  EXPECT_EQ(service_->documents_this_month("ffffffffffffffff"), 0);
  // Reranking and agent turns (unit empty) do not count.
  post("/api/gemini",
       gemini_body(json::array({{{"text", "Rerank.\nItem 1: chair\n- 9401.30.80.10 Swivel seats\n"}}}), "").dump());
  EXPECT_EQ(service_->documents_this_month(kHwid), 3);
}

TEST_F(BackendHttp, PdfInvoiceIsReadThroughMuPdf) {
  std::string pdf = shared_data_path("invoices/AzureInterior.pdf");
  // shared_data_path returns an empty string when the file is not present, and the test is
  // skipped.
  if (pdf.empty()) GTEST_SKIP() << "shared data absent";
  json parts =
      json::array({{{"text", "instruction"}},
                   {{"inline_data", {{"mime_type", "application/pdf"}, {"data", b64(read_file_bytes(pdf))}}}}});
  HttpResponse r = post("/api/gemini", gemini_body(parts).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  EXPECT_EQ(a["candidates"][0]["finishReason"], "STOP");
  json inv = json::parse(answer_text(r));
  EXPECT_EQ(inv["invoice_number"], "INV/2023/03/0008");
  EXPECT_EQ(inv["invoice_date"], "2023-03-20");
  EXPECT_EQ(inv["items"].size(), 4u);
  // Every item must carry all ten keys, whatever values the offline engine fills in.
  for (const auto& it : inv["items"])
    for (const char* k :
         {"description", "qty", "unit_price", "amount", "predicted_subheadings", "search_keywords",
          "exclusion_eligible", "exclusion_confidence", "exclusion_reasoning", "exclusion_estimated_savings_pct"})
      EXPECT_TRUE(it.contains(k)) << k;
}

TEST_F(BackendHttp, AgentConversationFollowsTheReplyContract) {
  std::string prompt = std::string("You are a grounded customs-classification agent. You may ONLY state facts.") +
                       "\n\nQUESTION:\nWhich HTS line fits stainless steel bolts under 7318.15?";
  json contents = json::array({{{"role", "user"}, {"parts", {{{"text", prompt}}}}}});
  // Each turn resends the whole history with unit "" so it is not counted. EXPECT, rather than
  // ASSERT, is used because a lambda returning json cannot hold ASSERT.
  auto turn = [&](const json& c) {
    HttpResponse r = post(
        "/api/gemini", json{{"hwid", kHwid}, {"model", "gemini-flash-latest"}, {"contents", c}, {"unit", ""}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(answer_text(r));
  };
  json first = turn(contents);
  EXPECT_EQ(first["action"], "tool");
  EXPECT_EQ(first["tool"], "hts_search");
  // The subheading comes from "7318.15" in the question, as six digits without the dot. The
  // keywords keep "stainless" and "steel" and shorten "bolts" to "bolt".
  EXPECT_EQ(first["arguments"]["subheadings"], json::array({"731815"}));
  EXPECT_EQ(first["arguments"]["keywords"], json::array({"stainless", "steel", "bolt"}));
  // The reply carries every key of the contract even when the action is "tool".
  for (const char* k : {"action", "tool", "arguments", "answer", "citations", "confidence", "status"})
    EXPECT_TRUE(first.contains(k)) << k;

  // A simulated hts_search observation with two candidates. The second has only an hs_code, so a
  // reply must not need the other fields.
  std::string obs1 =
      R"({"data": {"candidates": [{"description": "Of stainless steel", "exclusion_eligible": false, "general_rate": "Free", "hs_code": "7318155030", "pga_flags": ""}, {"hs_code": "7318155090"}]}, "tool": "hts_search"})";
  // The model's own reply goes back into the history before the user's observation, in the
  // alternating order the planner reads.
  contents.push_back({{"role", "model"}, {"parts", {{{"text", first.dump()}}}}});
  contents.push_back({{"role", "user"}, {"parts", {{{"text", obs1}}}}});
  json second = turn(contents);
  EXPECT_EQ(second["action"], "tool");
  EXPECT_EQ(second["tool"], "cross_lookup");
  // The planner takes the first candidate's code for the ruling lookup.
  EXPECT_EQ(second["arguments"]["hts_code"], "7318155030");

  std::string obs2 =
      R"({"data": {"exact_count": 1, "rulings": [{"collection": "NY", "ruling_date": "2021-05-01", "ruling_number": "N318888", "status": "active", "subject": "bolts"}]}, "tool": "cross_lookup"})";
  contents.push_back({{"role", "model"}, {"parts", {{{"text", second.dump()}}}}});
  contents.push_back({{"role", "user"}, {"parts", {{{"text", obs2}}}}});
  json final_reply = turn(contents);
  EXPECT_EQ(final_reply["action"], "final");
  EXPECT_EQ(final_reply["status"], "ok");
  // Joining both observations gives one text to search. Every cited id and quote must occur in it
  // as written.
  std::string evidence = obs1 + "\n" + obs2;
  ASSERT_GE(final_reply["citations"].size(), 2u);
  for (const auto& c : final_reply["citations"]) {
    // Every identifier and quote comes from the observations.
    EXPECT_NE(evidence.find(c["id"].get<std::string>()), std::string::npos) << c.dump();
    EXPECT_NE(evidence.find(c["quote"].get<std::string>()), std::string::npos) << c.dump();
  }
  // The order is the HTS candidate first, then the ruling from the cross_lookup observation.
  EXPECT_EQ(final_reply["citations"][0]["type"], "HTS_DB");
  EXPECT_EQ(final_reply["citations"][1]["id"], "N318888");

  // No candidates: the planner declares insufficient evidence instead of guessing.
  json empty = json::array(
      {contents[0],
       contents[1],
       {{"role", "user"}, {"parts", {{{"text", R"({"data": {"candidates": []}, "tool": "hts_search"})"}}}}}});
  json none = turn(empty);
  EXPECT_EQ(none["action"], "final");
  EXPECT_EQ(none["status"], "insufficient_evidence");
  EXPECT_TRUE(none["citations"].empty());
}

// The same code 9401.31.00.00 appears in both pools. It ranks first for the chair and last for the
// olive oil, so each pool is ranked on its own.
TEST_F(BackendHttp, RerankOrdersEachPoolBySimilarity) {
  std::string text =
      "Rerank the candidate HTS codes for each invoice line, best first.\n"
      "Item 1: Ergonomic office swivel chair\n"
      "- 7318.15.50.30 Screws and bolts of stainless steel\n"
      "- 9401.31.00.00 Swivel seats with variable height adjustment, of wood\n"
      "Item 2: extra virgin olive oil, 1 L bottles\n"
      "- 9401.31.00.00 Swivel seats with variable height adjustment, of wood\n"
      "- 1509.20.20.00 Extra virgin olive oil, in containers weighing under 18 kg\n";
  HttpResponse r = post("/api/gemini", gemini_body(json::array({{{"text", text}}}), "").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(answer_text(r));
  ASSERT_EQ(a["rankings"].size(), 2u);
  EXPECT_EQ(a["rankings"][0]["line"], 1);
  // Codes come back in the dotted form in which they were listed.
  EXPECT_EQ(a["rankings"][0]["codes"], json::array({"9401.31.00.00", "7318.15.50.30"}));
  EXPECT_EQ(a["rankings"][1]["codes"], json::array({"1509.20.20.00", "9401.31.00.00"}));

  // The form the program's reranker writes.
  std::string program_form =
      "You are a licensed U.S. customs broker ranking USITC HTS 10-digit tariff lines for commercial invoice lines.\n"
      "Respond strictly in the following JSON format without any markdown blocks or extra text:\n"
      "{\"rankings\": [{\"line\": 1, \"codes\": [\"0000000000\", \"0000000000\"]}]}\n"
      "\nLine 1: Extra virgin olive oil 1L\nPredicted subheadings: 150920\nKeywords: olive, oil\nCandidates:\n"
      "- 7318155030: Of stainless steel (general rate Free)\n"
      "- 1509202030: Certified organic extra virgin olive oil (general rate 5\u00a2/kg)\n";
  HttpResponse pf = post("/api/gemini", gemini_body(json::array({{{"text", program_form}}}), "").dump());
  ASSERT_EQ(pf.status, 200) << pf.body;
  EXPECT_EQ(json::parse(answer_text(pf)),
            (json{{"rankings", {{{"line", 1}, {"codes", {"1509202030", "7318155030"}}}}}}));

  // Pools can also arrive as a JSON object after a line of text. Here the bolt description puts
  // the stainless-steel code ahead of the swivel seats.
  json structured{{"items",
                   {{{"description", "stainless steel bolts"},
                     {"candidates",
                      {{{"hs_code", "9401310000"}, {"description", "Swivel seats"}},
                       {{"hs_code", "7318155030"}, {"description", "Bolts of stainless steel"}}}}}}}};
  HttpResponse s =
      post("/api/gemini", gemini_body(json::array({{{"text", "Rank these pools:\n" + structured.dump()}}}), "").dump());
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(json::parse(answer_text(s))["rankings"][0]["codes"], json::array({"7318155030", "9401310000"}));
}

// The relative cdn_dir "../cdn" is resolved against the config file's own directory:
// root/etc/../cdn becomes root/cdn.
TEST(BackendOptions, OperatorConfigFile) {
  TempProfile profile;
  fs::path dir = fs::path(profile.root()) / "etc";
  fs::create_directories(dir);
  write_file_bytes((dir / "backend.json").string(),
                   R"({"port": 9911, "cdn_dir": "../cdn", "manifest_file": "/srv/manifest.json",
                       "api_key_env": "TARVEXA_TEST_MODEL_KEY", "monthly_document_allowance": 5})");
  // api_key_env names the variable to read. It is set before the load and unset right after, so
  // the key must be read during load_options_file.
  setenv("TARVEXA_TEST_MODEL_KEY", "k-123", 1);
  backend::BackendOptions o;
  std::string err;
  ASSERT_TRUE(backend::load_options_file((dir / "backend.json").string(), o, err)) << err;
  unsetenv("TARVEXA_TEST_MODEL_KEY");
  EXPECT_EQ(o.port, 9911);
  EXPECT_EQ(o.cdn_dir, (fs::path(profile.root()) / "cdn").string());
  EXPECT_EQ(o.manifest_file, "/srv/manifest.json");
  EXPECT_EQ(o.api_key, "k-123");
  EXPECT_EQ(o.monthly_document_allowance, 5);
  // host was not in the file, so it keeps its loopback default.
  EXPECT_EQ(o.host, "127.0.0.1");  // loopback unless the operator says otherwise

  write_file_bytes((dir / "broken.json").string(), "[1, 2");
  // "[1, 2" is not valid JSON, yet the error names "not a JSON object". A missing file also
  // returns false.
  EXPECT_FALSE(backend::load_options_file((dir / "broken.json").string(), o, err));
  EXPECT_NE(err.find("not a JSON object"), std::string::npos);
  EXPECT_FALSE(backend::load_options_file((dir / "absent.json").string(), o, err));
}
