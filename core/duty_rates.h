// Duty-rate texts of the USITC catalog read as ad valorem percentages, and the preferential rate
// for an origin's trade program. Only plain percentages and "Free" are ever computed.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

// The entries of the duty simulator's origin box, in order.
const QStringList& origin_choices();

// The Special Program Indicator named by an origin label ("S", "KR", "JP"), or nothing.
std::optional<QString> spi_for_origin(const QString& origin_label);
// The source label of a preference SPI ("USMCA preference", ...).
QString preference_label_for_spi(const QString& spi);
// "Free" gives 0, "6.5%" gives 6.5 (markup removed first); anything else gives nothing.
std::optional<double> parse_rate_pct(const QString& rate_text);
// The lowest rate among the special-rate groups whose program list names the SPI.
std::optional<double> special_rate_for_spi(const QString& special_text, const QString& spi);
// (rate or nothing, source label) for an origin.
std::pair<std::optional<double>, QString> resolve_duty_rate(const QString& origin_label, const QString& general_text,
                                                            const QString& special_text);
bool is_preference_source(const QString& source);

inline constexpr const char* RATE_SOURCE_GENERAL = "General rate";
inline constexpr const char* RATE_SOURCE_NONE = "N/A — unit or indeterminate rate";

// Duty figures of one simulation.
struct DutyEstimate {
  std::optional<double> rate;  // nothing: no ad valorem rate, total and savings are "N/A"
  QString source;
  double total_duty = 0.0;
  double savings = 0.0;
};
// Total duty for the value at the resolved rate plus 25 % Section 301 for China without an active
// exclusion; savings against the worst case (rate + 25 %).
DutyEstimate estimate_duty(const QString& origin_label, double value, const QString& general_text,
                           const QString& special_text, bool exclusion_active);

// "$" with thousands separators and two decimals.
QString format_money(double amount);
