#pragma once
// Probes of the converter's relationship data.
namespace tavrin::sqlite {
class Connection;
}

namespace tavrin::query {

// Whether the converter wrote any relationship data at all (some global_symbols row has a
// non-NULL relationships value). Tells a snapshot that cannot answer type hierarchies apart from
// a type without supertypes.
bool relationship_data_present(sqlite::Connection& conn);

}  // namespace tavrin::query
