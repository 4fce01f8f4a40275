// Offline answers of the backend for the two kinds of generation request that are not invoice
// reads: Agent Console turns (a grounded planner that speaks the console's one-object JSON reply
// contract) and candidate reranking (each line's pool reordered by similarity).
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend_catalog.h"

namespace backend_agent {

// The first words of the Agent Console's system prompt; a conversation whose first user text
// starts with them is an agent conversation.
inline constexpr const char* AGENT_PROMPT_START = "You are a grounded customs-classification agent.";

// The texts of all parts of a content object, joined.
std::string content_text(const nlohmann::json& content);

bool is_agent_conversation(const nlohmann::json& contents);

// The planner's next reply (one JSON object as text):
// 1. no observation yet: hts_search with keywords from the question (and the subheadings it
//    names, or the catalog matcher's best ones);
// 2. after hts_search with candidates: cross_lookup on the best candidate;
// 3. then a final answer that cites only identifiers found in the observations (the best
//    HTS_DB code, the rulings, an exclusion when the candidate carries one);
// 4. without candidates: insufficient_evidence; after a repair prompt: a final answer that cites
//    only the best HTS_DB code.
std::string plan_agent_turn(const nlohmann::json& contents, const backend_catalog::CatalogMatcher* matcher);

// Keywords for a catalog search from a free-text question (nouns and adjectives, at most 3).
std::vector<std::string> question_keywords(const std::string& question);

// Reranking: a request that asks to rank and holds, per invoice line, its description and a pool
// of 10-digit candidates. Recognised forms, in order:
//  - a JSON object with "items": [{"line": N, "description": ..., "candidates": [{"hs_code",
//    "description"}]}] (between the first "{" and the last "}" of the text);
//  - plain text blocks "Line N: <description>" (or "Item N:") followed by candidate lines that
//    start with a 10-digit code (dotted or not, after "- ") and may carry its description, as the
//    program's reranker writes them.
// The answer is a JSON object {"rankings": [{"line": N, "codes": [...]}, ...]}, N as in the request,
// every pool's codes (as written there) ordered by the similarity of the line's description to the
// candidate's catalog heading path (or, for a code the catalog lacks, to the candidate's text).
bool is_rerank_request(const std::string& text);
std::optional<std::string> answer_rerank(const std::string& text, const backend_catalog::CatalogMatcher* matcher);

}  // namespace backend_agent
