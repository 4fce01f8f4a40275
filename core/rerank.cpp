/*
 * Asks the AI backend to order each invoice line's candidate tariff codes and maps the answer back
 * onto those candidates. rerank_items keeps only items with a non-empty pool and sends them in
 * batches. For each batch, _rerank_prompt numbers the lines from 1 within that batch, and
 * _parse_rerank_reply turns the reply's line numbers back into batch positions. Failures of the
 * call or of the reply raise RerankError.
 */
#include "rerank.h"

#include <unordered_set>

#include "ai_worker.h"
#include "backend_client.h"
#include "db_core.h"
#include "learning_engine.h"

namespace {

std::string text_of(const nlohmann::json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A missing key or a non-object gives an empty string, so an incomplete item or record leaves a
// gap in the prompt instead of throwing.
std::string field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : text_of(*it);
}

std::string joined_list(const nlohmann::json& item, const char* key) {
  std::string out;
  if (!item.is_object()) return out;
  auto it = item.find(key);
  if (it == item.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    out += (out.empty() ? "" : ", ") + text_of(v);
  return out;
}

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Cuts at a UTF-8 character boundary.
std::string shorten(const std::string& s, size_t max_bytes) {
  // Steps back over continuation bytes (10xxxxxx) so the cut lands before a lead byte. With
  // max_bytes 4 and abc followed by a two-byte é, byte 4 is a continuation, so the result is
  // abc...
  if (s.size() <= max_bytes) return s;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
    --cut;
  return s.substr(0, cut) + "...";
}

}  // namespace

// An empty string means reranking is available. Only false, a numeric 0, or a string false, 0, off
// or no in any case switches it off; a missing, null or other value leaves it on.
std::string rerank_unavailable_reason(const DatabaseCore& db) {
  auto it = db.settings.is_object() ? db.settings.find("rerank_enabled") : db.settings.end();
  if (it == db.settings.end() || it->is_null()) return "";
  bool off = false;
  if (it->is_boolean())
    off = !it->get<bool>();
  else if (it->is_number())
    off = it->get<double>() == 0.0;
  else if (it->is_string()) {
    std::string v = it->get<std::string>();
    for (auto& c : v)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    off = v == "false" || v == "0" || v == "off" || v == "no";
  }
  return off ? "switched off in settings" : "";
}

std::string _rerank_prompt(const std::vector<const nlohmann::json*>& items,
                           const std::vector<const std::vector<nlohmann::json>*>& pools) {
  std::string p =
      "You are a licensed U.S. customs broker ranking USITC HTS 10-digit tariff lines for commercial invoice "
      "lines.\n"
      "For every invoice line below, order that line's own candidate codes from the most to the least appropriate "
      "classification. Use only codes listed under that line; never invent a code.\n"
      "Respond strictly in the following JSON format without any markdown blocks or extra text:\n"
      "{\"rankings\": [{\"line\": 1, \"codes\": [\"0000000000\", \"0000000000\"]}]}\n";
  // The line number written here is the batch position plus one, which _parse_rerank_reply relies
  // on to find the pool.
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = *items[i];
    p += "\nLine " + std::to_string(i + 1) + ": " + trimmed(field(item, "description")) + "\n";
    std::string subs = joined_list(item, "predicted_subheadings");
    if (!subs.empty()) p += "Predicted subheadings: " + subs + "\n";
    std::string kws = joined_list(item, "search_keywords");
    if (!kws.empty()) p += "Keywords: " + kws + "\n";
    p += "Candidates:\n";
    for (const auto& rec : *pools[i]) {
      p += "- " + field(rec, "hs_code") + ": " + shorten(field(rec, "description"), RERANK_DESCRIPTION_CHARS);
      std::string rate = field(rec, "general_rate");
      if (!rate.empty()) p += " (general rate " + rate + ")";
      p += "\n";
    }
  }
  return p;
}

std::vector<std::vector<std::string>> _parse_rerank_reply(
    const std::string& text, const std::vector<const std::vector<nlohmann::json>*>& pools) {
  nlohmann::json reply = nlohmann::json::parse(_strip_json_fence(text), nullptr, false);
  if (reply.is_discarded()) throw RerankError("Rerank reply is not valid JSON");
  if (!reply.is_object() || !reply.contains("rankings") || !reply["rankings"].is_array())
    throw RerankError("Rerank reply has no rankings list");
  // One slot per pool, so lines the reply never mentions keep an empty list.
  std::vector<std::vector<std::string>> out(pools.size());
  for (const auto& entry : reply["rankings"]) {
    if (!entry.is_object()) throw RerankError("Rerank reply entry is not an object");
    auto line = entry.find("line");
    auto codes = entry.find("codes");
    if (line == entry.end() || !line->is_number_integer() || codes == entry.end() || !codes->is_array())
      throw RerankError("Rerank reply entry lacks a line number or a codes list");
    int64_t n = line->get<int64_t>();
    if (n < 1 || n > static_cast<int64_t>(pools.size())) continue;  // a line that was not asked about
    auto& dest = out[static_cast<size_t>(n - 1)];
    if (!dest.empty()) continue;  // the first ranking of a line counts
    std::unordered_set<std::string> taken;
    // Each returned code is compared by its code_digits form against the line's own pool and
    // stored in the pool's hs_code spelling. Codes outside the pool are dropped, the taken set
    // skips repeats, and the order follows the reply.
    for (const auto& c : *codes) {
      if (!c.is_string()) continue;
      std::string digits = code_digits(c.get<std::string>(), 20);
      if (digits.empty()) continue;
      for (const auto& rec : *pools[static_cast<size_t>(n - 1)]) {
        std::string code = field(rec, "hs_code");
        if (code_digits(code, 20) == digits) {
          if (taken.insert(code).second) dest.push_back(code);
          break;
        }
      }
    }
  }
  return out;
}

std::vector<std::vector<std::string>> rerank_items(const std::string& hwid, const nlohmann::json& items,
                                                   const std::vector<std::vector<nlohmann::json>>& pools) {
  // Only positions present in both items and pools can be ranked, while result keeps one slot per
  // item, so extra items get an empty list.
  size_t n = items.is_array() ? std::min(items.size(), pools.size()) : 0;
  std::vector<std::vector<std::string>> result(items.is_array() ? items.size() : 0);
  std::vector<size_t> wanted;  // items that have a pool to order
  for (size_t i = 0; i < n; ++i)
    if (!pools[i].empty()) wanted.push_back(i);
  // With a batch size of 5 and 12 wanted items, the batches cover positions 0-4, 5-9 and 10-11.
  for (size_t start = 0; start < wanted.size(); start += RERANK_BATCH_SIZE) {
    size_t end = std::min(wanted.size(), start + RERANK_BATCH_SIZE);
    std::vector<const nlohmann::json*> batch_items;
    std::vector<const std::vector<nlohmann::json>*> batch_pools;
    for (size_t k = start; k < end; ++k) {
      batch_items.push_back(&items[wanted[k]]);
      batch_pools.push_back(&pools[wanted[k]]);
    }
    nlohmann::json contents = nlohmann::json::array(
        {{{"parts", nlohmann::json::array({{{"text", _rerank_prompt(batch_items, batch_pools)}}})}}});
    nlohmann::json answer = call_gemini(hwid, MODEL_NAME, contents, "");
    if (!answer.is_object()) throw RerankError("AI backend error");
    // An explicit ok of false is reported with the backend's error text when there is one.
    if (answer.contains("ok") && answer["ok"].is_boolean() && !answer["ok"].get<bool>()) {
      std::string err = answer.contains("error") ? text_of(answer["error"]) : "";
      throw RerankError(err.empty() ? "AI backend error" : err);
    }
    std::string text = _extract_text(answer);
    if (text.empty()) throw RerankError("Rerank reply is empty");
    auto ranked = _parse_rerank_reply(text, batch_pools);
    // Position k in wanted is position k-start in the batch's ranking. A throwing batch ends the
    // call, so rankings from earlier batches are not returned.
    for (size_t k = start; k < end; ++k)
      result[wanted[k]] = std::move(ranked[k - start]);
  }
  return result;
}
