// Status vocabulary and summary-panel texts of the invoice workbench.
#include <gtest/gtest.h>

#include <QStringList>

#include "audit_status.h"
#include "audit_summary.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// An invalid QVariant leaves confirmation_source absent, which is a separate case from a null or
// empty value.
QVariantMap item_with_source(const QVariant& source) {
  QVariantMap m{{"description", "Chair"}};
  if (source.isValid()) m["confirmation_source"] = source;
  return m;
}

}  // namespace

TEST(AuditStatus, ConfirmedStatusTest) {
  struct Case {
    const char* status;
    bool confirmed;
  } cases[] = {
      {"✅ Completed", true},
      {"✅ Completed (Broker Verified)", true},
      {"⚠️ Completed (Partial — 2 of 3 verified)", true},
      {"⚠️ AI Auto-Confirmed (Unreviewed)", true},
      {"Pending", false},
      {"⏳ Parsing...", false},
      {"❌ Failed (Retry)", false},
      {"⚠️ Review Required", false},
      {"⚠️ Manual Verification Required", false},
      {"⚠️ Already Verified — Reset first", false},
      {"completed", false},  // the test is case-sensitive
  };
  // Every form of Completed counts as confirmed, including partial and unreviewed AI confirmation;
  // review, in-progress, failure and reset states do not.
  for (const auto& c : cases)
    EXPECT_EQ(is_confirmed_status(QString::fromUtf8(c.status)), c.confirmed) << c.status;
}

TEST(AuditStatus, SourceLabelsAndBrokerCount) {
  struct Case {
    QVariant source;
    const char* label;
    bool broker;
  } cases[] = {
      {"BROKER_MANUAL", "Broker Manual", true},
      {"broker_manual", "Broker Manual", true},
      {"AI_AUTO", "AI Auto-Confirm (Unreviewed)", false},
      {"BROKER_BATCH_APPROVED", "Broker Batch Approved (Group)", false},
      {"", "Unconfirmed", false},
      {"SOMETHING", "Unconfirmed", false},
      {QVariant(), "Unconfirmed", false},
      {QVariant::fromValue(nullptr), "Unconfirmed", false},
  };
  // Labels match the source case-insensitively, but only the manual broker source counts as
  // broker-confirmed; batch approval and AI auto-confirm do not. Unknown, empty, absent and null
  // sources all read as Unconfirmed.
  for (const auto& c : cases) {
    const QVariantMap item = item_with_source(c.source);
    EXPECT_EQ(hts_source_label(item), QString::fromUtf8(c.label)) << c.source.toString().toStdString();
    EXPECT_EQ(is_broker_confirmed(item), c.broker) << c.source.toString().toStdString();
  }
}

TEST(AuditStatus, ResolveOriginNeverMakesUpACountry) {
  struct Case {
    QVariantMap item;
    const char* origin;
  } cases[] = {
      {{{"origin", "  China  "}}, "China"},
      {{{"origin", "  us (default) "}}, ""},
      {{{"origin", "   "}, {"country_of_origin", "Vietnam"}}, "Vietnam"},
      {{{"country_of_origin", " Mexico"}}, "Mexico"},
      {{{"origin", QVariant::fromValue(nullptr)}, {"country_of_origin", "KR"}}, "KR"},
      {{}, ""},
  };
  // origin is trimmed and used first; when it is blank or null, country_of_origin is used instead.
  // A value marked (default) with no other field yields empty, and with neither field the result
  // is empty too.
  for (const auto& c : cases)
    EXPECT_EQ(resolve_origin(c.item), QString::fromUtf8(c.origin));
}

TEST(AuditStatus, FileBadge) {
  // The two arguments read as verified count and total. Zero verified, even of zero, gives plain
  // Completed in green; some verified gives an orange Partial badge with both counts; all verified
  // gives Broker Verified.
  StatusBadge none = file_badge(0, 0);
  EXPECT_EQ(none.text, "✅ Completed");
  EXPECT_EQ(none.color, "#4caf50");
  StatusBadge partial = file_badge(2, 3);
  EXPECT_EQ(partial.text, "⚠️ Completed (Partial — 2 of 3 verified)");
  EXPECT_EQ(partial.color, "#ff8c00");
  StatusBadge full = file_badge(3, 3);
  EXPECT_EQ(full.text, "✅ Completed (Broker Verified)");
  EXPECT_EQ(full.color, "#4caf50");
  EXPECT_EQ(file_badge(0, 3).text, "✅ Completed");
}

// With a null database there is nothing to check, so the reparse goes ahead.
TEST(AuditStatus, ReparseGuardWithoutDatabaseAllowsTheParse) { EXPECT_FALSE(should_refuse_reparse(nullptr, "a.pdf")); }

TEST(AuditStatus, EntryAsItemList) {
  // A list keeps its entries, a single map is wrapped as one item, and any other value yields an
  // empty list.
  EXPECT_EQ(as_item_list(QVariantList{QVariantMap{}, QVariantMap{}}).size(), 2);
  EXPECT_EQ(as_item_list(QVariantMap{{"description", "x"}}).size(), 1);
  EXPECT_TRUE(as_item_list(QString("x")).isEmpty());
}

TEST(AuditSummary, CodeAndScoreDisplay) {
  EXPECT_EQ(format_hs10("9401304010"), "9401.30.40.10");
  EXPECT_EQ(format_hs10("940130"), "940130");
  EXPECT_EQ(format_hs10("9401.30"), "9401.30");
  // An empty optional shows N/A, while zero is still shown as a score.
  EXPECT_EQ(score_label(std::nullopt), "N/A");
  EXPECT_EQ(score_label(72), "72/100 (semantic + subheading + CROSS)");
  EXPECT_EQ(score_label(0), "0/100 (semantic + subheading + CROSS)");
}

TEST(AuditSummary, ChinaOrigin) {
  // Matches china or CN case-insensitively anywhere in the text.
  EXPECT_TRUE(is_china_origin("Shenzhen, CN"));
  EXPECT_TRUE(is_china_origin("china"));
  EXPECT_TRUE(is_china_origin("ACNE Industries"));  // two letters inside a word still count
  EXPECT_FALSE(is_china_origin("Vietnam"));
  EXPECT_FALSE(is_china_origin(""));
}

TEST(AuditSummary, Section301Lines) {
  const QString long_desc = QString("Steel office chairs with adjustable height and swivel base, ") +
                            "excluding those with leather upholstery or wood frames";  // > 80 characters
  ASSERT_GT(long_desc.size(), 80);
  const QVariantMap excl{{"eligible", true},
                         {"ch99_heading", "9903.88.69"},
                         {"product_description", long_desc},
                         {"expires_at", "2026-05-31"}};
  // A false first flag gives ORIGIN_UNVERIFIED whatever the rest is; a true first flag with a
  // false second gives NOT_APPLICABLE, even with an eligible exclusion.
  EXPECT_EQ(section_301_warning(false, false, false, {}, "9401304010"), SECTION_301_ORIGIN_UNVERIFIED);
  EXPECT_EQ(section_301_warning(true, false, true, excl, "9401304010"), SECTION_301_NOT_APPLICABLE);
  // With an eligible exclusion the text adds the heading, the product cut to 80 characters plus
  // ..., and an Expires line.
  EXPECT_EQ(section_301_warning(true, true, true, excl, "9401304010"),
            QString(EXCLUSION_APPLIED_PREFIX) + "9903.88.69\n   Product: " + long_desc.left(80) +
                "...\n   Expires: 2026-05-31");
  // Missing heading and description take their defaults; an empty expiry adds no line.
  EXPECT_EQ(section_301_warning(true, true, true, {{"eligible", true}, {"expires_at", ""}}, "3926909985"),
            QString(EXCLUSION_APPLIED_PREFIX) + "9903.88.69\n   Product: N/A...");
  // Without an exclusion, these three codes give the CRITICAL text while 3926909985 gives the
  // CHECK text.
  for (const char* code : {"9401304010", "8504409510", "8471300100"})
    EXPECT_EQ(section_301_warning(true, true, false, {}, code), SECTION_301_CRITICAL) << code;
  EXPECT_EQ(section_301_warning(true, true, false, {}, "3926909985"), SECTION_301_CHECK);
}

TEST(AuditSummary, PgaLines) {
  // Flags are split on commas and trimmed; blank parts are dropped, duplicates are kept in order,
  // and an unknown agency gets the generic line.
  EXPECT_EQ(pga_status_text("FDA, ,XYZ", "2106909998"),
            "🚨 PGA HOLD RISK — FDA, XYZ\n"
            "   ▶ FDA: Prior Notice + Product Code + Affirmation of Compliance required\n"
            "   ▶ XYZ: Agency-specific documentation required");
  EXPECT_EQ(pga_status_text("EPA,EPA", "9403600000"),
            "🚨 PGA HOLD RISK — EPA, EPA\n"
            "   ▶ EPA: TSCA certification / FIFRA registration / ODS permit required\n"
            "   ▶ EPA: TSCA certification / FIFRA registration / ODS permit required");
  // With no flags the code still decides the text: 9401304010 gives the EPA alert and 7304190000
  // the PGA-free text.
  EXPECT_EQ(pga_status_text("", "9401304010"), PGA_EPA_ALERT);
  EXPECT_EQ(pga_status_text(" , ", "7304190000"), PGA_FREE);
}

// The summary for a chapter-94 chair from China, laid out line by line.
TEST(AuditSummary, ChineseChapter94SummaryWithAndWithoutExclusion) {
  const QVariantMap candidate{{"hs_code", "9401304010"},
                              {"description", "Swivel seats with variable height adjustment: Of wood"},
                              {"general_rate", "Free"},
                              {"special_rate", ""},
                              {"pga_flags", ""}};
  const QString code = "9401304010";
  const QString pga = pga_status_text("", code);

  // The summary is the candidate's fields plus the three prepared texts, joined by newlines with
  // none at the end; an empty special rate shows N/A.
  const QString plain =
      build_summary(candidate, score_label(64), section_301_warning(true, true, false, {}, code), pga, false, {});
  const QStringList expected_plain{
      "■ Selected US HTS Code : 9401.30.40.10",
      "■ USITC Official Description : Swivel seats with variable height adjustment: Of wood",
      "",
      "[ 🤖 AI Confidence & Reliability ]",
      "★ Verification Score    : 64/100 (semantic + subheading + CROSS)",
      "★ AI Engine Benchmark  : Gemini 2.5 Pro Vision Model (Top-1 Accuracy: 94% on Chapter 94)",
      "★ Action Required      : Human Broker Verification Mandated.",
      "",
      "[ 💰 Duty & Trade Barrier Summary ]",
      "1. General Rate : Free",
      "2. Special Rate : N/A",
      "3. Section 301 (China) : ⚠️ [CRITICAL] Subject to Section 301 Additional 25% Duty on Chinese Imports — No "
      "Exclusion Found",
      "4. PGA Flags : ⚠️ [EPA Alert] Wood/Furniture products require EPA TSCA Title VI certification.",
  };
  EXPECT_EQ(plain.split('\n'), expected_plain);
  EXPECT_FALSE(plain.endsWith('\n'));

  const QString product = QString(120, QChar('x'));
  const QVariantMap excl{{"eligible", true},
                         {"ch99_heading", "9903.88.69"},
                         {"product_description", product},
                         {"expires_at", "2026-05-31"}};
  const QString with = build_summary(candidate, score_label(std::nullopt),
                                     section_301_warning(true, true, true, excl, code), pga, true, excl);
  QStringList expected_with = expected_plain;
  expected_with[4] = "★ Verification Score    : N/A";
  expected_with[11] = "3. Section 301 (China) : ✅ [EXCLUSION APPLIED] Section 301 25% WAIVED — Chapter 99: 9903.88.69";
  // Newlines inside the exclusion warning become extra lines placed right under item 3.
  expected_with.insert(12, "   Product: " + product.left(80) + "...");
  expected_with.insert(13, "   Expires: 2026-05-31");
  // An active exclusion also appends its own block, where the product is cut at 100 characters
  // with no ellipsis.
  expected_with << ""
                << "[ 🛡️ Section 301 Exclusion Status ]"
                << "★ Exclusion: ACTIVE (Chapter 99: 9903.88.69)"
                << "★ Product Match: " + product.left(100) << "★ Expiration: 2026-05-31"
                << "★ Estimated Savings: 25% of goods value";
  EXPECT_EQ(with.split('\n'), expected_with);

  // The exclusion block falls back to N/A for every missing field.
  const QString bare = build_summary(candidate, "N/A", "x", "y", true, {{"eligible", true}});
  // The block is built from the exclusion map, not from the warning text passed in, which here is
  // just x.
  EXPECT_TRUE(
      bare.endsWith("★ Exclusion: ACTIVE (Chapter 99: N/A)\n★ Product Match: N/A\n★ Expiration: N/A\n"
                    "★ Estimated Savings: 25% of goods value"));
}
