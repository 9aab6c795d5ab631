#pragma once
// The semantic worker gate: every embedding-bound search of the dashboard runs on one dedicated
// worker thread, one at a time. A second search while one is in flight is refused at once (503)
// instead of queueing behind a search whose caller may already have given up; a caller waits at
// most SEMANTIC_TIMEOUT_SECONDS for its result (504) while the search itself runs on, so that a
// retry finds the embedding model loaded.
//
// Threads: guarded_semantic is called from request threads; the gate is taken there and released
// on the worker when the operation ends (also after its caller timed out), so it is an atomic flag,
// not an owner-bound mutex. The operation must own everything it uses.
#include <chrono>
#include <functional>
#include <string>

#include "tavrin/common/json.h"

namespace tavrin::dashboard {

inline constexpr double SEMANTIC_TIMEOUT_SECONDS = 20.0;

inline const std::string SEMANTIC_BUSY_MESSAGE =
    "semantic search is busy \u2014 an embedding query is already in flight; retry in a moment";
inline const std::string SEMANTIC_TIMEOUT_MESSAGE =
    "semantic search timed out \u2014 the embedding model is still loading; retry shortly";

// Runs `fn` on the semantic worker and returns its value, or rethrows its exception on this
// thread. DashboardError 503 (SEMANTIC_BUSY_MESSAGE) when another operation holds the gate;
// DashboardError 504 (SEMANTIC_TIMEOUT_MESSAGE) when `fn` has not finished in time, in which case it
// keeps the gate until it ends and its outcome is dropped.
json::Json guarded_semantic(std::function<json::Json()> fn);

namespace detail {
// How long guarded_semantic waits (SEMANTIC_TIMEOUT_SECONDS unless a test changed it); returns the
// previous value.
std::chrono::milliseconds set_semantic_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace tavrin::dashboard
