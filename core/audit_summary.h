// The texts of the summary panel for a selected HTS candidate: the Section 301 line, the PGA
// line and the whole summary layout. No user-interface dependency.
#pragma once

#include <QMap>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

inline constexpr const char* EXCLUSION_APPLIED_PREFIX = "✅ [EXCLUSION APPLIED] Section 301 25% WAIVED — Chapter 99: ";
inline constexpr const char* SECTION_301_CRITICAL =
    "⚠️ [CRITICAL] Subject to Section 301 Additional 25% Duty on Chinese Imports — No Exclusion Found";
inline constexpr const char* SECTION_301_CHECK = "⚠️ Subject to Section 301 — Check Exclusion Eligibility";
inline constexpr const char* SECTION_301_NOT_APPLICABLE = "❌ Not Applicable";
inline constexpr const char* SECTION_301_ORIGIN_UNVERIFIED =
    "⚠️ Origin Unverified — Manual Verification Required (Section 301 cannot be determined without a country of "
    "origin)";
inline constexpr const char* PGA_FREE = "Free (Standard Clearance)";
inline constexpr const char* PGA_EPA_ALERT =
    "⚠️ [EPA Alert] Wood/Furniture products require EPA TSCA Title VI certification.";

// Detail line per agency abbreviation.
const QMap<QString, QString>& pga_details();
// The detail line of one agency (the fallback line for an agency outside the table).
QString pga_detail(const QString& agency);
// Agencies of a comma-separated flag text: trimmed, empty parts dropped, order and repeats kept.
QStringList split_pga_flags(const QString& flags);

// A 10-character code as dddd.dd.dd.dd; any other code unchanged.
QString format_hs10(const QString& code);
// "N/A" without a score, else "{s}/100 (semantic + subheading + CROSS)".
QString score_label(std::optional<int> score);
bool is_china_origin(const QString& origin);
// `exclusion` is the eligibility record of the exclusion lookup (may be empty).
QString section_301_warning(bool origin_known, bool china, bool exclusion_eligible, const QVariantMap& exclusion,
                            const QString& code);
QString pga_status_text(const QString& pga_flags, const QString& code);
// `candidate` carries hs_code, description, general_rate and special_rate.
QString build_summary(const QVariantMap& candidate, const QString& score_text, const QString& sec301_line,
                      const QString& pga_line, bool exclusion_eligible, const QVariantMap& exclusion);
