/*
 * Loads the tariff catalog from USITC CSV or JSON exports (optionally gzip-compressed) or from an
 * SQLite table. Each row with at least eight code digits becomes a CatalogLine whose path joins
 * its indent-ordered ancestor descriptions. CatalogMatcher embeds every line's path into one flat
 * float matrix and indexes its words with rarity weights; its state is built once in the
 * constructor and only read afterwards. nearest ranks all lines for a description by embedding dot
 * product plus word cover, score_code applies the same formula to a single line, and keyword_reach
 * counts where a word occurs across descriptions.
 */
#include "backend_catalog.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "csv_reader.h"
#include "log.h"
#include "offline_embedding.h"
#include "sqlite_db.h"
#include "text_util.h"

namespace backend_catalog {

namespace {

const Logger& clog() {
  static Logger l("backend_catalog");
  return l;
}

using text_util::trim;

using text_util::lower;

using text_util::ends_with;

// Keeps the indent-ordered ancestors and appends one catalog line per code.
class PathBuilder {
 public:
  void add(int indent, const std::string& code_cell, const std::string& description) {
    if (indent < 0) indent = 0;
    // A row at the same or a shallower indent ends the scope of deeper ancestors. Example: after
    // indents 0, 1 and 2, a row at indent 1 pops the entries at 1 and 2, leaving the indent-0
    // heading as its only parent.
    while (!stack_.empty() && stack_.back().first >= indent)
      stack_.pop_back();
    std::string desc = trim(description);
    std::string code = catalog_code(code_cell);
    if (!code.empty()) {
      std::vector<std::string> parts;
      for (auto& [lvl, d] : stack_)
        parts.push_back(d);
      parts.push_back(desc);
      CatalogLine line{code, desc, join_path(parts)};
      auto it = index_.find(code);
      // A repeated code replaces the earlier line in place, keeping the first position, and index_
      // maps each code to its position in lines_.
      if (it == index_.end()) {
        index_.emplace(code, lines_.size());
        lines_.push_back(std::move(line));
      } else {
        lines_[it->second] = std::move(line);
      }
    }
    // Rows without a usable code, such as headings, still join the stack as ancestors for later
    // lines.
    stack_.emplace_back(indent, desc);
  }
  // Moves the lines out, leaving the builder without lines, so readers call it once after the last
  // row.
  std::vector<CatalogLine> take() { return std::move(lines_); }

 private:
  std::vector<std::pair<int, std::string>> stack_;
  std::vector<CatalogLine> lines_;
  std::unordered_map<std::string, size_t> index_;
};

// Any parse failure, including empty, non-numeric or out-of-range text, yields the fallback, and
// trailing text after the number is ignored.
int to_int(const std::string& s, int fallback) {
  try {
    size_t pos = 0;
    int v = std::stoi(trim(s), &pos);
    return v;
  } catch (...) {
    return fallback;
  }
}

// Plain-language goods words and the tariff schedule's words for them.
const std::vector<std::pair<std::string, std::string>>& trade_terms() {
  // expand_trade_terms tries every pair in order and each matching term adds its words, so "laptop
  // computer" gets both the laptop and the computer expansions.
  static const std::vector<std::pair<std::string, std::string>> terms = {
      {"chair", "seats"},
      {"sofa", "seats upholstered"},
      {"couch", "seats upholstered"},
      {"stool", "seats"},
      {"desk", "office furniture wooden"},
      {"table", "furniture"},
      {"cabinet", "furniture"},
      {"shelf", "furniture"},
      {"wardrobe", "furniture"},
      {"mattress", "mattresses bedding"},
      {"lamp", "lamps lighting fittings"},
      {"laptop", "automatic data processing machines portable"},
      {"notebook computer", "automatic data processing machines portable"},
      {"tablet", "automatic data processing machines portable"},
      {"ipad", "automatic data processing machines portable tablet"},
      {"computer", "automatic data processing machines"},
      {"monitor", "monitors display"},
      {"printer", "printing machinery printers"},
      {"smartphone", "telephones cellular networks"},
      {"phone", "telephones cellular networks"},
      {"iphone", "telephones cellular networks"},
      {"memory card", "semiconductor storage devices flash"},
      {"microsd", "semiconductor storage devices flash memory card"},
      {"sd card", "semiconductor storage devices flash"},
      {"usb drive", "semiconductor storage devices flash"},
      {"ssd", "semiconductor storage devices"},
      {"hard drive", "storage units disk drives"},
      {"game console", "video game consoles machines"},
      {"nintendo", "video game consoles machines"},
      {"playstation", "video game consoles machines"},
      {"xbox", "video game consoles machines"},
      {"game", "video game"},
      {"3ds", "video game consoles machines"},
      {"switch console", "video game consoles machines"},
      {"adapter", "static converters power supplies"},
      {"charger", "static converters battery chargers"},
      {"power supply", "static converters"},
      {"cable", "insulated electric conductors"},
      {"battery", "accumulators batteries lithium"},
      {"headphone", "headphones earphones"},
      {"speaker", "loudspeakers"},
      {"camera", "cameras digital"},
      {"television", "television reception apparatus"},
      {"tv", "television reception apparatus"},
      {"router", "apparatus transmission reception data"},
      {"circuit board", "printed circuit assemblies"},
      {"pcb", "printed circuits"},
      {"cover", "cases covers"},
      {"case", "cases containers"},
      {"bag", "handbags bags"},
      {"backpack", "bags"},
      {"shoe", "footwear"},
      {"sneaker", "footwear"},
      {"boot", "footwear"},
      {"shirt", "shirts"},
      {"t-shirt", "t-shirts knitted"},
      {"jacket", "jackets anoraks"},
      {"pant", "trousers"},
      {"jean", "trousers denim"},
      {"dress", "dresses"},
      {"sock", "hosiery socks"},
      {"toy", "toys"},
      {"doll", "dolls toys"},
      {"bicycle", "bicycles cycles"},
      {"tire", "pneumatic tires rubber"},
      {"tyre", "pneumatic tires rubber"},
      {"bolt", "bolts screws iron steel"},
      {"screw", "screws iron steel"},
      {"nut", "nuts threaded iron steel"},
      {"pipe", "tubes pipes"},
      {"tube", "tubes pipes"},
      {"valve", "taps cocks valves"},
      {"pump", "pumps liquids"},
      {"motor", "electric motors"},
      {"bearing", "ball bearings"},
      {"glove", "gloves"},
      {"mask", "protective masks"},
      {"bottle", "bottles"},
      {"olive oil", "olive oil virgin"},
      {"truffle", "mushrooms truffles"},
      {"beeswax", "beeswax insect waxes"},
      {"wax", "waxes"},
      {"coffee", "coffee roasted"},
      {"tea", "tea"},
      {"wine", "wine grapes"},
      {"garlic", "garlic vegetables"},
      {"steel", "iron steel"},
      {"stainless", "stainless steel"},
      {"aluminum", "aluminum"},
      {"aluminium", "aluminum"},
      {"plastic", "plastics"},
      {"wooden", "wood"},
      {"cotton", "cotton"},
      {"leather", "leather"},
      {"solar panel", "photovoltaic cells modules"},
      {"led", "light-emitting diodes"},
      {"brake", "brakes motor vehicles parts"},
      {"auto part", "parts accessories motor vehicles"},
  };
  return terms;
}

// The USITC text carries a little inline markup ("<il>6 mm</il>", "<i>Tuber</i>"): drop the tags.
std::string strip_markup(const std::string& s) {
  if (s.find('<') == std::string::npos) return s;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') {
      size_t j = i + 1;
      if (j < s.size() && s[j] == '/') ++j;
      size_t k = j;
      while (k < s.size() && k - j < 7 && std::isalpha(static_cast<unsigned char>(s[k])))
        ++k;
      // Only tags of 1 to 6 letters, optionally closing, are stripped. A "<" followed by anything
      // else, as in "< 5 mm", stays in the text.
      if (k > j && k < s.size() && s[k] == '>' && k - j <= 6) {
        i = k;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  try {
    return ::parse_csv(text);
  } catch (const CsvError&) {
    // A quoted field left open at the end: take it as closed there, as a reader of pasted text would.
    return ::parse_csv(text + "\"");
  }
}

std::string catalog_code(const std::string& cell) {
  std::string digits;
  for (char c : cell)
    if (c >= '0' && c <= '9') digits += c;
  // Fewer than 8 digits means a heading row with no line of its own. Eight or nine digits are
  // zero-padded and longer input is cut to 10, so "8471.30.01" gives 8471300100.
  if (digits.size() < 8) return {};
  if (digits.size() < 10) digits.append(10 - digits.size(), '0');
  return digits.substr(0, 10);
}

std::string join_path(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    std::string t = trim(strip_markup(p));
    // Trailing colons are removed so the ": " separator is not doubled.
    while (!t.empty() && t.back() == ':')
      t = trim(t.substr(0, t.size() - 1));
    if (t.empty()) continue;
    // Example: "Seats:", "<i>Other</i>" and "Of wood" join to "Seats: Other: Of wood", and empty
    // parts are skipped.
    if (!out.empty()) out += ": ";
    out += t;
  }
  return out;
}

CatalogReadResult read_usitc_csv_text(const std::string& text) {
  CatalogReadResult res;
  auto rows = parse_csv(text);
  if (rows.empty()) {
    res.error = "catalog CSV is empty";
    return res;
  }
  // The defaults assume the code in column 0 and the description in column 2. Header cells
  // containing hts, indent or description override them, and the last matching column wins.
  int code_col = 0, indent_col = -1, desc_col = 2;
  for (size_t c = 0; c < rows[0].size(); ++c) {
    std::string h = lower(trim(rows[0][c]));
    if (h.find("hts") != std::string::npos) code_col = static_cast<int>(c);
    if (h.find("indent") != std::string::npos) indent_col = static_cast<int>(c);
    if (h.find("description") != std::string::npos) desc_col = static_cast<int>(c);
  }
  // Without an indent column the description column is capped at 1. Every row then gets indent 0,
  // so it pops all ancestors and its path holds only its own text.
  if (indent_col < 0) desc_col = std::min(desc_col, 1);
  PathBuilder pb;
  // Row 0 is the header and is never read as data.
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    auto cell = [&](int c) { return c >= 0 && static_cast<size_t>(c) < row.size() ? row[c] : std::string(); };
    int indent = indent_col >= 0 ? to_int(cell(indent_col), 0) : 0;
    pb.add(indent, cell(code_col), cell(desc_col));
  }
  res.lines = pb.take();
  if (res.lines.empty()) {
    res.error = "catalog CSV holds no 10-digit lines";
    return res;
  }
  res.ok = true;
  return res;
}

CatalogReadResult read_usitc_json_text(const std::string& text) {
  CatalogReadResult res;
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // The non-throwing parse absorbs syntax errors, and only a top-level array is accepted.
  if (doc.is_discarded() || !doc.is_array()) {
    res.error = "catalog JSON is not a list";
    return res;
  }
  PathBuilder pb;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    auto str = [&](const char* k) {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return std::string();
      // Non-string values are serialized, so a numeric indent such as 2 reads as "2" and still
      // converts.
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    pb.add(to_int(str("indent"), 0), str("htsno"), str("description"));
  }
  res.lines = pb.take();
  if (res.lines.empty()) {
    res.error = "catalog JSON holds no 10-digit lines";
    return res;
  }
  res.ok = true;
  return res;
}

CatalogReadResult read_catalog_db(const std::string& path, const std::string& key) {
  CatalogReadResult res;
  try {
    SqlConnection db(path, SQLITE_OPEN_READONLY);
    if (!key.empty()) db.exec("PRAGMA key = " + sql_quote(key));
    auto st = db.prepare_once("SELECT hs_code, description FROM hts_catalog ORDER BY id");
    std::unordered_map<std::string, size_t> index;
    while (st->step()) {
      std::string code = catalog_code(st->get_text(0));
      if (code.empty()) continue;
      std::string desc = trim(st->get_text(1));
      // The table holds no hierarchy, so each path is only the line's own description, cleaned by
      // join_path.
      CatalogLine line{code, desc, join_path({desc})};
      auto it = index.find(code);
      if (it == index.end()) {
        index.emplace(code, res.lines.size());
        res.lines.push_back(std::move(line));
      } else {
        res.lines[it->second] = std::move(line);
      }
    }
  } catch (const std::exception& e) {
    // Any exception while opening, preparing or stepping ends the read with ok left false and the
    // message as error.
    res.error = std::string("catalog database unreadable: ") + e.what();
    return res;
  }
  if (res.lines.empty()) {
    res.error = "catalog database holds no lines";
    return res;
  }
  res.ok = true;
  return res;
}

std::optional<std::string> read_maybe_gzip(const std::string& path, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string raw = ss.str();
  // Input not starting with the gzip magic bytes 1f 8b is returned exactly as read.
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f || static_cast<unsigned char>(raw[1]) != 0x8b)
    return raw;
  z_stream zs{};
  // Window bits of 15 + 32 make zlib detect a gzip or zlib header automatically.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) {
    if (error) *error = "gzip decoder failed to start";
    return std::nullopt;
  }
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      if (error) *error = "corrupt gzip data in " + path;
      return std::nullopt;
    }
    // Each pass appends what inflate wrote into the 64 KiB buffer. The loop ends only at stream
    // end, so input that stops early fails with an error instead of returning partial text.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

CatalogReadResult read_catalog_file(const std::string& path, const std::string& db_key) {
  std::string p = lower(path);
  // The extension decides the reader, case-insensitively: database suffixes go to SQLite, .json or
  // .json.gz to the JSON reader, and everything else to CSV, compressed or not.
  if (ends_with(p, ".db") || ends_with(p, ".sqlite") || ends_with(p, ".sqlite3")) return read_catalog_db(path, db_key);
  std::string err;
  auto text = read_maybe_gzip(path, &err);
  if (!text) {
    CatalogReadResult res;
    res.error = err;
    return res;
  }
  if (ends_with(p, ".json") || ends_with(p, ".json.gz")) return read_usitc_json_text(*text);
  return read_usitc_csv_text(*text);
}

std::string expand_trade_terms(const std::string& description) {
  std::string low = " " + lower(description) + " ";
  // Punctuation becomes spaces and padding is added so a term can match as a whole word at either
  // end. Hyphens stay, so "t-shirt" remains one token.
  for (char& c : low)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = ' ';
  std::string extra;
  for (const auto& [term, words] : trade_terms()) {
    // Whole-word match, allowing a plural "s"/"es" after the term.
    size_t pos = 0;
    while ((pos = low.find(term, pos)) != std::string::npos) {
      bool left = pos > 0 && low[pos - 1] == ' ';
      size_t end = pos + term.size();
      // At most two letters from s and e may follow the term, so "chairs" and "tubes" match but
      // "chairman" does not.
      while (end < low.size() && (low[end] == 's' || low[end] == 'e') && end < pos + term.size() + 2)
        ++end;
      bool right = end < low.size() && low[end] == ' ';
      if (left && right) {
        extra += " " + words;
        break;
      }
      // A term adds its words at most once, and an occurrence that is not a whole word moves the
      // search past it.
      pos += term.size();
    }
  }
  // Example: "Oak chairs" becomes "Oak chairs | seats". cover_shares relies on the original text
  // being a prefix of this result.
  return extra.empty() ? description : description + " |" + extra;
}

CatalogMatcher::CatalogMatcher(std::vector<CatalogLine> lines, int dim) : lines_(std::move(lines)), dim_(dim) {
  // matrix_ is row-major, one row of dim_ floats per line in lines_ order.
  matrix_.assign(lines_.size() * static_cast<size_t>(dim_), 0.0f);
  lower_desc_.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    // by_code_ and lower_desc_ follow lines_ order, and a repeated code keeps its last index.
    by_code_[lines_[i].code] = i;
    lower_desc_.push_back(lower(lines_[i].description));
  }
  for (size_t i = 0; i < lines_.size(); ++i) {
    offline_embedding::embed_into(lines_[i].path, dim_, matrix_.data() + i * static_cast<size_t>(dim_));
    std::vector<std::string> words = offline_embedding::normalize_words(lines_[i].path);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    // Words are de-duplicated per line and rows arrive in increasing order, so each posting list
    // is sorted, which score_code's binary_search needs.
    for (auto& w : words)
      postings_[w].push_back(static_cast<uint32_t>(i));
  }
  const double n = static_cast<double>(std::max<size_t>(lines_.size(), 1));
  for (const auto& [w, rows] : postings_)
    idf_[w] = std::log(n / static_cast<double>(rows.size()));
  clog().info("Catalog matcher ready: " + std::to_string(lines_.size()) + " lines x " + std::to_string(dim_) + " dims");
}

// What the description's words found in a line's heading path add to the embedding similarity:
// up to this much when the path holds every word the catalog knows, each word weighted by its
// rarity (log of lines over lines holding it). The tariff words that the trade-term expansion
// adds count like the invoice's own ("aluminium" -> "aluminum").
constexpr double kWordCoverWeight = 1.0;
constexpr double kExpansionWordWeight = 1.0;

std::vector<std::pair<std::string, double>> CatalogMatcher::cover_shares(const std::string& description,
                                                                         const std::string& expanded) const {
  // Words of the raw description weigh 1, and expansion words enter only when not already present.
  // Each known word's share is weight times idf over the total, so shares sum to kWordCoverWeight;
  // idfs of 4.6 and 1.0 give shares of about 0.82 and 0.18.
  std::unordered_map<std::string, double> weights;
  for (const auto& w : offline_embedding::normalize_words(description))
    weights[w] = 1.0;
  // The expansion words are the text past the original description, which holds because
  // expand_trade_terms only appends.
  if (expanded.size() > description.size())
    for (const auto& w : offline_embedding::normalize_words(expanded.substr(description.size())))
      weights.emplace(w, kExpansionWordWeight);
  double total = 0;
  for (const auto& [w, weight] : weights) {
    auto it = idf_.find(w);
    if (it == idf_.end()) continue;  // a word the catalog never uses says nothing about a line
    total += weight * it->second;
  }
  std::vector<std::pair<std::string, double>> shares;
  // With no known word, or only words found in every line, the total is zero and there is no cover
  // at all.
  if (total <= 0) return shares;
  for (const auto& [w, weight] : weights) {
    auto it = idf_.find(w);
    if (it == idf_.end()) continue;
    shares.emplace_back(w, kWordCoverWeight * weight * it->second / total);
  }
  return shares;
}

std::vector<std::pair<size_t, double>> CatalogMatcher::nearest(const std::string& description, size_t k,
                                                               bool all_chapters) const {
  std::vector<std::pair<size_t, double>> out;
  if (lines_.empty() || k == 0) return out;
  std::string expanded = expand_trade_terms(description);
  std::vector<float> q = offline_embedding::embed(expanded, dim_);
  bool zero = std::all_of(q.begin(), q.end(), [](float v) { return v == 0.0f; });
  // A query with no embeddable content returns no matches rather than a ranking of ties.
  if (zero) return out;

  // Rarity-weighted cover of the description's words by each line's heading path.
  std::vector<double> cover(lines_.size(), 0.0);
  for (const auto& [word, share] : cover_shares(description, expanded))
    for (uint32_t row : postings_.at(word))
      cover[row] += share;

  std::vector<std::pair<size_t, double>> all;
  all.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    // Lines of chapters 98 and 99 are skipped unless all_chapters is set.
    if (!all_chapters && (lines_[i].code.compare(0, 2, "98") == 0 || lines_[i].code.compare(0, 2, "99") == 0)) continue;
    const float* row = matrix_.data() + i * static_cast<size_t>(dim_);
    float dot = 0;
    for (int d = 0; d < dim_; ++d)
      dot += row[d] * q[static_cast<size_t>(d)];
    // The score is the embedding dot product plus cover, so a line whose path holds every known
    // word gains up to 1.0.
    all.emplace_back(i, static_cast<double>(dot) + cover[i]);
  }
  size_t take = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<long>(take), all.end(), [](const auto& a, const auto& b) {
    // Ties break by lower line index, meaning catalog order, so the result is deterministic.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  all.resize(take);
  return all;
}

std::vector<std::string> CatalogMatcher::predict_subheadings(const std::string& description, size_t n) const {
  // Only the 40 best lines are examined, which bounds which subheadings can be found.
  return subheadings_of(nearest(description, 40), n);
}

// Similarity under which a catalog line is no evidence for a subheading ("LB40", "Misc").
constexpr double kMinSubheadingScore = 0.15;

std::vector<std::string> CatalogMatcher::subheadings_of(const std::vector<std::pair<size_t, double>>& matches,
                                                        size_t n) const {
  std::vector<std::string> out;
  for (const auto& [idx, score] : matches) {
    // Matches arrive best-first, so the first weak one ends the scan. Example: scores 0.6 and 0.5
    // for 847130 lines and 0.3 for an 847141 line, with n = 2, give 847130 and 847141.
    if (score < kMinSubheadingScore) break;  // below this the match says nothing
    std::string sub = lines_[idx].code.substr(0, 6);
    if (std::find(out.begin(), out.end(), sub) == out.end()) out.push_back(sub);
    if (out.size() >= n) break;
  }
  return out;
}

std::optional<size_t> CatalogMatcher::index_of(const std::string& code) const {
  // The code is normalised the way the readers normalise it, so dotted or 8-digit input finds its
  // line.
  auto it = by_code_.find(catalog_code(code));
  if (it == by_code_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Whether `keyword` found at `pos` of `text` stands there as a word: no letter before it, and
// after it nothing but an inflection ("s", "es", "y", "ies") up to the next non-letter.
bool word_at(const std::string& text, size_t pos, size_t len) {
  auto alpha = [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)) != 0; };
  if (pos > 0 && alpha(text[pos - 1])) return false;
  size_t end = pos + len;
  while (end < text.size() && alpha(text[end]))
    ++end;
  // Example: "bag" in "bags" stands as a word, while in "baggage" the tail "gage" rejects it.
  std::string tail = text.substr(pos + len, end - pos - len);
  return tail.empty() || tail == "s" || tail == "es" || tail == "y" || tail == "ies";
}

}  // namespace

CatalogMatcher::KeywordReach CatalogMatcher::keyword_reach(const std::string& keyword,
                                                           const std::vector<std::string>& headings) const {
  KeywordReach r;
  if (keyword.empty()) return r;
  for (size_t i = 0; i < lower_desc_.size(); ++i) {
    const std::string& d = lower_desc_[i];
    size_t pos = d.find(keyword);
    if (pos == std::string::npos) continue;
    // contained counts lines holding the keyword anywhere, and as_word counts those where at least
    // one occurrence stands as a word.
    ++r.contained;
    for (; pos != std::string::npos; pos = d.find(keyword, pos + 1))
      if (word_at(d, pos, keyword.size())) {
        ++r.as_word;
        break;
      }
    bool inside = std::any_of(headings.begin(), headings.end(),
                              [&](const std::string& h) { return lines_[i].code.compare(0, h.size(), h) == 0; });
    if (!inside) {
      ++r.outside;
      // outside_before counts outside lines whose code sorts before the first heading, comparing
      // only as many digits as that heading has.
      if (!headings.empty() && lines_[i].code.compare(0, headings.front().size(), headings.front()) < 0)
        ++r.outside_before;
    }
  }
  return r;
}

std::optional<double> CatalogMatcher::score_code(const std::string& description, const std::string& code) const {
  auto i = index_of(code);
  // A code absent from the catalog gives nullopt, which makes answer_rerank fall back to text
  // similarity.
  if (!i) return std::nullopt;
  const std::string expanded = expand_trade_terms(description);
  std::vector<float> q = offline_embedding::embed(expanded, dim_);
  const float* row = matrix_.data() + *i * static_cast<size_t>(dim_);
  double score = 0;
  for (int d = 0; d < dim_; ++d)
    score += static_cast<double>(row[d]) * q[static_cast<size_t>(d)];
  // The same word cover as nearest(), so a pool is ordered the way the matcher ranks lines.
  for (const auto& [word, share] : cover_shares(description, expanded)) {
    const auto& rows = postings_.at(word);
    if (std::binary_search(rows.begin(), rows.end(), static_cast<uint32_t>(*i))) score += share;
  }
  return score;
}

}  // namespace backend_catalog
