#pragma once
// Reading model weights: named tensors from a safetensors file or a PyTorch zip checkpoint.
//
// safetensors: an 8-byte little-endian header length N, N bytes of JSON mapping each tensor name to
// {"dtype", "shape", "data_offsets": [begin, end]} (offsets relative to the byte after the header;
// an optional "__metadata__" entry), then the tensor bytes.
//
// PyTorch zip checkpoint: a zip archive whose `<prefix>/data.pkl` is a pickle of the state dict and
// whose `<prefix>/data/<key>` members hold the raw storages. The pickle is read by a restricted
// reader that knows a handful of names only (the ordered dict, the tensor rebuild functions and the
// typed storages) and builds plain values from them: nothing is imported or called, and any other
// name, or an opcode outside the data subset, refuses the file. Storage members must be stored
// uncompressed, so that they can be mapped.
//
// Both readers map the file read-only; tensors point into the mapping where its bytes are already
// little-endian float32, and keep the mapping alive.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/embeddings/embeddings.h"

namespace tavrin::embeddings::weights {

// A weights file that cannot be read, or that asks for anything but plain tensors.
TAVRIN_ERROR_KIND(WeightsError, ModelLoadError);

enum class DType { F32, F16, BF16, I64, I32, Other };

// A read-only file mapping.
class MappedFile {
 public:
  explicit MappedFile(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Tensor {
  DType dtype = DType::Other;
  std::vector<std::int64_t> shape;
  // Contiguous row-major bytes of the tensor, inside `owner`.
  const std::uint8_t* bytes = nullptr;
  std::size_t byte_size = 0;
  std::shared_ptr<const void> owner;

  std::int64_t numel() const;
  // The elements as float32: the mapped bytes themselves when they are float32 and aligned, else a
  // converted copy held by the returned pointer. WeightsError for a non-float dtype.
  std::shared_ptr<const float> as_f32() const;
};

using TensorMap = std::map<std::string, Tensor, std::less<>>;

TensorMap read_safetensors(const std::filesystem::path& path);
TensorMap read_torch_zip(const std::filesystem::path& path);

// Reads the weights of a model directory: model.safetensors when present, else pytorch_model.bin.
TensorMap read_model_weights(const std::filesystem::path& dir);

}  // namespace tavrin::embeddings::weights
