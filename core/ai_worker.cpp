/*
 * Turns one invoice file into a structured invoice record through the backend's language model,
 * retrying failed attempts with growing waits. parse_file checks that the file exists and has a
 * supported extension, adds any precedent text to the instruction, and calls run_attempt up to
 * MAX_RETRIES times. Each attempt packs the file as base64 inline data or as CSV from its first
 * sheet, sends it, unwraps and parses the JSON reply, and fills default exclusion fields. It then
 * adds a query embedding and reranked candidates to each item. Exceptions from the embedding,
 * candidate search and rerank calls are logged and leave the items as they were. AIWorker::run
 * loads the installation identifier and few-shot block once, then emits one result per file and a
 * final finished signal.
 */
#include "ai_worker.h"

#include <QByteArray>
#include <QFileInfo>
#include <QJsonDocument>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "backend_client.h"
#include "db_manager.h"
#include "hts_search.h"
#include "install_key.h"
#include "json_variant.h"
#include "learning_engine.h"
#include "log.h"
#include "rerank.h"
#include "spreadsheet.h"
#include "text_util.h"

namespace {

const Logger log_("core.ai_worker");

// One failed attempt; the message is what the broker reads when the last attempt fails too.
class AttemptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace

const char* const EXTRACTION_INSTRUCTION =
    R"INSTRUCTION(You are a Senior Trade Compliance Analyst enforcing U.S. Customs and Border Protection (CBP) regulations.
Your job is to analyze descriptions from commercial invoices and provide accurate data for USITC HTS (Harmonized Tariff Schedule) 10-digit mapping.

Absolutely no hallucinations or guesswork. Base your judgment strictly on the provided factual data.

Do NOT guess a single 10-digit code. Instead, provide the most accurate 4-to-6 digit subheadings and key commercial english nouns/synonyms used in the USITC tariff schedule.

Additionally, analyze whether each line item may qualify for a Section 301 Product Exclusion under Chapter 99 (9903.88.69). 
Section 301 exclusions apply to specific products imported from China that have been granted relief from the additional 25% tariff.
Key exclusion categories include: printed circuit assemblies, certain furniture parts, electronic components, industrial machinery parts, and consumer goods components listed in the USTR Federal Register notices.

Also, identify whether each item may be subject to Partner Government Agency (PGA) requirements at import.
PGA agencies include: FDA (food/drugs/medical devices), EPA (chemicals/pesticides/vehicles), CPSC (consumer product safety), APHIS (animals/plants/Lacey Act), FSIS (meat/poultry), FWS (wildlife/endangered species), FCC (radio frequency devices), NHTSA/DOT (vehicles/transportation), TTB (alcohol/tobacco), ATF (firearms/ammunition).
Flag items that likely trigger PGA review based on the product description and chapter.

You MUST respond strictly in the following JSON format without any markdown blocks or extra text:

{
  "invoice_number": "STRING",
  "vendor": "STRING",
  "invoice_date": "STRING (YYYY-MM-DD format if visible, else empty)",
  "total_amount": NUMBER,
  "items": [
    {
      "description": "ORIGINAL INVOICE DESCRIPTION",
      "qty": NUMBER,
      "unit_price": NUMBER,
      "amount": NUMBER,
      "predicted_subheadings": ["4 or 6 digit numbers, up to 3 candidates"],
      "search_keywords": ["2 or 3 essential english nouns/adjectives for DB search"],
      "exclusion_eligible": true/false,
      "exclusion_confidence": 0-100,
      "exclusion_reasoning": "Factual justification for eligibility or ineligibility in one clear English sentence.",
      "exclusion_estimated_savings_pct": 25
    }
  ]
})INSTRUCTION";

namespace {

using text_util::lower;

using text_util::trim;

std::string file_name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Takes the text after the last dot, lowercased: "Invoice.PDF" gives "pdf"; a name without a dot
// gives "", which parse_file rejects as unsupported.
std::string extension_of(const std::string& path) {
  std::string name = file_name_of(path);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
}

// Open and read failures both throw AttemptError, so they count as a failed attempt and are
// retried like network errors.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw AttemptError("Cannot read file: " + file_name_of(path));
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw AttemptError("Cannot read file: " + file_name_of(path));
  return data;
}

// A list of model-given values as text (numbers such as 9401 become "9401").
std::vector<std::string> text_list(const nlohmann::json& item, const char* key) {
  std::vector<std::string> out;
  auto it = item.find(key);
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

// null becomes "" so missing values compare as empty; other non-strings are serialised, e.g. 9401
// becomes "9401".
std::string as_text(const nlohmann::json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// PDF and image files (those with a MIME type) go as base64 inline data; the xlsx and xls files
// that parse_file also lets through go as CSV text of the first sheet. The size check runs before
// reading, so a file of exactly MAX_FILE_SIZE is still sent, and the message reports MAX_FILE_SIZE
// / (1024*1024), i.e. 20 MB.
nlohmann::json build_contents(const std::string& path, const std::string& ext, const std::string& instruction) {
  std::string mime = _mime_type_for(ext);
  if (!mime.empty()) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw AttemptError("Cannot read file: " + file_name_of(path));
    if (size > static_cast<uintmax_t>(MAX_FILE_SIZE))
      throw AttemptError("File too large for AI analysis (" + std::to_string(MAX_FILE_SIZE / (1024 * 1024)) +
                         " MB max). Split the PDF and retry.");
    std::string bytes = read_all(path);
    // fromRawData wraps bytes without copying, so bytes must stay alive until toBase64 has made
    // its own copy.
    std::string b64 =
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
    return nlohmann::json::array(
        {{{"parts", nlohmann::json::array({{{"text", instruction}},
                                           {{"inline_data", {{"mime_type", mime}, {"data", std::move(b64)}}}}})}}});
  }
  SheetReadResult sheet = read_first_sheet(path);
  if (!sheet.ok) throw AttemptError(sheet.error);
  std::string csv = rows_to_csv(sheet.rows);
  return nlohmann::json::array(
      {{{"parts", nlohmann::json::array(
                      {{{"text", instruction}},
                       {{"text", "Trade document (invoice/packing list) extracted from Excel:\n\n" + csv}}})}}});
}

// Only object items take part, and texts stay index-aligned with them: a missing description is
// sent as "" rather than skipped. No call is made when all texts are empty, and nothing is
// attached when the reply count differs from the item count.
void attach_query_embeddings(nlohmann::json& items, const std::string& hwid) {
  std::vector<nlohmann::json*> maps;
  for (auto& it : items)
    if (it.is_object()) maps.push_back(&it);
  if (maps.empty()) return;
  std::vector<std::string> texts;
  bool any = false;
  for (auto* it : maps) {
    auto d = it->find("description");
    texts.push_back(d == it->end() ? std::string() : trim(as_text(*d)));
    if (!texts.back().empty()) any = true;
  }
  if (!any) return;
  std::vector<std::vector<float>> vectors;
  try {
    vectors = call_embed(hwid, texts, EMBED_DEFAULT_MODEL, "RETRIEVAL_QUERY");
  } catch (const std::exception& e) {
    log_.warning(std::string("Query embedding skipped (") + e.what() + "); semantic rerank disabled for this file.");
    return;
  }
  if (vectors.size() != maps.size()) return;
  for (size_t i = 0; i < maps.size(); ++i)
    (*maps[i])["query_embedding"] = vectors[i];
}

// Needs a database; each item's pool stays index-aligned with item_list, empty for items without a
// query_embedding or whose candidate search threw.
void attach_reranked_candidates(nlohmann::json& items, const std::string& hwid, DatabaseCore* db) {
  if (!db) return;
  std::vector<nlohmann::json*> maps;
  for (auto& it : items)
    if (it.is_object()) maps.push_back(&it);
  if (maps.empty()) return;
  std::string unavailable = rerank_unavailable_reason(*db);
  if (!unavailable.empty()) {
    log_.warning("Rerank module unavailable (" + unavailable + "); keeping embedding order.");
    return;
  }
  std::vector<std::vector<nlohmann::json>> pools;
  nlohmann::json item_list = nlohmann::json::array();
  for (auto* it : maps) {
    item_list.push_back(*it);
    std::vector<nlohmann::json> pool;
    auto emb = it->find("query_embedding");
    if (emb != it->end() && emb->is_array()) {
      try {
        pool = hybrid_search(*db, text_list(*it, "predicted_subheadings"), text_list(*it, "search_keywords"),
                             emb->get<std::vector<float>>(), CANDIDATE_POOL);
      } catch (const std::exception& e) {
        log_.warning(std::string("Rerank candidate fetch failed (") + e.what() + "); keeping embedding order.");
        pool.clear();
      }
    }
    pools.push_back(std::move(pool));
  }
  std::vector<std::vector<std::string>> answer;
  try {
    answer = rerank_items(hwid, item_list, pools);
  } catch (const std::exception& e) {
    log_.warning(std::string("Rerank skipped (") + e.what() + "); keeping embedding order.");
    return;
  }
  // The shortest of the three lists bounds the loop, so a short rerank answer cannot index past
  // the pools.
  size_t n = std::min({maps.size(), pools.size(), answer.size()});
  for (size_t i = 0; i < n; ++i) {
    if (answer[i].empty()) continue;
    nlohmann::json chosen = nlohmann::json::array();
    // Keeps the reranker's order, takes at most three codes, and drops codes not found in that
    // item's pool: answer ["A","X","B","C","D"] with X absent gives A, B, C.
    for (const auto& code : answer[i]) {
      for (const auto& rec : pools[i]) {
        if (rec.is_object() && rec.contains("hs_code") && as_text(rec["hs_code"]) == code) {
          chosen.push_back(rec);
          break;
        }
      }
      if (chosen.size() == 3) break;
    }
    // Items with no matched code keep whatever "candidates" they already had.
    if (!chosen.empty()) (*maps[i])["candidates"] = std::move(chosen);
  }
}

// One attempt; throws AttemptError (or a transport/JSON error) when it fails.
nlohmann::json run_attempt(const std::string& file_path, const std::string& ext, const std::string& hwid,
                           const std::string& model, const std::string& instruction, DatabaseCore* db,
                           std::string& warning) {
  nlohmann::json contents = build_contents(file_path, ext, instruction);
  nlohmann::json answer = call_gemini(hwid, model, contents, "document");
  if (answer.is_object()) {
    auto w = answer.find("warning");
    // The warning is taken before the refusal check so a refused attempt still reports it; it is
    // only overwritten when the reply is an object, so parse_file returns the last warning seen.
    warning = w == answer.end() ? std::string() : as_text(*w);
  }
  // Refused means a non-object reply or an "ok" that is explicitly false; a reply without "ok"
  // counts as accepted.
  bool refused =
      !answer.is_object() || (answer.contains("ok") && answer["ok"].is_boolean() && !answer["ok"].get<bool>());
  if (refused) {
    std::string err;
    if (answer.is_object() && answer.contains("error")) err = as_text(answer["error"]);
    throw AttemptError(err.empty() ? "AI backend error" : err);
  }
  std::string text = _extract_text(answer);
  if (text.empty()) throw AttemptError("Gemini returned no text (possibly blocked by safety policy)");
  text = _strip_json_fence(text);
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw AttemptError(std::string("AI reply is not valid JSON: ") + e.what());
  }
  if (!record.is_object()) throw AttemptError("AI reply is not a JSON object");
  auto items = record.find("items");
  // Any non-object item fails the whole attempt, numbered from 1 in the message. Defaults are
  // added only for absent keys, so a value the model gave, even null, is kept.
  if (items != record.end() && items->is_array()) {
    size_t n = 0;
    for (auto& item : *items) {
      ++n;
      if (!item.is_object()) throw AttemptError("AI reply item " + std::to_string(n) + " is not a JSON object");
      item["original_path"] = file_path;
      if (!item.contains("exclusion_eligible")) item["exclusion_eligible"] = false;
      if (!item.contains("exclusion_confidence")) item["exclusion_confidence"] = 0;
      if (!item.contains("exclusion_reasoning")) item["exclusion_reasoning"] = DEFAULT_EXCLUSION_REASONING;
      if (!item.contains("exclusion_estimated_savings_pct")) item["exclusion_estimated_savings_pct"] = 0;
    }
  }
  if (!record.contains("invoice_date")) record["invoice_date"] = "";
  // Embeddings come first because the candidate search reads each item's query_embedding.
  if (items != record.end() && items->is_array()) {
    attach_query_embeddings(*items, hwid);
    attach_reranked_candidates(*items, hwid, db);
  }
  return record;
}

}  // namespace

// Expects a lowercase extension, which extension_of supplies; anything else, such as "xlsx", gives
// "".
std::string _mime_type_for(const std::string& ext) {
  if (ext == "pdf") return "application/pdf";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  return "";
}

// Reads candidates[0].content.parts[*].text and concatenates them; parts that are not objects or
// have no text are skipped, so parts [{"text":" {"}, {"x":1}, {"text":"} "}] give "{}".
std::string _extract_text(const nlohmann::json& answer) {
  if (!answer.is_object()) return "";
  auto cands = answer.find("candidates");
  if (cands == answer.end() || !cands->is_array() || cands->empty()) return "";
  const auto& first = (*cands)[0];
  if (!first.is_object()) return "";
  auto content = first.find("content");
  if (content == first.end() || !content->is_object()) return "";
  auto parts = content->find("parts");
  if (parts == content->end() || !parts->is_array()) return "";
  std::string text;
  for (const auto& p : *parts) {
    if (!p.is_object()) continue;
    auto t = p.find("text");
    if (t != p.end()) text += as_text(*t);
  }
  return trim(text);
}

// Only a lowercase "```json" prefix is handled. It drops the 7-character opening and the last 3
// characters: "```json\n{}\n```" (14 characters) becomes substr(7, 4) = "\n{}\n", trimmed to "{}".
// Fenced text shorter than 10 characters gives "".
std::string _strip_json_fence(const std::string& text) {
  if (text.rfind("```json", 0) != 0) return text;
  if (text.size() < 10) return "";
  return trim(text.substr(7, text.size() - 10));
}

nlohmann::json parse_file(const std::string& file_path, const std::string& hwid, const std::string& model_name,
                          const std::string& precedent_text, DatabaseCore* db, const RetrySleep& sleep) {
  const std::string name = file_name_of(file_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_path, ec))
    return {{"filename", name}, {"success", false}, {"error", "File not found"}};
  const std::string ext = extension_of(file_path);
  // Accepted extensions are pdf, jpg, jpeg, png, webp, xlsx and xls; the others fail at once
  // without contacting the backend.
  if (_mime_type_for(ext).empty() && ext != "xlsx" && ext != "xls")
    return {{"filename", name}, {"success", false}, {"error", "Unsupported file extension: " + ext}};

  std::string instruction = EXTRACTION_INSTRUCTION;
  if (!precedent_text.empty()) instruction += "\n\n" + precedent_text;
  std::string warning;
  std::string last_error;
  // Any std::exception fails the attempt and is retried. With BASE_DELAY 2 and 3 attempts the
  // waits are 2 s after the first failure and 4 s after the second, with no wait after the last.
  for (int attempt = 1; attempt <= MAX_RETRIES; ++attempt) {
    try {
      nlohmann::json record = run_attempt(file_path, ext, hwid, model_name, instruction, db, warning);
      return {{"filename", name}, {"success", true}, {"data", std::move(record)}, {"warning", warning}};
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    if (attempt < MAX_RETRIES) {
      int delay = BASE_DELAY * (1 << (attempt - 1));
      log_.warning("[" + name + "] Communication failure (attempt " + std::to_string(attempt) + "/" +
                   std::to_string(MAX_RETRIES) + "), retry in " + std::to_string(delay) + "s: " + last_error);
      // An injected sleep replaces the real wait, so tests run without delay.
      if (sleep)
        sleep(delay);
      else
        std::this_thread::sleep_for(std::chrono::seconds(delay));
    } else {
      log_.error("[" + name + "] Final retry exhausted: " + last_error);
    }
  }
  // The failure record carries the last attempt's error and the last warning seen.
  return {{"filename", name}, {"success", false}, {"error", last_error}, {"warning", warning}};
}

AIWorker::AIWorker(QStringList file_paths, DatabaseManager* db, QObject* parent)
    : ParseWorker(parent), file_paths_(std::move(file_paths)), db_(db) {}

AIWorker::AIWorker(const QString& file_path, DatabaseManager* db, QObject* parent)
    : AIWorker(QStringList{file_path}, db, parent) {}

// The identifier is loaded once. If that fails, every file gets a failure record without any
// backend call, and the few-shot block is not built; a failure building that block is only logged
// and the run goes on without it.
void AIWorker::run() {
  log_.info("[AI Worker] Gemini proxy connection established");
  std::string hwid;
  std::string key_error;
  try {
    hwid = load_secret().hwid;
  } catch (const std::exception& e) {
    key_error = e.what();
    log_.error("[AI Worker] Installation identifier unavailable: " + key_error);
  }
  std::string precedent;
  if (db_ && key_error.empty()) {
    try {
      precedent = few_shot_block(*db_);
    } catch (const std::exception& e) {
      log_.warning(std::string("[AI Worker] Few-shot block unavailable: ") + e.what());
    }
  }
  for (const QString& path : file_paths_) {
    nlohmann::json result;
    if (!key_error.empty()) {
      result = {{"filename", std::filesystem::path(path.toStdString()).filename().string()},
                {"success", false},
                {"error", "Installation key unavailable: " + key_error},
                {"warning", ""}};
    } else {
      result = parse_file(path.toStdString(), hwid, MODEL_NAME, precedent, db_, sleep_);
    }
    // One result per file, in input order; a warning signal follows only for a non-empty string
    // warning.
    emit result_signal(record_to_variant(result).toMap());
    auto w = result.find("warning");
    if (w != result.end() && w->is_string() && !w->get<std::string>().empty())
      emit warning_signal(QString::fromStdString(w->get<std::string>()));
  }
  // Emitted once, after every file has produced its result.
  emit finished_signal();
}
