/*
 * Reads and writes NumPy .npy files that hold little-endian float32 arrays. parse_npy_header
 * checks the magic string and version and reads the header length. It then runs a small parser
 * over the Python-literal header dict and accepts only the descr, fortran_order and shape keys.
 * read_npy_float32 reads the fixed prefix to learn the header size and validates the header
 * through parse_npy_header. It then checks the dtype, the order and the data length, and reads the
 * values in one block. Writing builds a version 1.0 header padded to 64 bytes and writes through a
 * temporary file that is then renamed into place.
 */
#include "npy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Six, because the literal's terminating NUL is not part of the signature.
constexpr size_t kMagicLen = 6;

// Callers may pass a null error pointer to discard the message.
void set_error(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// A value of the Python literal subset that .npy headers use.
struct PyValue {
  // Only the fields for the current kind are meaningful: text for Str, flag for Bool, number with
  // negative for Int, items for Tuple and List, and entries for Dict.
  enum Kind { Str, Bool, None, Int, Tuple, List, Dict } kind = None;
  std::string text;
  bool flag = false;
  uint64_t number = 0;
  bool negative = false;
  std::vector<PyValue> items;
  std::vector<std::pair<std::string, PyValue>> entries;
};

// Recursive-descent parser over the header text. Every error throws std::runtime_error with the
// offset, which parse_npy_header turns into an error message.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  PyValue parse_document() {
    PyValue v = parse_value(0);
    skip_ws();
    // Whitespace after the dict, including the padding spaces and the final newline of a real
    // header, is skipped; any other text fails.
    if (pos_ != s_.size()) fail("unexpected text after the header dict");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " (at header offset " + std::to_string(pos_) + ")");
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Skips whitespace first, so callers can test for punctuation without positioning themselves.
  bool consume(char c) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool consume_word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    size_t end = pos_ + w.size();
    // The word must end at a non-identifier character, so "Trueish" is not read as True.
    if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
    pos_ = end;
    return true;
  }

  PyValue parse_value(int depth) {
    // The depth cap of 8 bounds the recursion on nested tuples, lists or dicts.
    if (depth > 8) fail("header nesting too deep");
    skip_ws();
    if (pos_ >= s_.size()) fail("header ends inside a value");
    char c = s_[pos_];
    PyValue v;
    if (c == '\'' || c == '"') {
      v.kind = PyValue::Str;
      v.text = parse_string();
    } else if (c == '(' || c == '[') {
      v.kind = c == '(' ? PyValue::Tuple : PyValue::List;
      char close = c == '(' ? ')' : ']';
      ++pos_;
      bool first = true;
      bool had_comma = false;
      // A trailing comma before the closing bracket is accepted: "(3,)" gives one item and "(3,
      // 4,)" gives two.
      while (!consume(close)) {
        // Items not separated by a comma, as in "(3 4)", are rejected.
        if (!first && !had_comma) fail("expected ',' in a sequence");
        v.items.push_back(parse_value(depth + 1));
        first = false;
        had_comma = consume(',');
      }
    } else if (c == '{') {
      v.kind = PyValue::Dict;
      ++pos_;
      bool first = true;
      bool had_comma = false;
      while (!consume('}')) {
        if (!first && !had_comma) fail("expected ',' between dict entries");
        skip_ws();
        if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) fail("dict keys must be strings");
        std::string key = parse_string();
        if (!consume(':')) fail("expected ':' after a dict key");
        v.entries.emplace_back(std::move(key), parse_value(depth + 1));
        first = false;
        had_comma = consume(',');
      }
    } else if (consume_word("True")) {
      v.kind = PyValue::Bool;
      v.flag = true;
    } else if (consume_word("False")) {
      v.kind = PyValue::Bool;
    } else if (consume_word("None")) {
      v.kind = PyValue::None;
    } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      v.kind = PyValue::Int;
      if (c == '-') {
        v.negative = true;
        ++pos_;
      }
      size_t start = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
        // Checked before multiplying: number*10+digit stays within UINT64_MAX only when number is
        // at most (UINT64_MAX - digit) / 10.
        if (v.number > (UINT64_MAX - digit) / 10) fail("integer too large");
        v.number = v.number * 10 + digit;
        ++pos_;
      }
      // A lone '-' with no digits fails here.
      if (pos_ == start) fail("malformed integer");
      if (pos_ < s_.size() && (s_[pos_] == 'L' || s_[pos_] == 'l')) ++pos_;  // Python 2 long suffix
    } else {
      fail(std::string("unexpected character '") + c + "'");
    }
    return v;
  }

  std::string parse_string() {
    char quote = s_[pos_++];
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != quote) {
      if (s_[pos_] == '\\') {
        // A backslash keeps only the next character as written: \' gives a quote and \n gives the
        // letter n.
        if (pos_ + 1 >= s_.size()) break;
        out += s_[pos_ + 1];
        pos_ += 2;
      } else {
        out += s_[pos_++];
      }
    }
    // Running off the end, including after a final backslash, means the closing quote is missing.
    if (pos_ >= s_.size()) fail("unterminated string");
    ++pos_;
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Reads a 2- or 4-byte little-endian unsigned integer, starting from the last byte: bytes 76 00
// (hex) give 118.
uint32_t read_le(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::optional<NpyHeader> parse_npy_header(std::string_view bytes, std::string* error) {
  // At least the magic string and the two version bytes are needed.
  if (bytes.size() < kMagicLen + 2 || std::memcmp(bytes.data(), kMagic, kMagicLen) != 0) {
    set_error(error, "not an .npy file (magic string missing)");
    return std::nullopt;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  NpyHeader h;
  h.major_version = u[6];
  h.minor_version = u[7];
  int len_bytes = 0;
  // Version 1.0 stores the header length in 2 bytes and 2.0 in 4 bytes; every other version is
  // refused.
  if (h.major_version == 1 && h.minor_version == 0) {
    len_bytes = 2;
  } else if (h.major_version == 2 && h.minor_version == 0) {
    len_bytes = 4;
  } else {
    set_error(error, "unsupported .npy format version " + std::to_string(h.major_version) + "." +
                         std::to_string(h.minor_version));
    return std::nullopt;
  }
  // The prefix is 10 bytes for version 1.0 and 12 bytes for 2.0.
  size_t prefix = kMagicLen + 2 + static_cast<size_t>(len_bytes);
  if (bytes.size() < prefix) {
    set_error(error, ".npy header truncated");
    return std::nullopt;
  }
  size_t header_len = read_le(u + kMagicLen + 2, len_bytes);
  if (bytes.size() < prefix + header_len) {
    set_error(error, ".npy header truncated: it announces " + std::to_string(header_len) + " bytes, the file has " +
                         std::to_string(bytes.size() - prefix));
    return std::nullopt;
  }
  // data_offset counts from the start of the file, so the array data begins right after the header
  // text.
  h.data_offset = prefix + header_len;
  std::string_view text = bytes.substr(prefix, header_len);
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      set_error(error, ".npy header is not ASCII");
      return std::nullopt;
    }
  }
  try {
    PyValue dict = LiteralParser(text).parse_document();
    if (dict.kind != PyValue::Dict) throw std::runtime_error("header is not a dict");
    bool has_descr = false, has_order = false, has_shape = false;
    for (const auto& [key, value] : dict.entries) {
      if (key == "descr") {
        // A list descr is how NumPy writes structured dtypes.
        if (value.kind == PyValue::List) throw std::runtime_error("structured dtypes are not supported");
        if (value.kind != PyValue::Str) throw std::runtime_error("'descr' is not a string");
        h.descr = value.text;
        has_descr = true;
      } else if (key == "fortran_order") {
        if (value.kind != PyValue::Bool) throw std::runtime_error("'fortran_order' is not a boolean");
        h.fortran_order = value.flag;
        has_order = true;
      } else if (key == "shape") {
        if (value.kind != PyValue::Tuple) throw std::runtime_error("'shape' is not a tuple");
        for (const auto& dim : value.items) {
          // Each dimension must be a non-negative integer; an empty tuple gives a 0-d shape.
          if (dim.kind != PyValue::Int || dim.negative)
            throw std::runtime_error("'shape' holds a non-integer or negative");
          h.shape.push_back(dim.number);
        }
        has_shape = true;
      } else {
        // Any key other than the three known ones fails the whole header.
        throw std::runtime_error("unexpected header key '" + key + "'");
      }
    }
    if (!has_descr || !has_order || !has_shape)
      throw std::runtime_error("header lacks one of 'descr', 'fortran_order', 'shape'");
  } catch (const std::exception& e) {
    set_error(error, std::string("malformed .npy header: ") + e.what());
    return std::nullopt;
  }
  return h;
}

std::optional<NpyFloatArray> read_npy_float32(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    set_error(error, "cannot open " + path);
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const auto file_size = static_cast<uint64_t>(in.tellg());
  in.seekg(0, std::ios::beg);
  // Read the fixed prefix first to learn how long the header is.
  std::string head(static_cast<size_t>(std::min<uint64_t>(file_size, 12)), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // head holds at most 12 bytes, and fewer than 10 cannot hold even a version 1.0 prefix.
  if (head.size() < 10 || std::memcmp(head.data(), kMagic, kMagicLen) != 0) {
    set_error(error, path + ": not an .npy file (magic string missing)");
    return std::nullopt;
  }
  const auto* hu = reinterpret_cast<const unsigned char*>(head.data());
  uint64_t header_len = 0;
  if (hu[6] == 1 && hu[7] == 0) {
    // header_len here includes the prefix, so it equals the data offset: a stored length of 118
    // gives 128.
    header_len = 10 + read_le(hu + 8, 2);
  } else if (hu[6] == 2 && hu[7] == 0 && head.size() >= 12) {
    header_len = 12 + read_le(hu + 8, 4);
  } else if (hu[6] == 2 && hu[7] == 0) {
    set_error(error, path + ": .npy header truncated");
    return std::nullopt;
  } else {
    set_error(error, path + ": unsupported .npy format version " + std::to_string(hu[6]) + "." + std::to_string(hu[7]));
    return std::nullopt;
  }
  // Ensures the file holds the whole header before the buffer for it is allocated.
  if (header_len > file_size) {
    set_error(error, path + ": .npy header truncated");
    return std::nullopt;
  }
  std::string err;
  std::string full(static_cast<size_t>(header_len), '\0');
  // Reads again from the start so parse_npy_header sees the magic string and prefix as well.
  in.seekg(0, std::ios::beg);
  in.read(full.data(), static_cast<std::streamsize>(full.size()));
  auto header = parse_npy_header(full, &err);
  if (!header) {
    set_error(error, path + ": " + err);
    return std::nullopt;
  }
  // Object dtypes are checked by name first so that they get their own message.
  if (header->descr == "|O" || header->descr == "O" || header->descr == "<O" || header->descr == ">O") {
    set_error(error, path + ": object arrays are refused");
    return std::nullopt;
  }
  // Only "<f4" is accepted; descriptors such as ">f4" or "=f4" are refused.
  if (header->descr != "<f4") {
    set_error(error, path + ": dtype '" + header->descr + "' is not little-endian float32 ('<f4')");
    return std::nullopt;
  }
  if (header->fortran_order) {
    set_error(error, path + ": Fortran-ordered arrays are not supported");
    return std::nullopt;
  }
  uint64_t count = 1;
  // Multiplies the dimensions with an overflow check. An empty shape gives 1 (a scalar), and any
  // zero dimension gives 0.
  for (uint64_t d : header->shape) {
    if (d != 0 && count > UINT64_MAX / d) {
      set_error(error, path + ": shape too large");
      return std::nullopt;
    }
    count *= d;
  }
  const uint64_t available = file_size - header->data_offset;
  // Dividing the available bytes instead of multiplying count avoids overflow. Shape (1000, 384)
  // needs 1,536,000 bytes after data_offset, and extra trailing bytes are allowed.
  if (count > available / sizeof(float)) {
    set_error(error, path + ": data truncated: the shape needs " + std::to_string(count * sizeof(float)) +
                         " bytes, the file has " + std::to_string(available));
    return std::nullopt;
  }
  NpyFloatArray out;
  out.shape = header->shape;
  try {
    // A shape that passes the length check can still be too large to allocate.
    out.data.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    set_error(error, path + ": not enough memory for " + std::to_string(count) + " floats");
    return std::nullopt;
  }
  in.seekg(static_cast<std::streamoff>(header->data_offset), std::ios::beg);
  in.read(reinterpret_cast<char*>(out.data.data()), static_cast<std::streamsize>(count * sizeof(float)));
  // gcount confirms that the whole block arrived.
  if (static_cast<uint64_t>(in.gcount()) != count * sizeof(float)) {
    set_error(error, path + ": read error in the array data");
    return std::nullopt;
  }
  static_assert(sizeof(float) == 4, "float32 expected");
  // The data is little-endian; this program runs only on little-endian machines.
  return out;
}

std::string npy_float32_header(uint64_t rows, uint64_t cols) {
  // The shape is always written as 2-D (rows, cols).
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                     std::to_string(cols) + "), }";
  // magic (6) + version (2) + length (2) + dict + padding + '\n', total a multiple of 64.
  size_t total = kMagicLen + 2 + 2 + dict.size() + 1;
  // For shape (1000, 384) the dict is 64 characters and the total 75, padded to 128. So 53 spaces
  // are appended and the stored length becomes 118.
  size_t padded = (total + 63) / 64 * 64;
  dict.append(padded - total, ' ');
  dict += '\n';
  std::string out(kMagic, kMagicLen);
  out += static_cast<char>(1);
  out += static_cast<char>(0);
  // The length is written in two little-endian bytes, as version 1.0 requires.
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>((dict.size() >> 8) & 0xff);
  out += dict;
  return out;
}

bool write_npy_float32(const std::string& path, uint64_t rows, uint64_t cols, const float* data, std::string* error) {
  namespace fs = std::filesystem;
  // The file at path is replaced only after the complete temporary file has been written and
  // closed.
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  fs::path parent = fs::path(path).parent_path();
  // An error from create_directories is not reported here; it shows up as a failure to create the
  // temporary file.
  if (!parent.empty()) fs::create_directories(parent, ec);
  {
    // The unique_ptr closes the file on any early return.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(tmp.c_str(), "wb"), &std::fclose);
    if (!f) {
      set_error(error, "cannot create " + tmp);
      return false;
    }
    const std::string header = npy_float32_header(rows, cols);
    // data must hold rows*cols floats in row-major order.
    const size_t count = static_cast<size_t>(rows * cols);
    bool ok = std::fwrite(header.data(), 1, header.size(), f.get()) == header.size();
    if (ok && count > 0) ok = std::fwrite(data, sizeof(float), count, f.get()) == count;
    if (ok) ok = std::fflush(f.get()) == 0;
    // release() passes the FILE to fclose here so the deleter does not close it again; a failed
    // close also counts as a write failure and removes the temporary file.
    if (!ok || std::fclose(f.release()) != 0) {
      fs::remove(tmp, ec);
      set_error(error, "write failed: " + tmp);
      return false;
    }
  }
  // The rename replaces any existing file at path.
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    set_error(error, "cannot rename " + tmp + " to " + path + ": " + ec.message());
    return false;
  }
  return true;
}
