#pragma once
// A restricted reader for the pickle of a PyTorch state dict (`data.pkl` of a zip checkpoint).
//
// It understands the data opcodes of pickle protocols 2 to 5 and exactly these names: the ordered
// dict, the two tensor rebuild functions, and the typed storages named in persistent ids. "Calls"
// of those names are read as record constructors; nothing is imported or executed. Any other name
// or opcode refuses the input with PickleError.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/errors.h"

namespace tavrin::embeddings::pickle {

TAVRIN_ERROR_KIND(PickleError, ValueError);

// One tensor of the state dict: its name, where its elements lie and how they are laid out.
struct TensorRecord {
  std::string name;
  std::string storage_type;  // "FloatStorage", "HalfStorage", ...
  std::string storage_key;   // member data/<key> of the archive
  std::int64_t offset = 0;   // in elements
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> stride;
  bool operator==(const TensorRecord&) const = default;
};

// The tensors of a pickled state dict (a dict or ordered dict of name -> tensor), in pickle order.
// Entries whose value is not a tensor are left out.
std::vector<TensorRecord> read_state_dict(std::string_view bytes);

}  // namespace tavrin::embeddings::pickle
