/*
 * Builds the texts of the HTS summary panel from candidate and exclusion records held as variant
 * maps. section_301_warning and pga_status_text each produce one line. build_summary takes those
 * finished lines together with a score label and lays out the whole multi-line panel, so callers
 * compute the lines first and pass them in. Missing or null map values read as empty text, and
 * text_or substitutes a fallback for them.
 */
#include "audit_summary.h"

#include <QStringList>

namespace {

QString text_of(const QVariantMap& m, const char* key) {
  const QVariant v = m.value(key);
  return (!v.isValid() || v.isNull()) ? QString() : v.toString();
}

QString text_or(const QVariantMap& m, const char* key, const QString& fallback) {
  const QString t = text_of(m, key);
  return t.isEmpty() ? fallback : t;
}

}  // namespace

const QMap<QString, QString>& pga_details() {
  // The table is built once on first call as a function-local static, so every caller shares one
  // table.
  static const QMap<QString, QString> details{
      {"FDA", "FDA: Prior Notice + Product Code + Affirmation of Compliance required"},
      {"EPA", "EPA: TSCA certification / FIFRA registration / ODS permit required"},
      {"CPSC", "CPSC: Certificate of Compliance + eFiling (mandatory Jul 2026)"},
      {"APHIS", "APHIS: Lacey Act declaration / phytosanitary certificate / veterinary permit required"},
      {"FSIS", "FSIS: Meat/poultry import inspection + foreign establishment certification"},
      {"FWS", "FWS: Endangered species / CITES permit / wildlife declaration required"},
      {"FCC", "FCC: Radio frequency device certification / Form 740 required"},
      {"NHTSA", "NHTSA: FMVSS compliance + HS-7 declaration form required"},
      {"DOT", "DOT: Hazardous materials transportation permit required"},
      {"TTB", "TTB: Alcohol/tobacco label approval + federal permit required"},
      {"ATF", "ATF: Firearms import license + Form 6 required"},
      {"DOS", "DOS: ITAR export license / arms import permit required"},
  };
  return details;
}

QString pga_detail(const QString& agency) {
  auto it = pga_details().find(agency);
  if (it != pga_details().end()) return it.value();
  // Example: an agency outside the table such as "USDA" yields "USDA: Agency-specific
  // documentation required".
  return agency + ": Agency-specific documentation required";
}

QStringList split_pga_flags(const QString& flags) {
  QStringList out;
  for (const QString& part : flags.split(',')) {
    const QString a = part.trimmed();
    if (!a.isEmpty()) out << a;
  }
  return out;
}

QString format_hs10(const QString& code) {
  if (code.size() != 10) return code;
  // Example: 9401610010 becomes 9401.61.00.10, while a 6- or 8-digit code passes through
  // unchanged.
  return code.mid(0, 4) + "." + code.mid(4, 2) + "." + code.mid(6, 2) + "." + code.mid(8, 2);
}

QString score_label(std::optional<int> score) {
  if (!score) return "N/A";
  return QString("%1/100 (semantic + subheading + CROSS)").arg(*score);
}

bool is_china_origin(const QString& origin) {
  const QString up = origin.toUpper();
  // This is a substring test on the upper-cased text, so "cn", "China" and "PRC (China)" all
  // match.
  return up.contains("CN") || up.contains("CHINA");
}

QString section_301_warning(bool origin_known, bool china, bool exclusion_eligible, const QVariantMap& exclusion,
                            const QString& code) {
  // The order of checks decides the result. An unknown origin wins over everything, then a
  // non-China origin, then an eligible exclusion, and only a China origin without an exclusion
  // reaches the chapter test.
  if (!origin_known) return SECTION_301_ORIGIN_UNVERIFIED;
  if (!china) return SECTION_301_NOT_APPLICABLE;
  if (exclusion_eligible) {
    QString line = QString(EXCLUSION_APPLIED_PREFIX) + text_or(exclusion, "ch99_heading", "9903.88.69");
    // The description is cut to 80 characters and "..." is always appended, even to a shorter
    // text.
    line += "\n   Product: " + text_or(exclusion, "product_description", "N/A").left(80) + "...";
    const QString expires = text_of(exclusion, "expires_at");
    if (!expires.isEmpty()) line += "\n   Expires: " + expires;
    return line;
  }
  // Codes of chapters 94, 85 and 84 get the critical wording, and every other China-origin code
  // gets the check-eligibility line.
  if (code.startsWith("94") || code.startsWith("85") || code.startsWith("84")) return SECTION_301_CRITICAL;
  return SECTION_301_CHECK;
}

QString pga_status_text(const QString& pga_flags, const QString& code) {
  const QStringList agencies = split_pga_flags(pga_flags);
  if (!agencies.isEmpty()) {
    // Example: flags "FDA, EPA" give a header naming both agencies, then one indented detail line
    // per agency in flag order.
    QStringList lines{"🚨 PGA HOLD RISK — " + agencies.join(", ")};
    for (const QString& a : agencies)
      lines << "   ▶ " + pga_detail(a);
    return lines.join("\n");
  }
  // Heading 9401 falls back to the EPA alert only when no agency flag is given.
  if (code.startsWith("9401")) return PGA_EPA_ALERT;
  return PGA_FREE;
}

QString build_summary(const QVariantMap& candidate, const QString& score_text, const QString& sec301_line,
                      const QString& pga_line, bool exclusion_eligible, const QVariantMap& exclusion) {
  const QString code = text_of(candidate, "hs_code");
  QStringList lines;
  lines << "■ Selected US HTS Code : " + format_hs10(code);
  lines << "■ USITC Official Description : " + text_of(candidate, "description");
  lines << "";
  lines << "[ 🤖 AI Confidence & Reliability ]";
  lines << "★ Verification Score    : " + score_text;
  // The chapter shown is the first two characters of the raw code, empty when hs_code is missing.
  lines << "★ AI Engine Benchmark  : Gemini 2.5 Pro Vision Model (Top-1 Accuracy: 94% on Chapter " + code.left(2) + ")";
  lines << "★ Action Required      : Human Broker Verification Mandated.";
  lines << "";
  lines << "[ 💰 Duty & Trade Barrier Summary ]";
  lines << "1. General Rate : " + text_of(candidate, "general_rate");
  lines << "2. Special Rate : " + text_or(candidate, "special_rate", "N/A");
  lines << "3. Section 301 (China) : " + sec301_line;
  lines << "4. PGA Flags : " + pga_line;
  // The exclusion block is appended only when eligible, and each of its fields falls back to N/A
  // on its own.
  if (exclusion_eligible) {
    lines << "";
    lines << "[ 🛡️ Section 301 Exclusion Status ]";
    lines << "★ Exclusion: ACTIVE (Chapter 99: " + text_or(exclusion, "ch99_heading", "N/A") + ")";
    lines << "★ Product Match: " + text_or(exclusion, "product_description", "N/A").left(100);
    lines << "★ Expiration: " + text_or(exclusion, "expires_at", "N/A");
    lines << "★ Estimated Savings: 25% of goods value";
  }
  return lines.join("\n");
}
