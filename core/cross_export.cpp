/*
 * Converts CROSS search metadata, one JSON object per line, into a list of ruling entries keyed by
 * ruling number. Each line becomes a fresh entry with an uppercased or derived collection, an ISO
 * date where the form is known, a status and deduplicated normalised codes. field() accepts
 * several spellings of each key. A map from ruling number to list index makes a repeated number
 * merge into its first entry, and CrossExportReport counts what was skipped, merged or dropped.
 */
#include "cross_export.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <unordered_map>

#include "cross_rulings.h"
#include "install_key.h"
#include "pyjson.h"
#include "text_util.h"

namespace {

using ojson = nlohmann::ordered_json;

// The first of `names` that the record holds with a non-null value.
const ojson* field(const ojson& rec, std::initializer_list<const char*> names) {
  // Null values are skipped so the next spelling is tried: {"ruling_number": null, "rulingNumber":
  // "N012345"} yields "N012345".
  for (const char* n : names) {
    auto it = rec.find(n);
    if (it != rec.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string text_of(const ojson* v) {
  if (!v) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

using text_util::trim;

using text_util::lower;

// Only booleans, non-empty arrays and non-blank strings count as true; numbers and objects are
// false, so a flag of 1 or an empty revokedBy list leaves a ruling active.
bool truthy(const ojson* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_array() || v->is_string()) return !v->empty() && !(v->is_string() && trim(v->get<std::string>()).empty());
  return false;
}

// Revoked when CROSS says so by flag, by a list of revoking rulings, or in the status text.
std::string status_of(const ojson& rec) {
  if (truthy(field(
          rec, {"isRevokedByOperationalLaw", "is_revoked_by_operational_law", "is_revoked", "isRevoked", "revoked"})))
    return "revoked";
  if (truthy(field(rec, {"revokedBy", "revoked_by"}))) return "revoked";
  // Case-insensitive substring test, so a status of "Revoked by operation of law" gives "revoked".
  if (lower(text_of(field(rec, {"status"}))).find("revoked") != std::string::npos) return "revoked";
  return "active";
}

// The cited codes: a list of CROSS codes, or one text with several separated by ",", ";" or blanks.
std::vector<std::string> cited_codes(const ojson& rec) {
  std::vector<std::string> raw;
  const ojson* t = field(rec, {"tariffs", "hts_codes", "tariff_numbers"});
  if (!t) return raw;
  if (t->is_array()) {
    for (const auto& c : *t)
      raw.push_back(c.is_string() ? c.get<std::string>() : c.dump());
  } else {
    // Periods are not separators, so "1901.20.6500; 8471.30" splits into two tokens, both left for
    // normalize_code.
    std::string s = text_of(t), cur;
    for (char c : s) {
      if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c))) {
        if (!cur.empty()) raw.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) raw.push_back(cur);
  }
  return raw;
}

void merge_into(ojson& entry, const ojson& fresh, CrossExportReport& rep) {
  for (const char* key : {"collection", "subject", "ruling_date", "status"}) {
    // Every key is a string in entries built by append_cross_jsonl, so get<std::string> holds;
    // empty fresh values never overwrite earlier ones.
    const std::string v = fresh[key].get<std::string>();
    if (!v.empty()) entry[key] = v;
  }
  for (const auto& c : fresh["hts_codes"]) {
    bool seen = false;
    for (const auto& have : entry["hts_codes"])
      seen = seen || have == c;
    if (!seen) {
      entry["hts_codes"].push_back(c);
      ++rep.codes;
    }
  }
}

}  // namespace

std::string cross_collection(std::string_view number) {
  if (number.empty()) return "";
  // Only the first character decides, case-insensitively: "n012345" gives "NY", "H301234" gives
  // "HQ", and an all-digit "123456" also gives "HQ".
  const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(number[0])));
  if (first == 'N') return "NY";
  if (first == 'H' || first == 'W') return "HQ";
  if (number.size() == 6 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "HQ";
  return "";
}

std::optional<std::string> cross_date(std::string_view t) {
  auto digits = [&](size_t from, size_t n) {
    if (from + n > t.size()) return false;
    for (size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  // YYYY-MM-DD, optionally followed by a time.
  if (digits(0, 4) && t.size() >= 10 && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) &&
      (t.size() == 10 || t[10] == 'T' || t[10] == ' '))
    return std::string(t.substr(0, 10));
  // M/D/YYYY or MM/DD/YYYY.
  size_t s1 = t.find('/');
  size_t s2 = s1 == std::string_view::npos ? s1 : t.find('/', s1 + 1);
  // Needs one or two digits before each slash and exactly four after the second: "3/7/2015"
  // becomes "2015-03-07", while "3/7/15" is not recognised.
  if (s2 != std::string_view::npos && s1 >= 1 && s1 <= 2 && s2 - s1 - 1 >= 1 && s2 - s1 - 1 <= 2 &&
      t.size() == s2 + 5 && digits(0, s1) && digits(s1 + 1, s2 - s1 - 1) && digits(s2 + 1, 4)) {
    std::string m(t.substr(0, s1)), d(t.substr(s1 + 1, s2 - s1 - 1));
    if (m.size() == 1) m = "0" + m;
    if (d.size() == 1) d = "0" + d;
    return std::string(t.substr(s2 + 1, 4)) + "-" + m + "-" + d;
  }
  return std::nullopt;
}

bool append_cross_jsonl(std::istream& in, ojson& list, CrossExportReport* report, std::string* error) {
  CrossExportReport local;
  CrossExportReport& rep = report ? *report : local;
  if (!list.is_array()) list = ojson::array();
  std::unordered_map<std::string, size_t> position;
  // Existing entries are indexed first so incoming lines merge into them rather than duplicating
  // them.
  for (size_t i = 0; i < list.size(); ++i)
    position[list[i].value("ruling_number", "")] = i;

  std::string line;
  size_t line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    // Blank lines are skipped uncounted, but line_no still advances so error messages match the
    // input's line numbers.
    if (trim(line).empty()) continue;
    ++rep.lines;
    ojson rec;
    try {
      rec = ojson::parse(line);
    } catch (const std::exception& e) {
      // Entries from earlier lines stay appended to `list` when a later line fails.
      if (error) *error = "line " + std::to_string(line_no) + ": " + e.what();
      return false;
    }
    if (!rec.is_object()) {
      if (error) *error = "line " + std::to_string(line_no) + ": not a JSON object";
      return false;
    }
    const std::string number = trim(text_of(field(rec, {"ruling_number", "rulingNumber"})));
    if (number.empty()) {
      ++rep.skipped_no_number;
      continue;
    }
    ojson entry;
    entry["ruling_number"] = number;
    std::string collection = trim(text_of(field(rec, {"collection"})));
    // A given collection is uppercased, "ny" to "NY"; a missing one is derived from the ruling
    // number.
    entry["collection"] = collection.empty() ? cross_collection(number) : [&] {
      std::string up = collection;
      std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
      return up;
    }();
    entry["subject"] = text_of(field(rec, {"subject"}));
    const std::string raw_date = trim(text_of(field(rec, {"ruling_date", "rulingDate"})));
    auto date = cross_date(raw_date);
    if (!date && !raw_date.empty()) ++rep.dates_unrecognised;
    entry["ruling_date"] = date ? *date : raw_date;
    entry["status"] = status_of(rec);
    entry["hts_codes"] = ojson::array();
    for (const auto& c : cited_codes(rec)) {
      std::string digits = normalize_code(std::string_view(c));
      // Codes under 6 digits after normalisation are dropped and counted; repeats within one
      // ruling are kept once.
      if (digits.size() < 6) {
        ++rep.codes_dropped;
        continue;
      }
      bool seen = false;
      for (const auto& have : entry["hts_codes"])
        seen = seen || have == digits;
      if (!seen) entry["hts_codes"].push_back(digits);
    }

    auto it = position.find(number);
    if (it != position.end()) {
      ++rep.merged_duplicates;
      merge_into(list[it->second], entry, rep);
      continue;
    }
    // For a new entry all its codes are counted here; a merged line counts only the codes
    // merge_into adds.
    rep.codes += entry["hts_codes"].size();
    position[number] = list.size();
    list.push_back(std::move(entry));
  }
  // The count includes entries that were already in the list before this call.
  rep.rulings = list.size();
  return true;
}

std::optional<ojson> cross_jsonl_to_export(std::istream& in, CrossExportReport* report, std::string* error) {
  ojson list = ojson::array();
  if (!append_cross_jsonl(in, list, report, error)) return std::nullopt;
  return list;
}

bool write_cross_export(const std::string& path, const ojson& list, std::string* error) {
  try {
    PyDumpOptions opts;
    opts.ensure_ascii = false;
    atomic_write_file(path, py_dumps(list, opts));
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}
