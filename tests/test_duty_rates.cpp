// Duty-rate parsing, trade-preference lookup and the duty simulation figures.
#include <gtest/gtest.h>

#include "duty_rates.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {
const QString kChina = "China (CN) — Section 301 25%";
const QString kMexico = "Mexico (MX) — USMCA (if originating)";
const QString kCanada = "Canada (CA) — USMCA (if originating)";
const QString kKorea = "South Korea (KR) — KORUS FTA (if originating)";
const QString kJapan = "Japan (JP) — USJTA (if originating)";
const QString kVietnam = "Vietnam (VN) — General Rate";
}  // namespace

TEST(DutyRates, RateTexts) {
  struct Case {
    const char* text;
    std::optional<double> pct;
  } cases[] = {
      {"Free", 0.0},
      {"free", std::nullopt},
      {"FREE", std::nullopt},
      {"6.5%", 6.5},
      {" 6.5 % ", 6.5},
      {"25%", 25.0},
      {"2.5%<u></u>", 2.5},
      {"<i>Free</i>", 0.0},
      {"1¢/kg", std::nullopt},
      {"30.5¢/kg + 8.5%", std::nullopt},
      {"The duty provided in the applicable subheading + 25%", std::nullopt},
      {"No change", std::nullopt},
      {"", std::nullopt},
      {"6.5", std::nullopt},
      {".5%", std::nullopt},
  };
  // Streaming c.text after the check puts the raw input into any failure message, so a failing row
  // can be identified without an index.
  for (const auto& c : cases)
    EXPECT_EQ(parse_rate_pct(QString::fromUtf8(c.text)), c.pct) << c.text;
}

// A special-rate text is a run of "rate (codes)" groups, and a code matches only a whole entry,
// with an optional trailing "+". So "S" matches "S+" but not "SG". Groups with a unit rate, or
// with an unclosed parenthesis as in "Free (S", give no rate.
TEST(DutyRates, SpecialRateGroups) {
  const QString special = "Free (A,AU,KR,MX,S,SG) 2.5% (JP)";
  EXPECT_EQ(special_rate_for_spi(special, "S"), 0.0);
  EXPECT_EQ(special_rate_for_spi(special, "KR"), 0.0);
  EXPECT_EQ(special_rate_for_spi(special, "JP"), 2.5);
  EXPECT_EQ(special_rate_for_spi("Free (A,AU,SG)", "S"), std::nullopt);  // SG is not S
  EXPECT_EQ(special_rate_for_spi("Free (A+, S+, SG)", "S"), 0.0);
  EXPECT_EQ(special_rate_for_spi("Free (A+, S+, SG)", "JP"), std::nullopt);
  // The lowest qualifying rate wins; unit-rate groups are passed over.
  EXPECT_EQ(special_rate_for_spi("3% (S) 1% (S+) 2¢/kg (S)", "S"), 1.0);
  EXPECT_EQ(special_rate_for_spi("", "S"), std::nullopt);
  EXPECT_EQ(special_rate_for_spi("Free (S", "S"), std::nullopt);
}

// Both USMCA origins map to the same program code "S". China and any "General Rate" label map to
// no program, so they fall back to the general rate.
TEST(DutyRates, OriginPrograms) {
  EXPECT_EQ(origin_choices().size(), 8);
  EXPECT_EQ(origin_choices().first(), kChina);
  EXPECT_EQ(spi_for_origin(kMexico), QString("S"));
  EXPECT_EQ(spi_for_origin(kCanada), QString("S"));
  EXPECT_EQ(spi_for_origin(kKorea), QString("KR"));
  EXPECT_EQ(spi_for_origin(kJapan), QString("JP"));
  EXPECT_EQ(spi_for_origin(kChina), std::nullopt);
  EXPECT_EQ(spi_for_origin("Other — General Rate"), std::nullopt);
  EXPECT_TRUE(is_preference_source("USMCA preference"));
  EXPECT_TRUE(is_preference_source("KORUS preference"));
  EXPECT_TRUE(is_preference_source("USJTA preference"));
  EXPECT_FALSE(is_preference_source("General rate"));
}

// Value 10,000 throughout: origin, rate texts and exclusion against total duty and savings.
TEST(DutyRates, DutyTable) {
  // Each row gives the inputs to estimate_duty and the outcome expected at a value of 10,000. For
  // China without an exclusion, 6.5% gives 650 and the 25% Section 301 charge gives 2,500, for a
  // total of 3,150. An exclusion drops the 2,500 and reports it as savings. The other origins
  // expect 2,500 of savings while their total counts only the rate that applies, e.g. 2.5% giving
  // 250 for Japan.
  struct Case {
    const char* name;
    QString origin;
    const char* general;
    const char* special;
    bool exclusion;
    std::optional<double> rate;
    const char* source;
    // A null total or savings marks a row whose rate is indeterminate, so the money figures are
    // not compared for it.
    const char* total;
    const char* savings;
  } cases[] = {
      {"china no exclusion", kChina, "6.5%", "", false, 6.5, "General rate", "$3,150.00", "$0.00"},
      {"china exclusion", kChina, "6.5%", "", true, 6.5, "General rate", "$650.00", "$2,500.00"},
      {"mexico with S", kMexico, "6.5%", "Free (A,AU,MX,S,SG)", false, 0.0, "USMCA preference", "$0.00", "$2,500.00"},
      {"mexico SG only", kMexico, "6.5%", "Free (A,AU,SG)", false, 6.5, "General rate", "$650.00", "$2,500.00"},
      {"canada S+", kCanada, "6.5%", "Free (A+,S+)", false, 0.0, "USMCA preference", "$0.00", "$2,500.00"},
      {"japan group", kJapan, "6.5%", "Free (A,KR) 2.5% (JP)", false, 2.5, "USJTA preference", "$250.00", "$2,500.00"},
      {"korea", kKorea, "6.5%", "Free (A,KR) 2.5% (JP)", false, 0.0, "KORUS preference", "$0.00", "$2,500.00"},
      {"markup in rate", kVietnam, "2.5%<u></u>", "", false, 2.5, "General rate", "$250.00", "$2,500.00"},
      {"compound rate", kVietnam, "30.5¢/kg + 8.5%", "", false, std::nullopt, "N/A — unit or indeterminate rate",
       nullptr, nullptr},
      {"lower-case free", kVietnam, "free", "", false, std::nullopt, "N/A — unit or indeterminate rate", nullptr,
       nullptr},
      {"capital Free", kChina, "Free", "", false, 0.0, "General rate", "$2,500.00", "$0.00"},
  };
  for (const auto& c : cases) {
    // The row name labels every failure inside this iteration, since one row runs several
    // expectations.
    SCOPED_TRACE(c.name);
    const DutyEstimate e =
        estimate_duty(c.origin, 10000.0, QString::fromUtf8(c.general), QString::fromUtf8(c.special), c.exclusion);
    EXPECT_EQ(e.rate, c.rate);
    EXPECT_EQ(e.source, QString::fromUtf8(c.source));
    // When the rate cannot be read as a percentage, only the rate and the source label are
    // checked.
    if (c.total) {
      EXPECT_EQ(format_money(e.total_duty), c.total);
      EXPECT_EQ(format_money(e.savings), c.savings);
    }
  }
}

// The expected format is a dollar sign, comma thousands separators and two decimals, e.g.
// 1234567.891 rounds to "$1,234,567.89".
TEST(DutyRates, MoneyFormat) {
  EXPECT_EQ(format_money(0), "$0.00");
  EXPECT_EQ(format_money(1234567.891), "$1,234,567.89");
  EXPECT_EQ(format_money(12000), "$12,000.00");
}
