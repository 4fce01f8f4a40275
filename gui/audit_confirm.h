// The broker's confirmation of a candidate: the audit-trail write first, and only after it has
// succeeded the in-memory marks, the learning example and the file badge. Also feeds the duty
// simulator with the chosen candidate.
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "workbench_db.h"

class PdfDropTab;
class DatabaseManager;

struct ActiveSelection {
  int row = -1;
  QString filename;
  std::optional<QVariantMap> item;
  int index = 0;
};

ActiveSelection resolve_active_selection(const PdfDropTab& tab);
// (score, evidence), both absent when scoring was not possible; never fails.
Verdict score_candidate_safe(DatabaseManager* db, const QVariantMap& candidate, const std::optional<QVariantMap>& item);
std::optional<qint64> resolve_target_item_id(const QVariantMap& item, const QList<qint64>& item_ids, int index);
void confirm_candidate(PdfDropTab& tab, const ActiveSelection& selection, const QVariantMap& candidate,
                       std::optional<int> score, const std::optional<QString>& evidence, bool exclusion_eligible);
void apply_confirmation(PdfDropTab& tab, const ActiveSelection& selection, const QVariantMap& candidate,
                        std::optional<int> score, const QVariantMap& item);
void feed_duty_simulator(PdfDropTab& tab, const QVariantMap& candidate, bool exclusion_eligible);

// Queue column 4 read back as a number: "$" and "," removed, trimmed; "0" when empty. Nothing
// when the text is not a number.
std::optional<double> parse_total_text(const QString& text);
// The hs_code values of the first three candidates joined by ", ".
QString candidates_text(const QVariantList& candidates);
