#pragma once
// Pieces every tool answer is built from: the freshness keys of a FreshnessSnapshot, the
// resolvedSymbol key, and a record list as a JSON array. Answers are ordered JSON objects built key
// by key; records are written field by field through their to_json().
#include <optional>
#include <string_view>
#include <vector>

#include "tavrin/common/json.h"
#include "tavrin/query/query.h"

namespace tavrin::server {

using json::Json;

// The six keys commit, generated_at, stale, freshness, checked_at and generation (times as ISO-8601
// text), or the empty object for no snapshot.
Json freshness_fields(const std::optional<query::FreshnessSnapshot>& freshness);
// {} when `resolved` equals `symbol`, else {"resolvedSymbol": resolved}.
Json resolved_fields(std::string_view symbol, std::string_view resolved);
// Appends the keys of `fields` to `answer`, in their order.
void merge_fields(Json& answer, const Json& fields);

// The records as an array of their JSON objects, in order.
template <class Record>
Json records_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& r : records) out.push_back(r.to_json());
  return out;
}

}  // namespace tavrin::server
