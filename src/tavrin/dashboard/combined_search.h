#pragma once
// GET /api/search: one query answered with up to three kinds of result side by side: zoekt's
// matching lines (over every indexed repository, or only the given repository's), the hybrid
// semantic search of the repository (on the semantic worker, behind its gate), and the symbol
// definitions the natural-language symbol search finds in its published SCIP snapshot.
//
// The parts run one after another and fail one by one: a failed part leaves its result null and
// puts its error text under its own key, and the answer is still 200. Keys in order: query, repo,
// scoped, lexical, semantic, symbols, [lexicalError], [semanticError], [symbolsError], elapsedMs.
#include "tavrin/dashboard/dashboard.h"

namespace tavrin::dashboard {

// Parameters: q (required, trimmed; 400 "query parameter 'q' is required" when empty), repo
// (optional slug). Only the first value of each counts.
Reply combined_search(const Query& query, const Json& body);

}  // namespace tavrin::dashboard
