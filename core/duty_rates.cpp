/*
 * Estimates import duty for an origin and a customs value from the catalog's rate texts.
 * estimate_duty asks resolve_duty_rate for a rate. resolve_duty_rate first looks up the origin's
 * program indicator in the special-rate text through special_rate_for_spi, and otherwise parses
 * the general rate. parse_rate_pct turns rate text into a number on both paths. The labels of
 * origin_choices carry the tokens that spi_for_origin looks for, so the two lists must change
 * together.
 */
#include "duty_rates.h"

#include <QLocale>
#include <QRegularExpression>

const QStringList& origin_choices() {
  static const QStringList choices{
      "China (CN) — Section 301 25%",         "Mexico (MX) — USMCA (if originating)",
      "Canada (CA) — USMCA (if originating)", "South Korea (KR) — KORUS FTA (if originating)",
      "Japan (JP) — USJTA (if originating)",  "Vietnam (VN) — General Rate",
      "Germany (DE) — General Rate",          "Other — General Rate",
  };
  return choices;
}

std::optional<QString> spi_for_origin(const QString& origin_label) {
  // Tokens are matched as substrings, so the parenthesised country code inside the label decides;
  // labels without one, such as China or Vietnam, get no indicator.
  static const std::pair<const char*, const char*> table[] = {
      {"(MX)", "S"}, {"(CA)", "S"}, {"(KR)", "KR"}, {"(JP)", "JP"}};
  for (const auto& [token, spi] : table)
    if (origin_label.contains(token)) return QString(spi);
  return std::nullopt;
}

QString preference_label_for_spi(const QString& spi) {
  if (spi == "S") return "USMCA preference";
  if (spi == "KR") return "KORUS preference";
  if (spi == "JP") return "USJTA preference";
  return QString();
}

std::optional<double> parse_rate_pct(const QString& rate_text) {
  // The pattern is non-greedy and crosses line breaks, so each tag is removed on its own:
  // "<b>6.5%</b>" becomes "6.5%", giving 6.5. Compound or per-unit texts fail the percentage
  // pattern.
  static const QRegularExpression tag("<.*?>", QRegularExpression::DotMatchesEverythingOption);
  static const QRegularExpression pct(R"(^(\d+(?:\.\d+)?)\s*%$)");
  QString text = rate_text;
  text.remove(tag);
  text = text.trimmed();
  if (text == "Free") return 0.0;
  const auto m = pct.match(text);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1).toDouble();
}

std::optional<double> special_rate_for_spi(const QString& special_text, const QString& spi) {
  // Each match is the rate text before a parenthesised program list, plus the list itself. For
  // example, "Free (A,S) 2% (KR)" yields "Free " with "A,S" and " 2% " with "KR". For "S", a
  // listed "S+" also qualifies, and the lowest parsable rate among the qualifying groups wins.
  static const QRegularExpression group(R"(([^()]*?)\(([^()]*)\))");
  std::optional<double> best;
  auto it = group.globalMatch(special_text);
  while (it.hasNext()) {
    const auto m = it.next();
    bool qualifies = false;
    for (const QString& token : m.captured(2).split(',')) {
      const QString t = token.trimmed();
      if (t == spi || (spi == "S" && t == "S+")) qualifies = true;
    }
    if (!qualifies) continue;
    const auto rate = parse_rate_pct(m.captured(1));
    if (rate && (!best || *rate < *best)) best = rate;
  }
  return best;
}

std::pair<std::optional<double>, QString> resolve_duty_rate(const QString& origin_label, const QString& general_text,
                                                            const QString& special_text) {
  if (const auto spi = spi_for_origin(origin_label)) {
    // When there is an indicator but no qualifying group, control falls through to the general
    // rate and the source becomes "General rate".
    if (const auto rate = special_rate_for_spi(special_text, *spi)) return {rate, preference_label_for_spi(*spi)};
  }
  if (const auto rate = parse_rate_pct(general_text)) return {rate, RATE_SOURCE_GENERAL};
  return {std::nullopt, RATE_SOURCE_NONE};
}

bool is_preference_source(const QString& source) {
  return source == "USMCA preference" || source == "KORUS preference" || source == "USJTA preference";
}

DutyEstimate estimate_duty(const QString& origin_label, double value, const QString& general_text,
                           const QString& special_text, bool exclusion_active) {
  DutyEstimate e;
  std::tie(e.rate, e.source) = resolve_duty_rate(origin_label, general_text, special_text);
  if (!e.rate) return e;
  // The worst case always adds 25, even for origins other than China. For value 1000 at 2.5%,
  // China without an exclusion gives total 275 and savings 0; with an exclusion, or from Vietnam,
  // the total is 25 and the savings 250.
  const double sec301 = (origin_label.contains("China") && !exclusion_active) ? 25.0 : 0.0;
  e.total_duty = value * *e.rate / 100.0 + value * sec301 / 100.0;
  const double worst = value * (*e.rate + 25.0) / 100.0;
  e.savings = worst - e.total_duty;
  return e;
}

QString format_money(double amount) {
  QLocale c(QLocale::English, QLocale::UnitedStates);
  return "$" + c.toString(amount, 'f', 2);
}
