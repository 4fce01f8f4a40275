/*
 * Builds the Section 301 exclusion dataset from the Chapter 99 text. The text is split into lines
 * and the exclusion headings with their windows are collected. Then U.S. note 20 is walked from
 * subdivision (vvv): opening paragraphs become Section objects, and numbered items become Entry
 * objects that point at them. Each entry is matched by subdivision to a heading, which supplies
 * its dates, while its section's paragraph supplies the Section 301 list and the Federal Register
 * citations. One record is written per statistical reporting number, and oddities go to warnings
 * instead of stopping the run.
 */
#include "exclusion_dataset.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>

#include "csv_reader.h"
#include "text_util.h"

namespace {

using text_util::trim;

// Splits on '\n' and drops one trailing '\r' per line. Empty lines are kept, and text that ends in
// a newline, or empty text, yields a final empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Collapses runs of white space to one blank and drops soft hyphens (U+00AD).
std::string normalize_space(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xAD) {
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
      // A blank is written only before the next visible character and only once output has begun,
      // so leading and trailing white space vanish: "  a \t b " gives "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Page headers and footers that the PDF extraction interleaves with the notes.
bool is_page_furniture(const std::string& t) {
  static const std::regex roman("^[IVXLC]+$");
  // Page numbers have the form digits, dash, Roman numeral, dash, digits; a line holding only
  // Roman numerals is also dropped.
  static const std::regex page_no(R"(^\d+\s*-\s*[IVX]+\s*-\s*\d+$)");
  if (t.rfind("Harmonized Tariff Schedule of the United States", 0) == 0) return true;
  if (t == "Annotated for Statistical Reporting Purposes" || t == "U.S. Notes (con.)") return true;
  if (t.rfind("Note: The shaded areas", 0) == 0) return true;
  return std::regex_match(t, roman) || std::regex_match(t, page_no);
}

std::string utc_now_iso() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The Section 301 list whose duties an exclusion lifts, from the heading that imposed them.
std::optional<int> list_for_duty_heading(const std::string& heading) {
  static const std::map<std::string, int> lists = {
      {"9903.88.01", 1}, {"9903.88.02", 2}, {"9903.88.03", 3}, {"9903.88.04", 3}, {"9903.88.15", 4}};
  auto it = lists.find(heading);
  if (it == lists.end()) return std::nullopt;
  return it->second;
}

struct Section {
  std::string subdivision;  // vvv, www
  std::string part;         // i, ii, ... or "" when the subdivision has no parts
  std::string intro;
};

struct Entry {
  const Section* section;
  int number;
  std::string text;
};

// Headings of the form "9903.88.69 1/ Effective ... U.S. note 20(vvv) ...": the subdivision each
// covers and its window. The right-hand rate columns are cut off at the first run of 3+ blanks.
std::vector<ExclusionHeading> find_exclusion_headings(const std::vector<std::string>& lines) {
  static const std::regex start(R"(^(9903\.\d\d\.\d\d)\s+\S.*)");
  static const std::regex wide_gap(R"(\s{3,})");
  static const std::regex note(R"(note 20\(([a-z]+)\))");
  static const std::regex after(R"(on or after ([A-Z][a-z]+ \d{1,2}, \d{4}))");
  static const std::regex through(R"(through ([A-Z][a-z]+ \d{1,2}, \d{4}))");
  std::vector<ExclusionHeading> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string first = trim(lines[i]);
    if (first.rfind("9903.", 0) != 0) continue;
    std::smatch m;
    if (!std::regex_match(first, m, start)) continue;
    // The heading is copied out now because m is reused below for the note and date searches.
    std::string heading = m[1];
    std::string text;
    // A heading's text may wrap over up to 12 lines. Gathering stops at a blank line or the next
    // 9903. heading, and also after the line where dot leaders begin, since what follows them is
    // not heading text.
    for (size_t k = i; k < lines.size() && k < i + 12; ++k) {
      std::string t = trim(lines[k]);
      if (t.empty() || (k > i && t.rfind("9903.", 0) == 0)) break;
      // With submatch -1 the iterator yields the pieces between gaps, so the first piece is the
      // left column; a line without a wide gap is kept whole.
      std::sregex_token_iterator chunk(t.begin(), t.end(), wide_gap, -1);
      std::string left = chunk == std::sregex_token_iterator() ? t : std::string(*chunk);
      size_t dots = left.find("....");
      text += " " + left.substr(0, dots);
      if (dots != std::string::npos) break;
    }
    text = normalize_space(text);
    // Only headings whose text mentions an exclusion and names a note 20 subdivision are kept;
    // dates that are absent or unreadable leave their fields empty.
    if (text.find("exclusion") == std::string::npos || !std::regex_search(text, m, note)) continue;
    ExclusionHeading h;
    h.heading = heading;
    h.subdivision = m[1];
    if (std::regex_search(text, m, after)) h.effective_date = us_date_to_iso(m.str(1));
    if (std::regex_search(text, m, through)) h.expires_at = us_date_to_iso(m.str(1));
    found.push_back(h);
  }
  return found;
}

}  // namespace

std::string chapter99_text_to_utf8(std::string_view bytes) {
  // When drop_invalid_utf8 leaves the length unchanged, the bytes are taken as UTF-8. Otherwise
  // the whole text is read as Latin-1 and each byte from 0x80 up becomes two bytes, e.g. 0xE9
  // becomes 0xC3 0xA9; a sixteenth extra is reserved for that growth.
  if (drop_invalid_utf8(bytes).size() == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string read_chapter99_text(const std::string& path) {
  // gzopen and gzread also read a file that is not compressed, so plain and gzip text share this
  // path; the file is closed before either error is thrown.
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::string raw;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0)
    raw.append(buf, static_cast<size_t>(n));
  if (n < 0) {
    int code = 0;
    std::string msg = gzerror(f, &code);
    gzclose(f);
    throw std::runtime_error("cannot read " + path + ": " + msg);
  }
  gzclose(f);
  return chapter99_text_to_utf8(raw);
}

std::string us_date_to_iso(std::string_view text) {
  static const char* months[] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};
  static const std::regex date(R"(^\s*([A-Z][a-z]+)\s+(\d{1,2}),\s*(\d{4})\s*$)");
  std::string s(text);
  std::smatch m;
  if (!std::regex_match(s, m, date)) return "";
  // Only full, capitalised English month names match. The day is checked against 1 to 31 but not
  // against the month's length, and the year is copied as written.
  for (int i = 0; i < 12; ++i) {
    if (m.str(1) == months[i]) {
      int day = std::stoi(m.str(2));
      if (day < 1 || day > 31) return "";
      char buf[16];
      std::snprintf(buf, sizeof buf, "%s-%02d-%02d", m.str(3).c_str(), i + 1, day);
      return buf;
    }
  }
  return "";
}

Chapter99Exclusions extract_chapter99_exclusions(std::string_view utf8_text) {
  static const std::regex subdivision_start(
      R"(^\((vvv|www)\)\s+(?:\((i|ii|iii|iv|v|vi)\)\s+)?(The U\.S\. Trade Representative .*)$)");
  static const std::regex part_start(R"(^\((ii|iii|iv|v|vi)\)\s+(The U\.S\. Trade Representative .*)$)");
  static const std::regex entry_start(R"(^\((\d{1,4})\)\s+(.*)$)");
  static const std::regex next_note(R"(^\(\d+\)\s+\([a-z]\)\s)");
  static const std::regex stat_number(R"(\b(\d{4}\.\d{2}\.\d{4})\b)");
  static const std::regex citation(R"(\d+ Fed\. Reg\. \d+ \([A-Z][a-z]+ \d{1,2}, \d{4}\))");
  static const std::regex duty_heading(R"(imposed by heading (9903\.88\.\d\d))");

  const std::vector<std::string> lines = split_lines(utf8_text);
  Chapter99Exclusions out;
  out.headings = find_exclusion_headings(lines);

  // Walk U.S. note 20 from subdivision (vvv) to the start of the next note.
  std::vector<std::unique_ptr<Section>> sections;
  std::vector<Entry> entries;
  // Lines before the first (vvv) opening paragraph are skipped. That opening line then falls
  // through and is stored as the first Section, so sections is never empty below.
  bool inside = false;
  for (const auto& raw : lines) {
    std::string t = trim(raw);
    std::smatch m;
    if (!inside) {
      if (t.rfind("(vvv)", 0) != 0 || !std::regex_match(t, m, subdivision_start)) continue;
      inside = true;
    }
    if (t.empty() || is_page_furniture(t)) continue;
    if (std::regex_match(t, m, subdivision_start)) {
      sections.push_back(std::make_unique<Section>(Section{m[1], m[2], m[3]}));
      continue;
    }
    // A parenthesised number followed by a parenthesised lowercase letter marks the next note and
    // ends the walk. It is tested after section starts, so those lines take precedence.
    if (std::regex_search(t, next_note)) break;
    // A later part inherits the subdivision of the section before it; part (i) can appear only on
    // the subdivision's own opening line.
    if (std::regex_match(t, m, part_start) && !sections.empty()) {
      sections.push_back(std::make_unique<Section>(Section{sections.back()->subdivision, m[1], m[2]}));
      continue;
    }
    Section* current = sections.back().get();
    if (std::regex_match(t, m, entry_start)) {
      int number = std::stoi(m.str(1));
      // Numbering restarts at 1 in each section. After (7), "(8)" is taken, and "(10)" is taken
      // with a warning that it follows (7). "(3)", or any lower number, is not an entry start and
      // falls through as continuation text, so a wrapped line that begins with a parenthesised
      // number stays inside its entry.
      int expected = (!entries.empty() && entries.back().section == current) ? entries.back().number + 1 : 1;
      if (number == expected) {
        entries.push_back(Entry{current, number, m[2]});
        continue;
      }
      if (number > expected) {
        out.warnings.push_back("note 20(" + current->subdivision + ")" +
                               (current->part.empty() ? "" : "(" + current->part + ")") + ": entry (" +
                               std::to_string(number) + ") follows (" + std::to_string(expected - 1) + ")");
        entries.push_back(Entry{current, number, m[2]});
        continue;
      }
    }
    // A continuation line of the current entry, or of the section's opening paragraph.
    if (!entries.empty() && entries.back().section == current)
      entries.back().text += " " + t;
    else
      current->intro += " " + t;
  }
  if (sections.empty()) throw std::runtime_error("U.S. note 20(vvv) not found in the Chapter 99 text");

  // When several headings name one subdivision, the last one in the text wins.
  std::map<std::string, ExclusionHeading> by_subdivision;
  for (const auto& h : out.headings)
    by_subdivision[h.subdivision] = h;

  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    const Section& s = *e.section;
    auto hit = by_subdivision.find(s.subdivision);
    // A single entry whose subdivision lacks a heading with an expiry date aborts the whole
    // extraction, not just that entry.
    if (hit == by_subdivision.end() || hit->second.expires_at.empty()) {
      throw std::runtime_error("no exclusion heading with an expiry date for U.S. note 20(" + s.subdivision + ")");
    }
    const ExclusionHeading& heading = hit->second;
    std::string intro = normalize_space(s.intro);
    std::smatch m;
    std::optional<int> list;
    // Only the first "imposed by heading" in the opening paragraph is used; a heading missing from
    // the list table leaves list_number null.
    if (std::regex_search(intro, m, duty_heading)) list = list_for_duty_heading(m.str(1));
    std::string citations;
    for (std::sregex_iterator it(intro.begin(), intro.end(), citation), end; it != end; ++it) {
      if (!citations.empty()) citations += "; ";
      citations += it->str();
    }

    std::string text = normalize_space(e.text);
    std::string description;
    std::vector<std::string> codes;
    // The last "(described in" splits the entry. The text before it is the product description;
    // the rest, without its closing parenthesis, lists the numbers in ';'-separated clauses.
    size_t described = text.rfind("(described in");
    auto codes_in = [&](const std::string& s) {
      std::vector<std::string> found;
      for (std::sregex_iterator it(s.begin(), s.end(), stat_number), end; it != end; ++it) {
        if (std::find(found.begin(), found.end(), it->str(1)) == found.end()) found.push_back(it->str(1));
      }
      return found;
    };
    if (described == std::string::npos) {
      codes = codes_in(text);  // the entry names whole statistical lines only
    } else {
      description = trim(text.substr(0, described));
      std::string detail = text.substr(described + 1);
      if (!detail.empty() && detail.back() == ')') detail.pop_back();
      // Several clauses record how the goods moved between numbers; the current one carries
      // neither "prior to" nor "through".
      std::vector<std::string> clauses;
      size_t pos = 0;
      while (pos <= detail.size()) {
        size_t semi = detail.find(';', pos);
        clauses.push_back(detail.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
        if (semi == std::string::npos) break;
        pos = semi + 1;
      }
      for (const auto& c : clauses) {
        if (c.find("prior to") != std::string::npos || c.find("through") != std::string::npos) continue;
        for (auto& code : codes_in(c))
          if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
      }
      // If every clause is historical, the numbers of the last clause are used. Without any
      // "(described in", every number in the entry is taken in order of first appearance, with
      // duplicates dropped.
      if (codes.empty() && !clauses.empty()) codes = codes_in(clauses.back());
    }
    std::string note = "20(" + s.subdivision + ")" + (s.part.empty() ? "" : "(" + s.part + ")");
    if (codes.empty()) {
      out.warnings.push_back("note " + note + " entry (" + std::to_string(e.number) +
                             ") names no statistical reporting number");
      continue;
    }
    // This counts entries that produced records, not records: an entry naming three numbers adds
    // one here and three records below.
    ++out.entries;
    for (const auto& code : codes) {
      std::string normalized;
      // Dots are dropped, so "1234.56.7890" gives "1234567890".
      for (char c : code)
        if (c != '.') normalized.push_back(c);
      nlohmann::ordered_json r;
      r["hts_code"] = code;
      r["hts_code_normalized"] = normalized;
      r["ch99_heading"] = heading.heading;
      r["product_description"] =
          description.empty() ? "Products of China classified in statistical reporting number " + code : description;
      r["list_number"] = list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json(nullptr);
      r["us_note"] = note;
      r["item_number"] = e.number;
      r["status"] = "active";
      r["effective_date"] = heading.effective_date;
      r["expires_at"] = heading.expires_at;
      r["source_fr_doc"] = "";
      r["source_fr_citation"] = citations;
      records.push_back(std::move(r));
    }
  }

  nlohmann::ordered_json meta;
  meta["source"] = "HTSUS chapter 99, subchapter III, U.S. note 20";
  meta["edition"] = lines.empty() ? "" : trim(lines.front());
  meta["generated_at"] = utc_now_iso();
  meta["record_count"] = records.size();
  nlohmann::ordered_json headings = nlohmann::ordered_json::array();
  std::vector<ExclusionHeading> used;
  // Only headings for subdivisions that the walk actually opened go into the metadata, and
  // out.headings is narrowed to the same list afterwards.
  for (const auto& h : out.headings) {
    bool covers = false;
    for (const auto& sec : sections)
      covers = covers || sec->subdivision == h.subdivision;
    if (!covers) continue;
    used.push_back(h);
    headings.push_back({{"ch99_heading", h.heading},
                        {"us_note", "20(" + h.subdivision + ")"},
                        {"effective_date", h.effective_date},
                        {"expires_at", h.expires_at}});
  }
  meta["headings"] = headings;
  out.headings = used;
  out.dataset = nlohmann::ordered_json::array();
  // The metadata object comes first, followed by the records in entry order.
  out.dataset.push_back({{"_metadata", meta}});
  for (auto& r : records)
    out.dataset.push_back(std::move(r));
  return out;
}
