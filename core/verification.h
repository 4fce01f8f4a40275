// Verification scoring: fuses semantic similarity, agreement with the model's subheadings and
// CROSS ruling evidence into one 0-100 score and a routing decision (a low score goes to review).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DatabaseCore;

namespace verification {
inline constexpr double SEMANTIC_WEIGHT = 0.5;
inline constexpr double SUBHEADING_WEIGHT = 0.3;
inline constexpr double CROSS_WEIGHT = 0.2;
}  // namespace verification
inline constexpr int MIN_ACCEPT_SCORE = 55;

// "flagged" below MIN_ACCEPT_SCORE, else "ok".
std::string route(int score);
double subheading_score(const std::string& code, const std::optional<std::vector<std::string>>& subheadings);
// (1.0, rulings) for rulings citing the exact code, (0.7, rulings) for its 6-digit subheading, else (0.0, {}).
std::pair<double, std::vector<std::string>> cross_evidence(DatabaseCore* db, const std::string& code);
bool semantic_available(DatabaseCore& db);
// The fused score from the three signals (the arithmetic of score_candidate).
int fused_score(double semantic, double subheading, double cross);
// {"semantic": ..., "subheading": ..., "cross": ..., "rulings": [...]} in that order.
std::string evidence_json(double semantic, double subheading, double cross, const std::vector<std::string>& rulings);
// The verdict {"hs_code", "verify_score", "verify_evidence", "decision"}. Database errors propagate.
nlohmann::json score_candidate(DatabaseCore* db, const nlohmann::json& candidate,
                               const std::optional<std::vector<std::string>>& subheadings);
