/*
 * Builds optional answer keys as objects, empty when there is nothing to tell, so that merging
 * them needs no condition.
 */
#include "tavrin/server/results.h"

namespace tavrin::server {

Json freshness_fields(const std::optional<query::FreshnessSnapshot>& freshness) {
  return freshness ? freshness->to_json() : Json::object();
}

Json resolved_fields(std::string_view symbol, std::string_view resolved) {
  Json fields = Json::object();
  if (resolved != symbol) fields["resolvedSymbol"] = std::string(resolved);
  return fields;
}

void merge_fields(Json& answer, const Json& fields) {
  // A key that `answer` already holds is overwritten, so the later merge wins.
  for (const auto& [key, value] : fields.items()) answer[key] = value;
}

}  // namespace tavrin::server
