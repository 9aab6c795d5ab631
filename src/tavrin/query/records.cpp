// The query module's records: timestamps, freshness, answers, the capability error, and their JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tavrin/query/query.h"

namespace tavrin::query {

namespace {

// An absent value becomes JSON null, while an empty string stays a string, so readers can tell the
// two apart.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Needs a `to_json()` on the element type. Order is kept, and an empty vector gives `[]`, not
// null, because `out` starts as an array.
template <class T>
Json array_of(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

// With `utc_offset_seconds` of -19800 the wall time is UTC minus 5.5 hours and the text ends in
// "-05:30"; with no offset it is the UTC wall time with no suffix at all.
std::string Timestamp::iso() const {
  constexpr std::string_view UTC_SUFFIX = "+00:00";
  const int offset = utc_offset_seconds.value_or(0);
  // The wall time in the written offset, formatted as UTC and given its own offset afterwards.
  std::string out = timeutil::format_iso(utc + std::chrono::seconds(offset));
  // Without this cut, a time with an offset would carry two suffixes, and one without would claim
  // an offset it never had.
  if (out.ends_with(UTC_SUFFIX)) out.resize(out.size() - UTC_SUFFIX.size());
  if (utc_offset_seconds) {
    // The sign is written on its own, so the divisions work on the magnitude; a negative remainder
    // would put a second minus sign in the minutes.
    const int total = std::abs(offset);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', total / 3600, (total % 3600) / 60);
    out += buf;
    // Seconds appear only when the offset has them: 3661 gives "+01:01:01", 3660 just "+01:01".
    if (total % 60 != 0) {
      std::snprintf(buf, sizeof buf, ":%02d", total % 60);
      out += buf;
    }
  }
  return out;
}

Json FreshnessSnapshot::to_json() const {
  Json j = Json::object();
  j["commit"] = optional_text(commit);
  j["generated_at"] = generated_at ? Json(generated_at->iso()) : Json(nullptr);
  j["stale"] = stale;
  j["freshness"] = std::string(models::to_string(freshness));
  j["checked_at"] = timeutil::format_iso(checked_at);
  j["generation"] = optional_text(generation);
  return j;
}

Json DocumentSymbolsResult::to_json() const {
  Json j = Json::object();
  // Null means there is no entry list, `[]` a list that is empty.
  j["entries"] = entries ? array_of(*entries) : Json(nullptr);
  j["error"] = optional_text(error);
  j["coverage"] = coverage ? coverage->to_json() : Json(nullptr);
  j["freshness"] = freshness.to_json();
  return j;
}

Json DefinitionsAnswer::to_json() const {
  Json j = Json::object();
  j["definitions"] = array_of(definitions);
  j["freshness"] = freshness.to_json();
  return j;
}

Json DefinitionAnswer::to_json() const {
  Json j = Json::object();
  j["resolved"] = resolved;
  j["definitions"] = array_of(definitions);
  j["freshness"] = freshness.to_json();
  // Unlike the null-valued keys of other records, this key is left out when unset.
  if (note) j["note"] = *note;
  return j;
}

Json ScipCoverageGap::to_json() const {
  Json j = Json::object();
  // Constant because the record describes a gap; the answers holding one omit `scipCoverage` when
  // there is none.
  j["complete"] = false;
  j["languages"] = languages;
  j["coveredFiles"] = covered_files;
  j["uncoveredFiles"] = uncovered_files;
  Json places = Json::array();
  for (const Place& place : uncovered) places.push_back(Json{{"path", place.path}, {"files", place.files}});
  j["uncovered"] = std::move(places);
  j["reason"] = reason ? Json(*reason) : Json(nullptr);
  j["note"] = note;
  return j;
}

Json ReferencesAnswer::to_json() const {
  Json j = Json::object();
  j["resolved"] = resolved;
  j["references"] = array_of(references);
  j["freshness"] = freshness.to_json();
  if (coverage_gap) j["scipCoverage"] = coverage_gap->to_json();
  return j;
}

Json CallHierarchyAnswer::to_json() const {
  Json j = Json::object();
  j["resolved"] = resolved;
  j["incomingCalls"] = array_of(incomingCalls);
  j["outgoingCalls"] = array_of(outgoingCalls);
  j["freshness"] = freshness.to_json();
  if (coverage_gap) j["scipCoverage"] = coverage_gap->to_json();
  return j;
}

// One nonzero count is enough for an object, which then shows both: 0 and 3 give `supertypes` 0
// and `subtypes` 3.
std::optional<Json> TypeHierarchyAnswer::left_out_json() const {
  if (supertypes_left_out == 0 && subtypes_left_out == 0) return std::nullopt;
  Json j = Json::object();
  j["supertypes"] = supertypes_left_out;
  j["subtypes"] = subtypes_left_out;
  j["reason"] = "defined outside this index (a dependency or a file without SCIP data): no location here";
  return j;
}

Json TypeHierarchyAnswer::to_json() const {
  Json j = Json::object();
  j["resolved"] = resolved;
  j["supertypes"] = array_of(supertypes);
  j["subtypes"] = array_of(subtypes);
  j["freshness"] = freshness.to_json();
  // An absent `leftOut` therefore means that both counts are zero.
  if (std::optional<Json> left_out = left_out_json()) j["leftOut"] = std::move(*left_out);
  return j;
}

Json IndexStatus::to_json() const {
  Json j = Json::object();
  j["indexed"] = indexed;
  j["freshness"] = freshness.to_json();
  return j;
}

// The base class is built first, from `message`, which is not moved from; the other fields are
// then moved out of the by-value parameter.
CapabilityUnavailableError::CapabilityUnavailableError(Fields fields)
    : Error(fields.message),
      capability_(std::move(fields.capability)),
      reason_(std::move(fields.reason)),
      recovery_(std::move(fields.recovery)),
      freshness_(std::move(fields.freshness)) {}

}  // namespace tavrin::query
