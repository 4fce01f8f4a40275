/*
 * Answers Agent Console turns and rerank requests offline, producing JSON text in the shapes the
 * console and reranker read. plan_agent_turn rebuilds its state on every call from the whole
 * conversation. It takes the question from the first content's text after "QUESTION:" and tool
 * observations from later user turns whose text is a JSON object with tool and data, then returns
 * one reply object. Reranking parses candidate pools from JSON or plain text, then orders each
 * pool by the catalog matcher's score or, for codes it lacks, by cosine similarity of offline
 * embeddings.
 */
#include "backend_agent.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <sstream>

#include "offline_embedding.h"
#include "text_util.h"

namespace backend_agent {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using text_util::trim;

using text_util::lower;

std::string digits_of(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

std::string dotted(const std::string& code) {
  if (code.size() != 10) return code;
  return code.substr(0, 4) + "." + code.substr(4, 2) + "." + code.substr(6, 2) + "." + code.substr(8, 2);
}

// All seven keys are always emitted in fixed order, and a null args or citations becomes an empty
// object or array.
std::string reply(const std::string& action, const std::string& tool, const ordered_json& args,
                  const std::string& answer, const ordered_json& citations, const std::string& confidence,
                  const std::string& status) {
  ordered_json r;
  r["action"] = action;
  r["tool"] = tool;
  r["arguments"] = args.is_null() ? ordered_json::object() : args;
  r["answer"] = answer;
  r["citations"] = citations.is_null() ? ordered_json::array() : citations;
  r["confidence"] = confidence;
  r["status"] = status;
  return r.dump();
}

// This is the reply whenever evidence is missing: a final answer with no text, no citations and
// low confidence.
std::string insufficient() {
  return reply("final", "", ordered_json::object(), "", ordered_json::array(), "low", "insufficient_evidence");
}

// Non-string values are serialized, so a numeric hs_code such as 8471300100 still yields its
// digits.
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

struct Observation {
  std::string tool;
  json data;
};

std::string question_of(const std::string& first_text) {
  size_t pos = first_text.find("QUESTION:");
  if (pos == std::string::npos) return {};
  // The question is everything after the 9-character marker, trimmed, and is empty when the marker
  // is absent.
  return trim(first_text.substr(pos + 9));
}

std::vector<std::string> code_subheadings(const std::string& question) {
  // Matches 4 digits followed by up to three more digit pairs, each optionally dot-prefixed,
  // bounded by a non-digit or the text edge on both sides.
  static const std::regex code_re(R"((?:^|[^\d])(\d{4}(?:\.?\d{2}){0,3})(?![\d]))");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(question.begin(), question.end(), code_re); it != std::sregex_iterator(); ++it) {
    std::string d = digits_of((*it)[1].str());
    if (d.size() < 4) continue;
    // A four-digit year is no heading.
    if (d.size() == 4 && (d.rfind("19", 0) == 0 || d.rfind("20", 0) == 0)) continue;
    // Example: "8471.30.01" gives digits 84713001 and subheading 847130, and "9401 chairs" gives
    // 9401. At most three distinct subheadings are kept, in order of appearance.
    std::string sub = d.substr(0, d.size() >= 6 ? 6 : 4);
    if (std::find(out.begin(), out.end(), sub) == out.end()) out.push_back(sub);
    if (out.size() >= 3) break;
  }
  return out;
}

}  // namespace

std::string content_text(const json& content) {
  std::string out;
  if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) return out;
  // Parts whose text is not a string are skipped, and the remaining texts are joined without
  // separators.
  for (const auto& p : content["parts"])
    if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
  return out;
}

bool is_agent_conversation(const json& contents) {
  if (!contents.is_array() || contents.empty()) return false;
  // Only the first content is checked, and only whether its trimmed text begins with the prompt
  // start.
  return trim(content_text(contents[0])).rfind(AGENT_PROMPT_START, 0) == 0;
}

std::vector<std::string> question_keywords(const std::string& question) {
  static const std::set<std::string> stop = {
      "what",     "which",      "is",       "are",     "the",       "for",
      "code",     "codes",      "hts",      "htsus",   "tariff",    "classification",
      "classify", "classified", "how",      "should",  "would",     "does",
      "do",       "can",        "could",    "please",  "item",      "items",
      "goods",    "product",    "products", "import",  "imported",  "importing",
      "into",     "from",       "under",    "with",    "about",     "tell",
      "find",     "give",       "me",       "my",      "our",       "this",
      "that",     "there",      "rate",     "rates",   "duty",      "duties",
      "ruling",   "rulings",    "cross",    "section", "exclusion", "exclusions",
      "heading",  "subheading", "number",   "and",     "any",       "have",
      "has",      "was",        "were",     "been",    "use",       "used",
      "made",     "want",       "need",     "know",    "hello",     "there",
      "hey",      "thanks",     "cbp",      "301",     "pga",       "flag",
      "flags",    "apply",      "applies",  "their",   "they",      "them",
      "its",      "who",        "why",      "when",    "where",     "get",
      "got",      "you",        "your",     "other",   "than",      "also",
      "being",    "line",       "lines",    "correct", "right",     "best",
      "likely",   "most",       "some",     "all",     "not",       "only",
      "just",     "fit",        "fits",     "suit",    "suits",     "belong",
      "belongs",  "fall",       "falls",    "should",  "under"};
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // Words under 3 letters and stop words are dropped, and the stop check uses the word before
    // stemming.
    if (cur.size() >= 3 && !stop.count(cur)) {
      std::string w = cur;
      // Example: "batteries" becomes "batter" and "chairs" becomes "chair", while "glass" keeps
      // its s because the letter before it is also s.
      if (w.size() > 4 && w.compare(w.size() - 3, 3, "ies") == 0)
        w = w.substr(0, w.size() - 3);
      else if (w.size() > 3 && w.back() == 's' && w[w.size() - 2] != 's')
        w.pop_back();
      // Keeps first-seen order, drops duplicates after stemming and stops at three keywords,
      // ignoring later words.
      if (std::find(out.begin(), out.end(), w) == out.end() && out.size() < 3) out.push_back(w);
    }
    cur.clear();
  };
  // The appended space flushes the last word, and any non-letter, digits included, ends a word.
  for (char ch : question + " ") {
    if (std::isalpha(static_cast<unsigned char>(ch)))
      cur += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    else
      flush();
  }
  return out;
}

std::string plan_agent_turn(const json& contents, const backend_catalog::CatalogMatcher*) {
  std::string question = question_of(content_text(contents[0]));
  std::vector<Observation> obs;
  bool repair_last = false;
  // Only turns after the first are read, and a turn with a role other than user is skipped. A turn
  // without a role counts as user.
  for (size_t i = 1; i < contents.size(); ++i) {
    const json& c = contents[i];
    if (c.value("role", "user") != "user") continue;
    std::string t = trim(content_text(c));
    // This is reassigned for every user turn before the text checks, so it reflects only the
    // latest user turn.
    repair_last = t.rfind("Your previous answer was rejected", 0) == 0;
    if (t.empty() || t[0] != '{') continue;
    // The non-throwing parse turns malformed JSON into a discarded value, which the object check
    // then ignores.
    json o = json::parse(t, nullptr, false);
    if (o.is_object() && o.contains("tool") && o["tool"].is_string() && o.contains("data"))
      obs.push_back({o["tool"].get<std::string>(), o["data"]});
  }

  if (obs.empty()) {
    // After a repair prompt with no observation there is nothing to ground an answer on.
    if (repair_last) return insufficient();
    std::vector<std::string> keywords = question_keywords(question);
    // Only codes the broker named: a guessed subheading would steer the search.
    std::vector<std::string> subs = code_subheadings(question);
    if (keywords.empty() && subs.empty()) return insufficient();
    ordered_json args{{"subheadings", subs}, {"keywords", keywords}};
    return reply("tool", "hts_search", args, "", ordered_json::array(), "low", "ok");
  }

  // The best candidate of the latest catalog search.
  const Observation* search = nullptr;
  const Observation* cross = nullptr;
  // Later observations overwrite earlier ones, so the last hts_search and the last cross_lookup
  // are used.
  for (const auto& o : obs) {
    if (o.tool == "hts_search") search = &o;
    if (o.tool == "cross_lookup") cross = &o;
  }
  json best;
  std::vector<std::string> others;
  if (search && search->data.is_object() && search->data.contains("candidates") &&
      search->data["candidates"].is_array()) {
    for (const auto& c : search->data["candidates"]) {
      if (!c.is_object()) continue;
      std::string code = digits_of(text_of(c.value("hs_code", json())));
      // Candidates without exactly 10 digits are skipped. The first valid one becomes best, and up
      // to two more become alternatives, in list order.
      if (code.size() != 10) continue;
      if (best.is_null())
        best = c;
      else if (others.size() < 2)
        others.push_back(code);
    }
  }
  if (best.is_null()) return insufficient();
  std::string code = digits_of(text_of(best["hs_code"]));
  // Step two of the plan is a cross_lookup on the best code with limit 5 before any final answer.
  // A repair prompt skips it and answers at once.
  if (!cross && !repair_last) {
    ordered_json args{{"hts_code", code}, {"limit", 5}};
    return reply("tool", "cross_lookup", args, "", ordered_json::array(), "low", "ok");
  }

  std::string desc = trim(text_of(best.value("description", json())));
  std::string rate = trim(text_of(best.value("general_rate", json())));
  std::string pga = trim(text_of(best.value("pga_flags", json())));
  bool excluded = best.value("exclusion_eligible", false) == true;
  ordered_json cites = ordered_json::array();
  cites.push_back({{"type", "HTS_DB"}, {"id", code}, {"quote", code}});
  std::ostringstream answer;
  answer << "The closest line in the local HTS catalog is " << dotted(code);
  if (!desc.empty()) answer << " (" << desc << ")";
  if (!rate.empty()) answer << ", general rate of duty " << rate;
  answer << ".";
  std::vector<std::string> rulings;
  // On the repair path the rulings stay empty and the no-ruling, PGA and exclusion sentences are
  // left out, so the only citation is the HTS_DB code.
  if (!repair_last && cross && cross->data.is_object() && cross->data.contains("rulings") &&
      cross->data["rulings"].is_array()) {
    for (const auto& r : cross->data["rulings"]) {
      if (!r.is_object()) continue;
      std::string n = text_of(r.value("ruling_number", json()));
      // Ruling numbers that are empty or carry surrounding whitespace are skipped, duplicates are
      // dropped and at most three are kept.
      if (trim(n).empty() || n != trim(n)) continue;
      if (std::find(rulings.begin(), rulings.end(), n) != rulings.end()) continue;
      rulings.push_back(n);
      if (rulings.size() >= 3) break;
    }
  }
  if (!rulings.empty()) {
    // Example: code 9401610010 is written as "subheading 9401.61".
    answer << " Active CBP CROSS rulings under subheading " << code.substr(0, 4) << "." << code.substr(4, 2) << ": ";
    for (size_t i = 0; i < rulings.size(); ++i) {
      answer << (i ? ", " : "") << rulings[i];
      cites.push_back({{"type", "CROSS_RULING"}, {"id", rulings[i]}, {"quote", rulings[i]}});
    }
    answer << ".";
  } else if (!repair_last) {
    answer << " No active CBP CROSS ruling was found under its subheading.";
  }
  if (!repair_last && !pga.empty()) {
    answer << " Partner agency flags for this line: " << pga << ".";
    cites.push_back({{"type", "PGA"}, {"id", code}, {"quote", code}});
  }
  if (!repair_last && excluded) {
    answer << " The catalog search reports an active Section 301 exclusion for this code.";
    cites.push_back({{"type", "EXCLUSION"}, {"id", code}, {"quote", code}});
  }
  if (!others.empty()) {
    answer << " Other candidates to review: ";
    for (size_t i = 0; i < others.size(); ++i)
      answer << (i ? ", " : "") << dotted(others[i]);
    answer << ".";
  }
  // Confidence is medium only when at least one ruling was cited, and low otherwise.
  return reply("final", "", ordered_json::object(), answer.str(), cites, rulings.empty() ? "low" : "medium", "ok");
}

namespace {

// Holds one invoice line's rerank input: its line number, its description and the candidate codes
// with optional text.
struct Pool {
  int item = 0;
  std::string description;
  std::vector<std::pair<std::string, std::string>> candidates;  // code, text
};

std::vector<Pool> pools_from_json(const std::string& text) {
  std::vector<Pool> pools;
  // Only the span from the first "{" to the last "}" is parsed, so prose around the object is
  // tolerated.
  size_t a = text.find('{'), b = text.rfind('}');
  if (a == std::string::npos || b == std::string::npos || b <= a) return pools;
  json j = json::parse(text.substr(a, b - a + 1), nullptr, false);
  if (!j.is_object() || !j.contains("items") || !j["items"].is_array()) return pools;
  int n = 0;
  for (const auto& it : j["items"]) {
    ++n;
    if (!it.is_object()) continue;
    Pool p;
    // The line number comes from an integer "line" field, or else from the item's 1-based
    // position, which also counts skipped non-object entries.
    p.item = it.contains("line") && it["line"].is_number_integer() ? it["line"].get<int>() : n;
    p.description = text_of(it.value("description", json()));
    json cands = it.contains("candidates") ? it["candidates"] : json::array();
    if (!cands.is_array()) continue;
    for (const auto& c : cands) {
      if (c.is_object()) {
        // hs_code is preferred and "code" is the fallback. Object candidates without a code are
        // dropped, and bare strings are taken as codes without text.
        std::string code = text_of(c.value("hs_code", c.value("code", json())));
        if (!code.empty()) p.candidates.emplace_back(code, text_of(c.value("description", json())));
      } else if (c.is_string()) {
        p.candidates.emplace_back(c.get<std::string>(), "");
      }
    }
    // Pools without candidates are kept here, whereas the text form removes them.
    pools.push_back(std::move(p));
  }
  return pools;
}

std::vector<Pool> pools_from_text(const std::string& text) {
  static const std::regex item_re(R"(^\s*(?:item|line)\s*#?\s*(\d+)\s*[:.)\-]\s*(.*)$)", std::regex::icase);
  static const std::regex cand_re(R"(^\s*(?:[-*\d]+[.)]?\s+)?(\d{4}\.?\d{2}\.?\d{2}\.?\d{2})\b\s*[-:|)]*\s*(.*)$)");
  std::vector<Pool> pools;
  std::istringstream is(text);
  std::string line;
  while (std::getline(is, line)) {
    std::smatch m;
    if (std::regex_match(line, m, item_re)) {
      Pool p;
      p.item = std::stoi(m[1]);
      p.description = trim(m[2]);
      static const std::regex desc_re(R"re(^(?:description\s*[:=]\s*)?"?([^"]*)"?)re", std::regex::icase);
      std::smatch d;
      if (std::regex_search(p.description, d, desc_re) && d[1].length() > 0) p.description = trim(d[1]);
      pools.push_back(std::move(p));
      continue;
    }
    // Candidate lines before the first item header are ignored, as is any line matching neither
    // pattern.
    if (!pools.empty() && std::regex_match(line, m, cand_re)) pools.back().candidates.emplace_back(m[1], trim(m[2]));
  }
  pools.erase(std::remove_if(pools.begin(), pools.end(), [](const Pool& p) { return p.candidates.empty(); }),
              pools.end());
  return pools;
}

}  // namespace

bool is_rerank_request(const std::string& text) {
  std::string l = lower(text);
  // A cheap keyword check runs first, and "rank" also matches "rerank" and "ranking".
  if (l.find("rank") == std::string::npos && l.find("reorder") == std::string::npos) return false;
  return !pools_from_json(text).empty() || !pools_from_text(text).empty();
}

std::optional<std::string> answer_rerank(const std::string& text, const backend_catalog::CatalogMatcher* matcher) {
  std::vector<Pool> pools = pools_from_json(text);
  // The JSON form wins, and text parsing is tried only when it yields no pool.
  if (pools.empty()) pools = pools_from_text(text);
  if (pools.empty()) return std::nullopt;
  constexpr int kDim = 512;
  ordered_json rankings = ordered_json::array();
  for (const auto& p : pools) {
    // The query embedding is built once per pool from the trade-term-expanded description and is
    // used only for codes the matcher cannot score.
    std::vector<float> q = offline_embedding::embed(backend_catalog::expand_trade_terms(p.description), kDim);
    std::vector<std::pair<double, std::string>> scored;
    for (size_t i = 0; i < p.candidates.size(); ++i) {
      const auto& [code, ctext] = p.candidates[i];
      double s = 0;
      std::optional<double> known = matcher ? matcher->score_code(p.description, code) : std::nullopt;
      if (known)
        s = *known;
      else
        s = offline_embedding::cosine(q, offline_embedding::embed(ctext, kDim));
      scored.emplace_back(s, code);
    }
    // The stable sort keeps request order among candidates with equal scores.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ordered_json codes = ordered_json::array();
    for (const auto& [s, c] : scored)
      codes.push_back(c);
    // Codes are returned exactly as written in the request, dotted or not.
    rankings.push_back({{"line", p.item}, {"codes", codes}});
  }
  return ordered_json{{"rankings", rankings}}.dump();
}

}  // namespace backend_agent
