// RFC 4180 CSV reading: comma-separated fields, double-quote quoting with doubled quotes inside,
// line breaks (CRLF, LF or CR) allowed inside quoted fields. Text is taken as UTF-8: a leading
// byte-order mark is skipped and bytes that are not valid UTF-8 are dropped.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using CsvRecord = std::vector<std::string>;

// Copies `bytes`, leaving out every byte that does not belong to a well-formed UTF-8 sequence
// (overlong forms, surrogates and values above U+10FFFF count as malformed).
std::string drop_invalid_utf8(std::string_view bytes);

// Splits CSV text into records. Blank lines yield no record. A quoted field that is still open at
// the end of the text raises CsvError naming the line where it began.
std::vector<CsvRecord> parse_csv(std::string_view text);

// Reads a whole file (BOM skipped, invalid UTF-8 dropped) and parses it. Raises CsvError when the
// file cannot be read.
std::vector<CsvRecord> read_csv_file(const std::string& path);

// Reads a whole file as bytes. Raises CsvError when it cannot be opened or read.
std::string read_text_file(const std::string& path);
