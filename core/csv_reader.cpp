#include "csv_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

std::string drop_invalid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    bool ok = len > 0 && i + len <= n && s[i + 1] >= lo && s[i + 1] <= hi;
    for (size_t k = 2; ok && k < len; ++k)
      ok = s[i + k] >= 0x80 && s[i + k] <= 0xBF;
    if (!ok) {
      ++i;  // drop this byte and look at the next one afresh
      continue;
    }
    out.append(reinterpret_cast<const char*>(s + i), len);
    i += len;
  }
  return out;
}

std::vector<CsvRecord> parse_csv(std::string_view text) {
  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string field;
  bool in_quotes = false;
  bool field_started = false;  // the current record has at least one character or separator
  bool at_field_start = true;  // nothing of the current field has been read yet
  size_t line = 1, quote_line = 0;

  auto end_field = [&] {
    record.push_back(std::move(field));
    field.clear();
    at_field_start = true;
  };
  auto end_record = [&] {
    if (field_started) {
      end_field();
      records.push_back(std::move(record));
    }
    record.clear();
    field.clear();
    field_started = false;
    at_field_start = true;
  };

  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        if (c == '\n' || (c == '\r' && !(i + 1 < n && text[i + 1] == '\n'))) ++line;
        field.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        field_started = true;
        if (at_field_start) {
          // Only a quote at the start of a field opens quoting; elsewhere it is an ordinary character
          // (12" pipe), and text after a closing quote is kept as it stands.
          in_quotes = true;
          quote_line = line;
          at_field_start = false;
        } else {
          field.push_back(c);
        }
        break;
      case ',':
        end_field();
        field_started = true;
        break;
      case '\r':
        if (i + 1 < n && text[i + 1] == '\n') ++i;
        [[fallthrough]];
      case '\n':
        ++line;
        end_record();
        break;
      default:
        field.push_back(c);
        field_started = true;
        at_field_start = false;
    }
  }
  if (in_quotes) {
    throw CsvError("unterminated quoted field starting on line " + std::to_string(quote_line));
  }
  end_record();
  return records;
}

std::string read_text_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw CsvError("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) throw CsvError("cannot read " + path);
  return ss.str();
}

std::vector<CsvRecord> read_csv_file(const std::string& path) {
  std::string text = drop_invalid_utf8(read_text_file(path));
  std::string_view view(text);
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  return parse_csv(view);
}
