// The tariff catalog as the backend and the maker's index build read it: one entry per 10-digit
// code with its own description and its full heading path ("Seats...: Swivel seats with variable
// height adjustment: Other"), read from a USITC CSV export, a USITC JSON export (optionally
// gzipped) or the `hts_catalog` table of a database; and an in-memory matcher that finds the
// closest catalog lines for a goods description with the offline embedding.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace backend_catalog {

struct CatalogLine {
  std::string code;         // 10 digits
  std::string description;  // the line's own description cell
  std::string path;         // ancestors' descriptions and its own, joined by ": "
};

struct CatalogReadResult {
  bool ok = false;
  std::string error;
  std::vector<CatalogLine> lines;  // in catalog order, one per code (a later row wins)
};

// A small RFC 4180 reader: comma-separated, double-quote quoting with doubled quotes, CRLF or LF
// record ends, line breaks inside quoted fields, a leading byte-order mark skipped.
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// The catalog's code rule: the decimal digits of the cell; fewer than 8 -> "" (not a line);
// 8 or 9 digits are filled with "0" to 10; more than 10 keep the first 10.
std::string catalog_code(const std::string& cell);

// Joins heading path parts: inline markup tags removed, each part trimmed, a trailing ':' dropped,
// empty parts skipped.
std::string join_path(const std::vector<std::string>& parts);

// USITC CSV export (header with "HTS Number", "Indent", "Description", ...).
CatalogReadResult read_usitc_csv_text(const std::string& text);
// USITC JSON export: a list of objects with `htsno`, `indent`, `description`.
CatalogReadResult read_usitc_json_text(const std::string& text);
// The `hts_catalog` table (`hs_code`, `description`) of a database; `key` is the SQLCipher
// passphrase, empty for a plain database. Such a table has no hierarchy: path = description.
CatalogReadResult read_catalog_db(const std::string& path, const std::string& key = "");
// Chooses the reader by the file: ".db"/".sqlite" -> database, ".json" or ".json.gz" -> JSON,
// anything else -> CSV. Gzipped files are inflated first.
CatalogReadResult read_catalog_file(const std::string& path, const std::string& db_key = "");

// Reads a whole file, inflating it when it is gzip-compressed. nullopt when unreadable.
std::optional<std::string> read_maybe_gzip(const std::string& path, std::string* error = nullptr);

// Adds tariff words to a commercial description so that hashing can meet the schedule's wording
// ("office chair" -> "... seats", "ipad" -> "... automatic data processing machines").
std::string expand_trade_terms(const std::string& description);

// Nearest catalog lines for a description (the offline embedding of the expanded description
// against every line's heading path). Built once, read-only afterwards; safe across threads.
class CatalogMatcher {
 public:
  CatalogMatcher(std::vector<CatalogLine> lines, int dim = 512);
  size_t size() const { return lines_.size(); }
  int dim() const { return dim_; }
  const CatalogLine& line(size_t i) const { return lines_[i]; }
  // Best k lines (index into the catalog, score), best first. The score is the cosine similarity
  // of the embeddings plus a share for the description's rare words that the line's heading path
  // holds (weighted by their rarity in the catalog), so that the one distinctive word ("swivel")
  // outweighs a common one that happens to recur in a sibling line ("chairs for children").
  // Chapters 98 and 99 (special provisions, temporary legislation) are left out unless `all_chapters`.
  std::vector<std::pair<size_t, double>> nearest(const std::string& description, size_t k,
                                                 bool all_chapters = false) const;
  // Up to `n` distinct 6-digit subheadings of the best matches, best first.
  std::vector<std::string> predict_subheadings(const std::string& description, size_t n = 3) const;
  // The same from matches already found with nearest().
  std::vector<std::string> subheadings_of(const std::vector<std::pair<size_t, double>>& matches, size_t n = 3) const;
  // Score of one code's heading path for a description, as nearest() scores it (nullopt when the
  // code is unknown).
  std::optional<double> score_code(const std::string& description, const std::string& code) const;
  // Row of a 10-digit code (any notation), nullopt when the catalog lacks it.
  std::optional<size_t> index_of(const std::string& code) const;

  // How a search keyword meets the lines' own descriptions, as the candidate search's
  // LOWER(description) LIKE '%keyword%' does: lines that contain its letters at all, lines that
  // hold it as a word (a plural or "-y/-ies" ending allowed), lines outside the given 4-digit
  // headings, and of those the ones whose code sorts before the first heading (the search takes
  // its keyword lines in code order, so those come before the first heading's own lines).
  struct KeywordReach {
    size_t contained = 0;
    size_t as_word = 0;
    size_t outside = 0;
    size_t outside_before = 0;
  };
  KeywordReach keyword_reach(const std::string& keyword, const std::vector<std::string>& headings) const;

 private:
  // The description's words (and its trade-term expansion, at a lower weight) with their share of
  // the word cover, weighted by rarity; words the catalog never uses are left out.
  std::vector<std::pair<std::string, double>> cover_shares(const std::string& description,
                                                           const std::string& expanded) const;
  std::vector<CatalogLine> lines_;
  std::unordered_map<std::string, size_t> by_code_;
  std::vector<float> matrix_;  // rows x dim, unit rows
  int dim_;
  std::vector<std::string> lower_desc_;  // own descriptions, lower-cased (keyword reach)
  // Normalised words of the heading paths: the lines holding each word, and its rarity weight.
  std::unordered_map<std::string, std::vector<uint32_t>> postings_;
  std::unordered_map<std::string, double> idf_;
};

}  // namespace backend_catalog
