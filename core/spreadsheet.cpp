/*
 * Turns the first non-empty worksheet of an .xlsx or .xls workbook into a rectangular grid of cell
 * strings, which rows_to_csv can write as CSV. read_first_sheet chooses the reader by file
 * extension. The .xlsx reader opens the zip, reads sheet order and the 1904 date flag from
 * workbook.xml, sheet paths from the relationships, and then shared strings and styles; it renders
 * date-styled numbers through is_date_format and render_excel_date. The .xls reader takes cells
 * from FreeXL and fills empty formula cells with cached results parsed directly from the compound
 * file by the xls namespace. Both readers drop all-empty rows and pad rows to one width; failures
 * return only an error text.
 */
#include "spreadsheet.h"

#include <freexl.h>
#include <zip.h>

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "pyjson.h"
#include "text_util.h"

namespace {

using text_util::lower;

// Only the last path component is searched, so a dot in a directory name is ignored.
// "dir.v2/Book.XLSX" gives "xlsx", and a name without a dot gives "".
std::string extension_of(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : lower(name.substr(dot + 1));
}

// Every row is widened to the longest one, so each CSV line has the same number of fields.
void pad_rows(SheetRows& rows) {
  size_t width = 0;
  for (const auto& r : rows)
    width = std::max(width, r.size());
  for (auto& r : rows)
    r.resize(width);
}

// Drops rows whose cells are all empty; they carry nothing the model could use.
void drop_empty_rows(SheetRows& rows) {
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const std::vector<std::string>& r) {
                              return std::all_of(r.begin(), r.end(), [](const std::string& c) { return c.empty(); });
                            }),
             rows.end());
}

// ---------------------------------------------------------------------------------------------
// Dates

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  // The input is days relative to 1970-01-01. For example, z = 0 gives 1970-01-01, and z = -25567
  // gives 1900-01-01, the value render_excel_date passes for serial 1.
  z += 719468;
  // For negative z, the era is shifted down before division so that integer division rounds toward
  // minus infinity instead of toward zero.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months are counted from March internally and mapped back to 1..12 here. January and February
  // then belong to the following year, which the next line adds.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                             "July",    "August",   "September", "October", "November", "December"};
const char* kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Built-in date and time format ids that styles.xml does not spell out. Any other id gives "",
// which is_date_format judges only by its id.
std::string builtin_format(int id) {
  switch (id) {
    case 14:
      return "m/d/yyyy";
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "m/d/yyyy h:mm";
    case 45:
      return "mm:ss";
    case 46:
      return "[h]:mm:ss";
    case 47:
      return "mm:ss.0";
    default:
      return "";
  }
}

// The format code without quoted literals, escaped characters and bracketed parts, lower-cased.
std::string strip_literals(const std::string& code) {
  std::string out;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    // Quoted text is skipped up to its closing quote, or to the end when no closing quote exists,
    // so a quoted "Day" cannot count as a date letter.
    if (c == '"') {
      auto end = code.find('"', i + 1);
      i = end == std::string::npos ? code.size() : end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;
    } else if (c == '[') {
      auto end = code.find(']', i + 1);
      std::string inner = code.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      std::string li = lower(inner);
      // Bracketed elapsed-time parts are kept so that "[h]:mm" counts as time. Other brackets such
      // as "[Red]" are dropped entirely, because their letters (the d of Red) would otherwise look
      // like date letters.
      if (li == "h" || li == "hh" || li == "m" || li == "mm" || li == "s" || li == "ss") out += li;  // elapsed time
      i = end == std::string::npos ? code.size() : end;
    } else {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// The first section of a format code (sections are separated by unquoted ';').
std::string first_section(const std::string& code) {
  // A semicolon inside quotes or after a backslash does not end the section. "0.00;[Red]-0.00"
  // gives "0.00".
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '"')
      quoted = !quoted;
    else if (code[i] == '\\')
      ++i;
    else if (code[i] == ';' && !quoted)
      return code.substr(0, i);
  }
  return code;
}

}  // namespace

// Ids in the built-in date ranges are dates whatever their text. Callers pass -1 for custom
// formats so those are judged only by their code: "yyyy-mm-dd" is a date, while "0.00" and
// "\"Day\" 0" are not.
bool is_date_format(int num_fmt_id, const std::string& format_code) {
  if ((num_fmt_id >= 14 && num_fmt_id <= 22) || (num_fmt_id >= 45 && num_fmt_id <= 47)) return true;
  if (format_code.empty()) return false;
  std::string s = strip_literals(first_section(format_code));
  if (s.find("general") != std::string::npos) return false;
  return s.find_first_of("dmyhs") != std::string::npos;
}

std::string render_excel_date(double serial, const std::string& format_code, bool date1904) {
  // Whole seconds, rounded as Excel rounds the displayed time.
  long long total_seconds = std::llround(serial * 86400.0);
  long long days = total_seconds / 86400;
  long long secs = total_seconds % 86400;
  // C++ division truncates toward zero, so a negative serial needs this adjustment. Serial -0.25
  // gives days 0 and secs -21600, which this step turns into days -1 and secs 64800 (18:00).
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int y = 1900;
  unsigned mo = 1, d = 0;
  if (date1904) {
    civil_from_days(days + (-24107), y, mo, d);  // 1904-01-01 is serial 0
  } else if (days == 60) {
    y = 1900, mo = 2, d = 29;  // Excel's phantom leap day
  } else if (days == 0) {
    y = 1900, mo = 1, d = 0;
  } else {
    // Serials past the phantom leap day are moved back one day. Serial 61 gives
    // civil_from_days(-25508), which is 1900-03-01.
    civil_from_days(days - (days > 60 ? 1 : 0) - 25568, y, mo, d);  // serial 1 is 1900-01-01
  }
  // The double modulo keeps negative day counts in 0..6. Serial 1 gives (1 + 6) % 7 = 0, which is
  // index 0 of kDayNames.
  int weekday = static_cast<int>(((days + 6) % 7 + 7) % 7);  // serial 1 (1900-01-01) shown as Sunday by Excel
  // In the 1904 system, serial 0 gives index 5, which is Friday.
  if (date1904) weekday = static_cast<int>(((days + 5) % 7 + 7) % 7);
  int hh = static_cast<int>(secs / 3600), mi = static_cast<int>((secs / 60) % 60), ss = static_cast<int>(secs % 60);

  std::string code = first_section(format_code);
  std::string lc = lower(code);
  // AM/PM is detected across the whole section, so every hour token in it switches to the 12-hour
  // clock.
  bool ampm = lc.find("am/pm") != std::string::npos || lc.find("a/p") != std::string::npos;

  // Tokenise into (kind, count) runs plus literals.
  struct Tok {
    char kind;  // 'y','m','d','h','s','M' (minutes),'A' (am/pm),'L' literal, 'E' elapsed hours
    int n;
    std::string lit;
  };
  std::vector<Tok> toks;
  // Runs of one date letter are counted case-insensitively: "yyyy" becomes ('y', 4) and "MMM"
  // becomes ('m', 3). Every other character becomes a one-character literal.
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    char lcch = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '"') {
      auto end = code.find('"', i + 1);
      // An unterminated quote takes the rest of the code as one literal.
      toks.push_back({'L', 0, code.substr(i + 1, (end == std::string::npos ? code.size() : end) - i - 1)});
      i = end == std::string::npos ? code.size() : end + 1;
    } else if (c == '\\') {
      if (i + 1 < code.size()) toks.push_back({'L', 0, code.substr(i + 1, 1)});
      // Advancing by 2 is applied even when the backslash is the last character, and the loop
      // condition then ends the scan.
      i += 2;
    } else if (c == '_') {
      // "_x" pads with the width of x; one space stands for that width, and x is skipped.
      toks.push_back({'L', 0, " "});
      i += 2;
    } else if (c == '*') {
      // A fill character and its "*" produce no output.
      i += 2;
    } else if (c == '[') {
      auto end = code.find(']', i + 1);
      std::string inner = lower(code.substr(i + 1, (end == std::string::npos ? code.size() : end) - i - 1));
      // "[h]" and "[hh]" become elapsed hours, "[mm]" becomes minutes and "[ss]" becomes seconds.
      // Other brackets, such as colours, produce no token.
      if (!inner.empty() && inner[0] == 'h')
        toks.push_back({'E', static_cast<int>(inner.size()), ""});
      else if (!inner.empty() && inner[0] == 'm')
        toks.push_back({'M', static_cast<int>(inner.size()), ""});
      else if (!inner.empty() && inner[0] == 's')
        toks.push_back({'s', static_cast<int>(inner.size()), ""});
      i = end == std::string::npos ? code.size() : end + 1;
    } else if (lc.compare(i, 5, "am/pm") == 0) {
      toks.push_back({'A', 5, ""});
      i += 5;
    } else if (lc.compare(i, 3, "a/p") == 0) {
      toks.push_back({'A', 3, ""});
      i += 3;
    } else if (lcch == 'y' || lcch == 'm' || lcch == 'd' || lcch == 'h' || lcch == 's') {
      size_t j = i;
      while (j < code.size() && std::tolower(static_cast<unsigned char>(code[j])) == lcch)
        ++j;
      toks.push_back({lcch, static_cast<int>(j - i), ""});
      i = j;
    } else if (c == '.' && i + 1 < code.size() && code[i + 1] == '0') {
      size_t j = i + 1;
      while (j < code.size() && code[j] == '0')
        ++j;
      // Seconds are already whole, so "mm:ss.0" prints the digits as zeros, for example "05:07.0".
      toks.push_back({'L', 0, "." + std::string(j - i - 1, '0')});  // fractional seconds: whole seconds only
      i = j;
    } else {
      toks.push_back({'L', 0, std::string(1, c)});
      ++i;
    }
  }
  // "m" means minutes right after an hour token or right before a seconds token.
  for (size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].kind != 'm' || toks[k].n > 2) continue;
    int prev = -1, next = -1;
    for (int p = static_cast<int>(k) - 1; p >= 0; --p)
      if (toks[p].kind != 'L') {
        prev = p;
        break;
      }
    for (size_t q = k + 1; q < toks.size(); ++q)
      if (toks[q].kind != 'L') {
        next = static_cast<int>(q);
        break;
      }
    if ((prev >= 0 && (toks[prev].kind == 'h' || toks[prev].kind == 'E')) || (next >= 0 && toks[next].kind == 's'))
      toks[k].kind = 'M';
  }

  auto two = [](int v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", v);
    return std::string(b);
  };
  std::string out;
  for (const auto& t : toks) {
    switch (t.kind) {
      case 'L':
        out += t.lit;
        break;
      case 'y':
        // "y" and "yy" print the last two digits (2024 becomes "24"); three or more y's print the
        // full year.
        out += t.n <= 2 ? two(y % 100) : std::to_string(y);
        break;
      case 'm':
        // One "m" gives "3", two give "03", three give "Mar" and five give "M". Four, or six and
        // more, give the full month name.
        if (t.n == 1)
          out += std::to_string(mo);
        else if (t.n == 2)
          out += two(static_cast<int>(mo));
        else if (t.n == 3)
          out += std::string(kMonthNames[mo - 1]).substr(0, 3);
        else if (t.n == 5)
          out += std::string(kMonthNames[mo - 1]).substr(0, 1);
        else
          out += kMonthNames[mo - 1];
        break;
      case 'd':
        // One "d" gives "7", two give "07", three give "Sun" and four or more give the full day
        // name.
        if (t.n == 1)
          out += std::to_string(d);
        else if (t.n == 2)
          out += two(static_cast<int>(d));
        else if (t.n == 3)
          out += std::string(kDayNames[weekday]).substr(0, 3);
        else
          out += kDayNames[weekday];
        break;
      case 'h': {
        int h = hh;
        if (ampm) {
          // On the 12-hour clock, hour 0 shows as 12 and hour 13 shows as 1.
          h = hh % 12;
          if (h == 0) h = 12;
        }
        out += t.n >= 2 ? two(h) : std::to_string(h);
        break;
      }
      case 'E':
        // Elapsed hours include whole days, so serial 1.5 prints 24 + 12 = 36.
        out += std::to_string(days * 24 + hh);
        break;
      case 'M':
        out += t.n >= 2 ? two(mi) : std::to_string(mi);
        break;
      case 's':
        out += t.n >= 2 ? two(ss) : std::to_string(ss);
        break;
      case 'A':
        // The token length recorded earlier chooses between "AM"/"PM" and "A"/"P".
        out += t.n == 5 ? (hh < 12 ? "AM" : "PM") : (hh < 12 ? "A" : "P");
        break;
    }
  }
  return out;
}

std::string rows_to_csv(const SheetRows& rows) {
  std::string out;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      const std::string& f = row[i];
      // A field is quoted only when it contains a comma, a quote, CR or LF, and inner quotes are
      // doubled: a"b becomes "a""b". Every row, including the last, ends with a newline.
      if (f.find_first_of(",\"\r\n") != std::string::npos) {
        out += '"';
        for (char c : f) {
          if (c == '"') out += '"';
          out += c;
        }
        out += '"';
      } else {
        out += f;
      }
    }
    out += '\n';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// .xlsx

namespace {

// Owns the libzip handle, which is released on every return from the reader. zip_discard closes
// the archive without writing anything back.
struct ZipArchive {
  zip_t* z = nullptr;
  ~ZipArchive() {
    if (z) zip_discard(z);
  }
  std::optional<QByteArray> read(const std::string& name) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // The stat call makes a missing entry return nullopt instead of failing later in zip_fopen.
    if (zip_stat(z, name.c_str(), ZIP_FL_ENC_GUESS, &st) != 0) return std::nullopt;
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    if (!f) return std::nullopt;
    QByteArray data;
    char buf[65536];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0)
      data.append(buf, static_cast<qsizetype>(n));
    zip_fclose(f);
    // A negative read count means the entry could not be read to its end, so partial data is not
    // returned.
    if (n < 0) return std::nullopt;
    return data;
  }
};

// Excel writes characters that XML cannot carry as _xHHHH_.
QString decode_excel_escapes(const QString& s) {
  // Each escape carries exactly four hex digits between "_x" and "_", so "_x0041_" becomes "A". A
  // sequence that is not valid hex is copied unchanged.
  if (!s.contains(QLatin1String("_x"))) return s;
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      bool ok = false;
      uint code = s.mid(i + 2, 4).toUInt(&ok, 16);
      if (ok) {
        out += QChar(static_cast<char16_t>(code));
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Text of the <t> elements under the current element (skipping phonetic runs), reader left at its end.
QString collect_text(QXmlStreamReader& xml) {
  // depth starts at 1 for the element the reader is on, and the loop ends at that element's
  // matching end tag. readElementText consumes a whole <t>, including its end tag, so the depth it
  // added is taken back at once. Text inside <rPh> runs is not appended.
  QString text;
  const QString end_name = xml.name().toString();
  int depth = 1;
  bool in_phonetic = false;
  while (!xml.atEnd() && depth > 0) {
    auto tok = xml.readNext();
    if (tok == QXmlStreamReader::StartElement) {
      ++depth;
      if (xml.name() == QLatin1String("rPh"))
        in_phonetic = true;
      else if (xml.name() == QLatin1String("t") && !in_phonetic)
        text += xml.readElementText(QXmlStreamReader::IncludeChildElements), --depth;
    } else if (tok == QXmlStreamReader::EndElement) {
      --depth;
      if (xml.name() == QLatin1String("rPh")) in_phonetic = false;
    }
  }
  return decode_excel_escapes(text);
}

// Leading letters are read as base-26 digits with A = 1, and 1 is subtracted at the end. "A1"
// gives 0, "Z3" gives 25 and "AA10" gives 26; a reference without letters gives -1.
int column_index(const QString& ref) {
  int col = 0;
  for (QChar ch : ref) {
    if (!ch.isLetter()) break;
    col = col * 26 + (ch.toUpper().unicode() - 'A' + 1);
  }
  return col - 1;
}

// Letters are skipped and the rest is parsed, so "B12" gives 12. A reference without a valid
// number gives -1.
int row_number(const QString& ref) {
  qsizetype i = 0;
  while (i < ref.size() && ref[i].isLetter())
    ++i;
  bool ok = false;
  int r = ref.mid(i).toInt(&ok);
  return ok ? r : -1;
}

std::string resolve_target(const std::string& target) {
  // Targets are relative to xl/ unless absolute. "worksheets/sheet1.xml" becomes
  // "xl/worksheets/sheet1.xml", "/xl/worksheets/sheet2.xml" loses its slash, and each leading
  // "../" drops the xl/ base.
  if (!target.empty() && target[0] == '/') return target.substr(1);
  std::string t = target;
  std::string base = "xl/";
  while (t.rfind("../", 0) == 0)
    t = t.substr(3), base = "";
  return base + t;
}

SheetReadResult fail(const std::string& text) {
  SheetReadResult r;
  r.error = text;
  return r;
}

}  // namespace

SheetReadResult read_xlsx_first_sheet(const std::string& path) {
  ZipArchive zip;
  int err = 0;
  zip.z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  // The ZipArchive now owns the handle, so every early return below closes it.
  if (!zip.z) return fail("Cannot read the Excel workbook: the file is not a valid .xlsx workbook");

  auto workbook = zip.read("xl/workbook.xml");
  if (!workbook) return fail("Cannot read the Excel workbook: xl/workbook.xml is missing");

  // First sheet and the date system.
  std::vector<std::string> rids;  // worksheets in workbook order
  bool date1904 = false;
  {
    QXmlStreamReader xml(*workbook);
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      if (xml.name() == QLatin1String("workbookPr")) {
        auto v = xml.attributes().value(QLatin1String("date1904")).toString();
        date1904 = v == "1" || v.toLower() == "true";
      } else if (xml.name() == QLatin1String("sheet")) {
        // The attribute is matched by local name, so the namespaced relationship id attribute of
        // each sheet is found.
        for (const auto& a : xml.attributes())
          if (a.name() == QLatin1String("id")) rids.push_back(a.value().toString().toStdString());
      }
    }
    if (xml.hasError()) return fail("Cannot read the Excel workbook: " + xml.errorString().toStdString());
  }
  if (rids.empty()) return fail("Cannot read the Excel workbook: it has no worksheet");

  std::map<std::string, std::string> targets;
  // The map goes from relationship Id to zip path. Without the rels file it stays empty, and sheet
  // paths fall back to the sheetN.xml names below.
  if (auto rels = zip.read("xl/_rels/workbook.xml.rels")) {
    QXmlStreamReader xml(*rels);
    while (!xml.atEnd()) {
      if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("Relationship"))
        targets[xml.attributes().value(QLatin1String("Id")).toString().toStdString()] =
            resolve_target(xml.attributes().value(QLatin1String("Target")).toString().toStdString());
    }
  }

  // Shared strings.
  std::vector<std::string> shared;
  // Shared strings are optional, and their positions in the vector match the indexes that "s"
  // cells store.
  if (auto sst = zip.read("xl/sharedStrings.xml")) {
    QXmlStreamReader xml(*sst);
    while (!xml.atEnd()) {
      if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("si"))
        shared.push_back(collect_text(xml).toStdString());
    }
    if (xml.hasError()) return fail("Cannot read the Excel workbook: " + xml.errorString().toStdString());
  }

  // Cell styles: which style indexes show dates, and with which format code.
  std::vector<std::pair<bool, std::string>> style_dates;  // per cellXfs index
  // Only xf entries inside cellXfs are recorded, in order, so a cell's "s" attribute indexes this
  // vector directly. The numFmt elements must be read before the xf entries that refer to them.
  if (auto styles = zip.read("xl/styles.xml")) {
    std::map<int, std::string> custom;
    QXmlStreamReader xml(*styles);
    bool in_cell_xfs = false;
    while (!xml.atEnd()) {
      auto tok = xml.readNext();
      if (tok == QXmlStreamReader::StartElement) {
        if (xml.name() == QLatin1String("numFmt")) {
          custom[xml.attributes().value(QLatin1String("numFmtId")).toInt()] =
              xml.attributes().value(QLatin1String("formatCode")).toString().toStdString();
        } else if (xml.name() == QLatin1String("cellXfs")) {
          in_cell_xfs = true;
        } else if (xml.name() == QLatin1String("xf") && in_cell_xfs) {
          int id = xml.attributes().value(QLatin1String("numFmtId")).toInt();
          std::string code = custom.count(id) ? custom[id] : builtin_format(id);
          // A custom format passes -1 as its id, so it is judged by its text even when it reuses a
          // built-in id.
          bool date = is_date_format(custom.count(id) ? -1 : id, code);
          style_dates.emplace_back(date, code);
        }
      } else if (tok == QXmlStreamReader::EndElement && xml.name() == QLatin1String("cellXfs")) {
        in_cell_xfs = false;
      }
    }
  }

  SheetReadResult result;
  // The first worksheet that holds any cell (an empty placeholder sheet first would lose the invoice).
  for (size_t sheet_no = 0; sheet_no < rids.size() && result.rows.empty(); ++sheet_no) {
    auto found = targets.find(rids[sheet_no]);
    std::string sheet_path =
        found != targets.end() ? found->second : "xl/worksheets/sheet" + std::to_string(sheet_no + 1) + ".xml";
    auto sheet = zip.read(sheet_path);
    // A sheet that is listed but absent from the archive fails the whole read.
    if (!sheet)
      return fail("Cannot read the Excel workbook: worksheet " + std::to_string(sheet_no + 1) + " is missing");

    // Keyed by row number, so rows come out in ascending order whatever order the XML uses. Row
    // numbers that have no cells produce no row.
    std::map<int, std::vector<std::string>> rows;
    QXmlStreamReader xml(*sheet);
    int current_row = 0;
    int next_col = 0;
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      if (xml.name() == QLatin1String("row")) {
        int r = xml.attributes().value(QLatin1String("r")).toInt();
        // A row without an "r" attribute continues the count from the previous row.
        current_row = r > 0 ? r : current_row + 1;
        next_col = 0;
        continue;
      }
      if (xml.name() != QLatin1String("c")) continue;
      auto attrs = xml.attributes();
      QString ref = attrs.value(QLatin1String("r")).toString();
      // A cell without a reference takes the column after the previous cell, so three unreferenced
      // cells in a row land in columns 0, 1 and 2.
      int col = ref.isEmpty() ? next_col : column_index(ref);
      int row = ref.isEmpty() ? current_row : row_number(ref);
      if (row <= 0) row = current_row;
      next_col = col + 1;
      std::string type = attrs.value(QLatin1String("t")).toString().toStdString();
      int style = attrs.hasAttribute(QLatin1String("s")) ? attrs.value(QLatin1String("s")).toInt() : 0;

      QString value;
      bool has_value = false;
      QString inline_text;
      bool has_inline = false;
      // Reads the cell's children until </c>. Children other than <v> and <is>, such as a formula,
      // are skipped whole.
      while (!xml.atEnd()) {
        auto tok = xml.readNext();
        if (tok == QXmlStreamReader::EndElement && xml.name() == QLatin1String("c")) break;
        if (tok != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("v")) {
          value = xml.readElementText();
          has_value = true;
        } else if (xml.name() == QLatin1String("is")) {
          inline_text = collect_text(xml);
          has_inline = true;
        } else {
          xml.skipCurrentElement();
        }
      }

      std::string text;
      if (type == "s") {
        bool ok = false;
        int idx = value.trimmed().toInt(&ok);
        // One bad shared-string index fails the whole workbook instead of leaving a blank cell.
        if (!ok || idx < 0 || static_cast<size_t>(idx) >= shared.size())
          return fail("Cannot read the Excel workbook: a cell refers to a missing shared string");
        text = shared[static_cast<size_t>(idx)];
      } else if (type == "inlineStr") {
        text = has_inline ? inline_text.toStdString() : decode_excel_escapes(value).toStdString();
      } else if (type == "str" || type == "e") {
        text = decode_excel_escapes(value).toStdString();
      } else if (type == "b") {
        text = has_value ? (value.trimmed() == "1" ? "TRUE" : "FALSE") : "";
      } else if (has_value) {
        text = value.toStdString();
        // Plain numbers keep the text of <v>. Only a style marked as a date triggers rendering:
        // value "1.5" with format "h:mm" becomes "12:00".
        if (style >= 0 && static_cast<size_t>(style) < style_dates.size() && style_dates[style].first) {
          bool ok = false;
          double serial = value.toDouble(&ok);
          if (ok) text = render_excel_date(serial, style_dates[style].second, date1904);
        }
      }
      // Columns beyond Excel's 16384-column limit, or with an unreadable reference, are dropped.
      if (col < 0 || col > 16383) continue;
      auto& cells = rows[row];
      // Growing the row to the cell's column fills skipped columns with empty strings.
      if (cells.size() <= static_cast<size_t>(col)) cells.resize(col + 1);
      cells[col] = std::move(text);
    }
    if (xml.hasError()) return fail("Cannot read the Excel workbook: " + xml.errorString().toStdString());

    // Rows are moved in row-number order. If dropping all-empty rows leaves nothing, the loop
    // tries the next sheet.
    for (auto& [n, cells] : rows)
      result.rows.push_back(std::move(cells));
    drop_empty_rows(result.rows);
  }
  pad_rows(result.rows);
  result.ok = true;
  return result;
}

// ---------------------------------------------------------------------------------------------
// .xls (BIFF) through FreeXL

namespace {

std::string number_text(double v) {
  // Whole finite numbers below 1e15 print without decimals, so 12.0 becomes "12"; every other
  // value goes through py_float_repr.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
  }
  return py_float_repr(v);
}

}  // namespace

// FreeXL leaves formula cells empty: it does not read the FORMULA records in which Excel keeps a
// formula's last computed value. Invoices put their line totals and grand totals in formulas, so
// those values are read here straight from the workbook stream of the compound file.
namespace xls {

// Reads little-endian values: bytes 0x34 0x12 give 0x1234, and u32 joins two of these, low half
// first.
uint16_t u16(const std::string& b, size_t o) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8));
}
uint32_t u32(const std::string& b, size_t o) { return u16(b, o) | (static_cast<uint32_t>(u16(b, o + 2)) << 16); }

// The FAT value that marks the last sector of a chain.
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;

// The "Workbook" (or "Book") stream of an OLE compound file; empty when it cannot be found.
std::string workbook_stream(const std::string& f) {
  // Rejects files shorter than the 512-byte header or not starting with the 8-byte compound-file
  // signature.
  if (f.size() < 512 || f.compare(0, 8, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) != 0) return "";
  // Sector sizes are stored as powers of two, so an exponent of 9 means 512-byte sectors.
  const size_t sector = size_t{1} << u16(f, 0x1E);
  const size_t mini_sector = size_t{1} << u16(f, 0x20);
  if (sector < 128 || sector > 65536 || mini_sector > sector) return "";
  // The header fills the first sector-sized block, so with 512-byte sectors, sector 0 starts at
  // 512 and sector 3 starts at 2048.
  auto sector_offset = [&](uint32_t s) { return (static_cast<size_t>(s) + 1) * sector; };

  // FAT sector numbers: 109 in the header, the rest in the DIFAT chain.
  std::vector<uint32_t> fat_sectors;
  for (size_t i = 0; i < 109; ++i) {
    uint32_t s = u32(f, 0x4C + i * 4);
    // Header entries at or above 0xFFFFFFFA are markers, not sector numbers, and are skipped.
    if (s < 0xFFFFFFFA) fat_sectors.push_back(s);
  }
  uint32_t difat = u32(f, 0x44);
  // Each DIFAT sector holds sector/4 - 1 FAT sector numbers and ends with the number of the next
  // DIFAT sector. The guard stops the loop on a cyclic chain.
  for (size_t guard = 0; difat < 0xFFFFFFFA && guard < 10000; ++guard) {
    size_t off = sector_offset(difat);
    if (off + sector > f.size()) return "";
    for (size_t i = 0; i + 1 < sector / 4; ++i) {
      uint32_t s = u32(f, off + i * 4);
      if (s < 0xFFFFFFFA) fat_sectors.push_back(s);
    }
    difat = u32(f, off + sector - 4);
  }
  // Each FAT sector adds sector/4 entries, and entry i holds the sector that follows sector i in
  // its chain.
  std::vector<uint32_t> fat;
  for (uint32_t s : fat_sectors) {
    size_t off = sector_offset(s);
    if (off + sector > f.size()) return "";
    for (size_t i = 0; i < sector / 4; ++i)
      fat.push_back(u32(f, off + i * 4));
  }
  // Follows a chain through the table, appending one unit per link. It stops at the end marker, at
  // an out-of-range entry, or after table.size() + 1 steps, which ends cycles. A unit that lies
  // beyond the data makes the whole result empty.
  auto chain = [&](uint32_t start, const std::vector<uint32_t>& table, size_t unit, auto&& read_unit) {
    std::string out;
    for (size_t guard = 0; start != kEndOfChain && start < table.size() && guard <= table.size(); ++guard) {
      if (!read_unit(start, unit, out)) return std::string();
      start = table[start];
    }
    return out;
  };
  auto read_sector = [&](uint32_t s, size_t unit, std::string& out) {
    size_t off = sector_offset(s);
    if (off + unit > f.size()) return false;
    out.append(f, off, unit);
    return true;
  };
  std::string dir = chain(u32(f, 0x30), fat, sector, read_sector);

  std::string root_stream;
  uint32_t root_start = kEndOfChain;
  // Directory entries are 128 bytes each. Names are stored in UTF-16 with a byte length that
  // includes the terminator, and only the low bytes are kept: "Workbook" has length 18, so eight
  // characters are read.
  for (size_t e = 0; e + 128 <= dir.size(); e += 128) {
    uint16_t name_len = u16(dir, e + 0x40);
    std::string name;
    for (size_t i = 0; i + 2 < name_len && i < 64; i += 2)
      name += static_cast<char>(dir[e + i]);
    unsigned char type = static_cast<unsigned char>(dir[e + 0x42]);
    uint32_t start = u32(dir, e + 0x74);
    uint32_t size = u32(dir, e + 0x78);
    // The root entry is the first directory entry, so its mini-stream start is known before any
    // stream entry is read.
    if (type == 5) root_start = start;
    if (type != 2 || (name != "Workbook" && name != "Book")) continue;
    // Streams at or above the header's size cutoff use regular sectors. The result is cut to the
    // stored size because the last sector is padded, and a chain shorter than that size gives "".
    if (size >= u32(f, 0x38)) {
      std::string data = chain(start, fat, sector, read_sector);
      return data.size() >= size ? data.substr(0, size) : "";
    }
    // A small stream lives in the mini stream (the root entry's chain), indexed by the mini FAT.
    std::string ministream = chain(root_start, fat, sector, read_sector);
    std::string minifat_bytes = chain(u32(f, 0x3C), fat, sector, read_sector);
    std::vector<uint32_t> minifat;
    for (size_t i = 0; i + 4 <= minifat_bytes.size(); i += 4)
      minifat.push_back(u32(minifat_bytes, i));
    // Mini sectors are addressed as offsets into the mini stream: mini sector s starts at s *
    // mini_sector bytes.
    std::string data = chain(start, minifat, mini_sector, [&](uint32_t s, size_t unit, std::string& out) {
      size_t off = static_cast<size_t>(s) * unit;
      if (off + unit > ministream.size()) return false;
      out.append(ministream, off, unit);
      return true;
    });
    return data.size() >= size ? data.substr(0, size) : "";
  }
  return "";
}

// A BIFF8 unicode string without its length prefix: flags byte, then 8- or 16-bit characters
// (Latin-1 or UTF-16LE), written here as UTF-8.
std::string biff_chars(const std::string& b, size_t off, size_t count, size_t end) {
  if (off >= end) return "";
  unsigned char flags = static_cast<unsigned char>(b[off++]);
  bool wide = flags & 0x01;
  if (flags & 0x08) off += 2;  // rich-text run count
  if (flags & 0x04) off += 4;  // phonetic block size
  QString text;
  for (size_t i = 0; i < count && off + (wide ? 2 : 1) <= end; ++i) {
    if (wide) {
      text += QChar(static_cast<char16_t>(u16(b, off)));
      off += 2;
    } else {
      // An 8-bit character is taken as the Unicode code point of the same value.
      text += QChar(static_cast<char16_t>(static_cast<unsigned char>(b[off++])));
    }
  }
  return text.toStdString();
}

std::string error_text(unsigned char code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    default:
      // Any code not listed is shown as "#N/A".
      return "#N/A";
  }
}

// Cached results of the formula cells of the worksheet with this name, keyed by (row, column).
std::map<std::pair<unsigned, unsigned>, std::string> formula_results(const std::string& path,
                                                                     const std::string& sheet_name) {
  std::map<std::pair<unsigned, unsigned>, std::string> out;
  // The whole file is read into memory. An unreadable or non-compound file yields an empty map,
  // which leaves FreeXL's cells unchanged.
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string wb = workbook_stream(file);
  if (wb.empty()) return out;

  // Globals: the BOUNDSHEET record gives each sheet's name and the offset of its substream.
  std::optional<size_t> sheet_offset;
  // Each record is a 2-byte type, a 2-byte length and then its data. A record that runs past the
  // stream stops the scan.
  for (size_t pos = 0; pos + 4 <= wb.size();) {
    uint16_t type = u16(wb, pos), len = u16(wb, pos + 2);
    size_t data = pos + 4, end = data + len;
    if (end > wb.size()) break;
    // In BOUNDSHEET, the first four bytes give the offset of the sheet's substream, byte 6 gives
    // the name length and the name starts at byte 7. The first sheet with a matching name wins.
    if (type == 0x0085 && len >= 8) {
      std::string name = biff_chars(wb, data + 7, static_cast<unsigned char>(wb[data + 6]), end);
      if (name == sheet_name && !sheet_offset) sheet_offset = u32(wb, data);
    }
    if (type == 0x000A) break;  // end of the globals
    pos = end;
  }
  if (!sheet_offset) return out;

  std::optional<std::pair<unsigned, unsigned>> pending_string;  // a FORMULA whose text follows in STRING
  for (size_t pos = *sheet_offset; pos + 4 <= wb.size();) {
    uint16_t type = u16(wb, pos), len = u16(wb, pos + 2);
    size_t data = pos + 4, end = data + len;
    if (end > wb.size()) break;
    if (type == 0x000A) break;  // end of the sheet
    // FORMULA holds the row at byte 0, the column at byte 2 and an 8-byte cached result at byte 6.
    // The value 0xFFFF in bytes 12 and 13 marks a non-numeric result, whose kind is byte 6: 0
    // means a string in the following STRING record, 1 a boolean and 2 an error.
    if (type == 0x0006 && len >= 20) {
      std::pair<unsigned, unsigned> cell{u16(wb, data), u16(wb, data + 2)};
      // Each FORMULA cancels an earlier pending string, so a STRING record fills only the formula
      // directly before it.
      pending_string.reset();
      if (u16(wb, data + 12) == 0xFFFF) {
        unsigned char kind = static_cast<unsigned char>(wb[data + 6]);
        if (kind == 0)
          pending_string = cell;
        else if (kind == 1)
          out[cell] = wb[data + 8] ? "TRUE" : "FALSE";
        else if (kind == 2)
          out[cell] = error_text(static_cast<unsigned char>(wb[data + 8]));
      } else {
        double v;
        // memcpy copies the double out of an arbitrary byte offset without a misaligned pointer
        // read.
        std::memcpy(&v, wb.data() + data + 6, 8);
        out[cell] = number_text(v);
      }
    } else if (type == 0x0207 && pending_string && len >= 3) {
      // A STRING record holds a 2-byte character count followed by the flags byte and the
      // characters.
      out[*pending_string] = biff_chars(wb, data + 2, u16(wb, data), end);
      pending_string.reset();
    }
    pos = end;
  }
  return out;
}

}  // namespace xls

SheetReadResult read_xls_first_sheet(const std::string& path) {
  const void* handle = nullptr;
  int rc = freexl_open(path.c_str(), &handle);
  if (rc != FREEXL_OK) {
    // FreeXL may hand back a handle even when opening fails, so it is closed here; after this
    // point, Closer closes it on every return.
    if (handle) freexl_close(handle);
    return fail("Cannot read the Excel workbook: the file is not a valid .xls workbook (FreeXL error " +
                std::to_string(rc) + ")");
  }
  struct Closer {
    const void* h;
    ~Closer() { freexl_close(h); }
  } closer{handle};

  unsigned int sheets = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK || sheets == 0)
    return fail("Cannot read the Excel workbook: it has no worksheet");

  SheetReadResult result;
  // The first worksheet that holds any cell: workbooks exported by accounting programs often start
  // with an empty placeholder sheet, and sending that would lose the whole invoice.
  for (unsigned int sheet = 0; sheet < sheets && result.rows.empty(); ++sheet) {
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(sheet)) != FREEXL_OK)
      return fail("Cannot read the Excel workbook: worksheet " + std::to_string(sheet + 1) + " cannot be opened");
    unsigned int nrows = 0;
    unsigned short ncols = 0;
    if (freexl_worksheet_dimensions(handle, &nrows, &ncols) != FREEXL_OK)
      return fail("Cannot read the Excel workbook: worksheet " + std::to_string(sheet + 1) + " cannot be measured");
    const char* sheet_name = nullptr;
    freexl_get_worksheet_name(handle, static_cast<unsigned short>(sheet), &sheet_name);
    // The cached formula results are looked up by sheet name, and the file is read again for each
    // sheet tried.
    auto formulas = xls::formula_results(path, sheet_name ? sheet_name : "");
    for (unsigned int r = 0; r < nrows; ++r) {
      std::vector<std::string> row(ncols);
      for (unsigned short c = 0; c < ncols; ++c) {
        FreeXL_CellValue cell;
        if (freexl_get_cell_value(handle, r, c, &cell) != FREEXL_OK)
          return fail("Cannot read the Excel workbook: cell " + std::to_string(r + 1) + "/" + std::to_string(c + 1) +
                      " cannot be read");
        // Dates and times keep FreeXL's text form. Any other cell type leaves the cell as "".
        switch (cell.type) {
          case FREEXL_CELL_INT:
            row[c] = std::to_string(cell.value.int_value);
            break;
          case FREEXL_CELL_DOUBLE:
            row[c] = number_text(cell.value.double_value);
            break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            row[c] = cell.value.text_value ? cell.value.text_value : "";
            break;
          default:
            break;
        }
        // Only cells that came out empty take a cached formula result. The map's 0-based (row,
        // column) keys match FreeXL's indexes.
        if (row[c].empty()) {
          auto f = formulas.find({r, c});
          if (f != formulas.end()) row[c] = f->second;
        }
      }
      result.rows.push_back(std::move(row));
    }
    drop_empty_rows(result.rows);
  }
  drop_empty_rows(result.rows);
  pad_rows(result.rows);
  result.ok = true;
  return result;
}

SheetReadResult read_first_sheet(const std::string& path) {
  std::string ext = extension_of(path);
  // The extension is compared in lower case. Any other extension fails with its name, so "x.csv"
  // gives "Not an Excel workbook: .csv" and a name without an extension ends in ".".
  if (ext == "xlsx") return read_xlsx_first_sheet(path);
  if (ext == "xls") return read_xls_first_sheet(path);
  return fail("Not an Excel workbook: ." + ext);
}
