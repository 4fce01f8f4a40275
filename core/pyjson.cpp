/*
 * Renders nlohmann JSON values as text following Python json.dumps conventions. py_dumps hands the
 * value to the recursive dump template, which writes scalars directly, sends every string and key
 * through dump_string and every double through py_float_repr. Key order is whatever the container
 * iterates: sorted for json, insertion order for ordered_json. The options travel unchanged down
 * the recursion; only depth grows.
 */
#include "pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdio>

// For example, 0.075 comes from to_chars as 7.5e-02, with digits 75 and exponent -2, and ends as
// 0.075. 1e-05 has exponent -5, so it takes the scientific branch. 0.0 arrives as 0e+00 and ends
// as 0.0.
std::string py_float_repr(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Shortest round-trip digits in scientific form, then laid out the way Python's repr does:
  // positional for exponents -4 <= e < 16, otherwise d.ddde[+-]XX.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // The sign is set aside so the digit handling sees only the magnitude, then restored on return,
  // which keeps -0.0 as -0.0.
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  std::string out;
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      if (static_cast<int>(digits.size()) <= exp + 1) {
        // The digits run out before the decimal point, so zeros pad it and .0 follows. 1e15 gives
        // 1000000000000000.0, while 1e16 falls to the scientific branch as 1e+16.
        out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
      } else {
        out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
      }
    } else {
      // A negative exponent puts -exp-1 zeros after the point: 7.5e-02 gets one, giving 0.075.
      out = "0." + std::string(-exp - 1, '0') + digits;
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char e[16];
    // The exponent has at least two digits, as Python writes 1e-05 and 1e+100.
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += e;
  }
  return neg ? "-" + out : out;
}

namespace {

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
      ++i;
      continue;
    }
    if (c < 0x80 || !ensure_ascii) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence (nlohmann has validated the text) and write it as \u escapes.
    uint32_t cp = 0;
    int len = 1;
    // The lead byte's high bits give the sequence length and its payload bits, and each
    // continuation byte adds six more.
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else {
      cp = c & 0x07;
      len = 4;
    }
    for (int k = 1; k < len && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    char b[16];
    if (cp >= 0x10000) {
      cp -= 0x10000;
      std::snprintf(b, sizeof b, "\\u%04x\\u%04x", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
    } else {
      std::snprintf(b, sizeof b, "\\u%04x", cp);
    }
    out += b;
  }
  out += '"';
}

template <typename J>
void dump(std::string& out, const J& v, const PyDumpOptions& o, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(o.indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += py_float_repr(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      dump_string(out, v.template get_ref<const std::string&>(), o.ensure_ascii);
      break;
    case nlohmann::json::value_t::array: {
      // Empty containers stay [] and {} even when pretty-printing.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        // With indent 2, [1,2] becomes [ then a newline and two spaces before 1, a comma and a
        // newline before 2, and a newline at depth 0 before ].
        if (!first) out += o.indent >= 0 ? "," : ", ";
        if (o.indent >= 0) newline(depth + 1);
        dump(out, e, o, depth + 1);
        first = false;
      }
      if (o.indent >= 0) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += o.indent >= 0 ? "," : ", ";
        if (o.indent >= 0) newline(depth + 1);
        dump_string(out, it.key(), o.ensure_ascii);
        out += ": ";
        dump(out, it.value(), o, depth + 1);
        first = false;
      }
      if (o.indent >= 0) newline(depth);
      out += '}';
      break;
    }
    // Any other value type, such as a discarded value, is written as null.
    default:
      out += "null";
      break;
  }
}

}  // namespace

std::string py_dumps(const nlohmann::json& value, PyDumpOptions options) {
  std::string out;
  dump(out, value, options, 0);
  return out;
}

std::string py_dumps(const nlohmann::ordered_json& value, PyDumpOptions options) {
  std::string out;
  dump(out, value, options, 0);
  return out;
}
