/*
 * Turns the model structs into JSON and hashes them for unordered containers. Each struct's
 * to_json member builds an object and calls the to_json of the structs nested in it, so a
 * hierarchy entry reaches down through its location and range to single positions. The free
 * to_json overloads forward to those members, which keeps one definition of each layout. Each hash
 * covers the same fields that the struct's JSON shows, so a new field needs adding in both places.
 */
#include "tavrin/models.h"

#include "tavrin/common/errors.h"
#include "tavrin/common/text.h"

namespace tavrin::models {

namespace {

// An absent string becomes null instead of a missing key, so the set of keys never varies, and an
// empty string stays distinct from an absent one. Both branches are wrapped in Json because the
// conditional needs one common type.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view to_string(Freshness f) noexcept {
  switch (f) {
    case Freshness::FRESH: return "fresh";
    case Freshness::STALE: return "stale";
    case Freshness::UNKNOWN: return "unknown";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "";
}

// Compares against to_string, so each spelling is kept in one place. The match is exact: "stale"
// gives STALE, while "Stale" throws ValueError. An enumerator missing from this list is rejected
// even if to_string knows it.
Freshness freshness_from_text(std::string_view text) {
  for (Freshness f : {Freshness::FRESH, Freshness::STALE, Freshness::UNKNOWN}) {
    if (to_string(f) == text) return f;
  }
  throw ValueError(text::quote_literal(text) + " is not a valid Freshness");
}

Json Position::to_json() const {
  Json j = Json::object();
  j["line"] = line;
  j["character"] = character;
  return j;
}

Json Range::to_json() const {
  Json j = Json::object();
  j["start"] = start.to_json();
  j["end"] = end.to_json();
  return j;
}

Json Location::to_json() const {
  Json j = Json::object();
  j["path"] = path;
  j["range"] = range.to_json();
  j["source"] = source;
  j["positionEncoding"] = optional_text(positionEncoding);
  return j;
}

Json SymbolInfo::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["displayName"] = optional_text(displayName);
  j["kind"] = optional_text(kind);
  return j;
}

Json DocumentSymbolEntry::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol;
  j["displayName"] = optional_text(displayName);
  j["kind"] = optional_text(kind);
  j["range"] = range.to_json();
  j["source"] = source;
  j["selectionRange"] = selectionRange ? selectionRange->to_json() : Json(nullptr);
  j["positionEncoding"] = optional_text(positionEncoding);
  j["qualifiedName"] = optional_text(qualifiedName);
  j["parentSymbol"] = optional_text(parentSymbol);
  return j;
}

Json Coverage::to_json() const {
  Json j = Json::object();
  // Written as stored, not worked out from the figures below.
  j["state"] = state;
  j["reason"] = optional_text(reason);
  j["parsed"] = parsed;
  j["partial"] = partial;
  j["failed"] = failed;
  j["skipped"] = skipped;
  j["unsupported"] = unsupported;
  return j;
}

Json CallHierarchyEntry::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol.to_json();
  j["location"] = location.to_json();
  return j;
}

// Has the same two keys as a call entry, so the JSON alone does not tell the two apart.
Json TypeHierarchyEntry::to_json() const {
  Json j = Json::object();
  j["symbol"] = symbol.to_json();
  j["location"] = location.to_json();
  return j;
}

void to_json(Json& j, Freshness f) { j = std::string(to_string(f)); }
void to_json(Json& j, const Position& v) { j = v.to_json(); }
void to_json(Json& j, const Range& v) { j = v.to_json(); }
void to_json(Json& j, const Location& v) { j = v.to_json(); }
void to_json(Json& j, const SymbolInfo& v) { j = v.to_json(); }
void to_json(Json& j, const DocumentSymbolEntry& v) { j = v.to_json(); }
void to_json(Json& j, const Coverage& v) { j = v.to_json(); }
void to_json(Json& j, const CallHierarchyEntry& v) { j = v.to_json(); }
void to_json(Json& j, const TypeHierarchyEntry& v) { j = v.to_json(); }

}  // namespace tavrin::models

using tavrin::models::detail::hash_fields;

// Equal values must hash equally, here and in the specializations below: a field that equality
// ignores must stay out, or lookups could miss.
size_t std::hash<tavrin::models::Position>::operator()(const tavrin::models::Position& v) const noexcept {
  return hash_fields(v.line, v.character);
}
size_t std::hash<tavrin::models::Range>::operator()(const tavrin::models::Range& v) const noexcept {
  return hash_fields(v.start, v.end);
}
size_t std::hash<tavrin::models::Location>::operator()(const tavrin::models::Location& v) const noexcept {
  return hash_fields(v.path, v.range, v.source, v.positionEncoding);
}
size_t std::hash<tavrin::models::SymbolInfo>::operator()(const tavrin::models::SymbolInfo& v) const noexcept {
  return hash_fields(v.symbol, v.displayName, v.kind);
}
size_t std::hash<tavrin::models::DocumentSymbolEntry>::operator()(
    const tavrin::models::DocumentSymbolEntry& v) const noexcept {
  return hash_fields(v.symbol, v.displayName, v.kind, v.range, v.source, v.selectionRange, v.positionEncoding,
                     v.qualifiedName, v.parentSymbol);
}
size_t std::hash<tavrin::models::Coverage>::operator()(const tavrin::models::Coverage& v) const noexcept {
  return hash_fields(v.state, v.reason, v.parsed, v.partial, v.failed, v.skipped, v.unsupported);
}
size_t std::hash<tavrin::models::CallHierarchyEntry>::operator()(
    const tavrin::models::CallHierarchyEntry& v) const noexcept {
  return hash_fields(v.symbol, v.location);
}
// XOR with a constant is one-to-one, so the salt adds no collisions among type entries themselves.
size_t std::hash<tavrin::models::TypeHierarchyEntry>::operator()(
    const tavrin::models::TypeHierarchyEntry& v) const noexcept {
  // Salted so that a type entry and a call entry with equal fields rarely share a hash.
  return hash_fields(v.symbol, v.location) ^ 0x5bd1e995ULL;
}
