// Who confirmed a tariff code and how far a file has come: confirmation sources, queue statuses
// with their colours and tooltips, and the rules that derive them. No user-interface dependency.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

class DatabaseManager;

// Confirmation sources written to the audit trail.
inline constexpr const char* CONFIRM_SOURCE_BROKER = "BROKER_MANUAL";
inline constexpr const char* CONFIRM_SOURCE_AI = "AI_AUTO";
inline constexpr const char* CONFIRM_SOURCE_BATCH = "BROKER_BATCH_APPROVED";

// Colours of the status texts.
inline constexpr const char* COLOR_WARNING = "#ff8c00";
inline constexpr const char* COLOR_FAILURE = "#ff4d4d";
inline constexpr const char* COLOR_SUCCESS = "#4caf50";

// Statuses of the document queue.
inline constexpr const char* STATUS_PENDING = "Pending";
inline constexpr const char* STATUS_PARSING = "⏳ Parsing...";
inline constexpr const char* STATUS_FAILED = "❌ Failed (Retry)";
inline constexpr const char* STATUS_PARSED = "✅ Completed";
inline constexpr const char* STATUS_REVIEW_REQUIRED = "⚠️ Review Required";
inline constexpr const char* STATUS_BROKER_VERIFIED = "✅ Completed (Broker Verified)";
inline constexpr const char* STATUS_AI_AUTO = "⚠️ AI Auto-Confirmed (Unreviewed)";
inline constexpr const char* STATUS_MANUAL_REVIEW = "⚠️ Manual Verification Required";
inline constexpr const char* STATUS_ALREADY_VERIFIED = "⚠️ Already Verified — Reset first";

// Tooltips of the statuses.
inline constexpr const char* FAILED_TOOLTIP = "Click 'Start AI Parsing' to retry.";
inline constexpr const char* REVIEW_NO_SUBHEADINGS_TOOLTIP =
    "AI could not determine HTS subheadings.\nManual broker classification required.";
inline constexpr const char* REVIEW_NO_CANDIDATES_TOOLTIP =
    "No matching 10-digit HTS codes found in USITC database.\nManual broker review and classification required.";
inline constexpr const char* BROKER_VERIFIED_TOOLTIP =
    "HTS confirmed by a human broker — recorded as BROKER_MANUAL for CBP audit.";
inline constexpr const char* AI_AUTO_TOOLTIP =
    "HTS auto-confirmed by AI Top-1 — NO human review recorded.\n"
    "19 U.S.C. § 1484 reasonable care: verify classification before CBP submission.\n"
    "Select the correct candidate radio button to record a Broker Manual confirmation.";
inline constexpr const char* MANUAL_REVIEW_TOOLTIP =
    "Confirmation could not be recorded: no database item mapping for this selection. Manual verification required.";
inline constexpr const char* ALREADY_VERIFIED_TOOLTIP =
    "This invoice already has recorded confirmations. Re-parsing would erase the\n"
    "CBP audit trail. Use \"Reset Confirmation\" first if you really want to start over.";

// A status text with its colour (empty: no colour of its own).
struct StatusBadge {
  QString text;
  QString color;
};

// True when the status marks a file row that holds exportable results.
bool is_confirmed_status(const QString& status);
// The item's confirmation source, upper-cased ("" when absent).
QString confirmation_source_of(const QVariantMap& item);
bool is_broker_confirmed(const QVariantMap& item);
// "Broker Manual", "AI Auto-Confirm (Unreviewed)", "Broker Batch Approved (Group)" or "Unconfirmed".
QString hts_source_label(const QVariantMap& item);
// The item's country of origin (origin, else country_of_origin), trimmed; "" when none is given.
QString resolve_origin(const QVariantMap& item);
// The file status for v broker-verified items out of t.
StatusBadge file_badge(int verified, int total);
// True when the newest invoice of the file already holds confirmations; false without a database
// or when the lookup fails (logged).
bool should_refuse_reparse(DatabaseManager* db, const QString& filename);

// A map entry taken as a list of item records: a list as it is, a single record as a list of one,
// anything else as no items.
QVariantList as_item_list(const QVariant& entry);
