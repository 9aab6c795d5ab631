/*
 * Maps a model's weight file read-only and describes each tensor as a typed, shaped pointer into
 * that mapping, so loading copies no weight data. read_model_weights picks the format: safetensors
 * has a JSON header giving byte ranges, while a PyTorch zip needs its directory read first, then
 * the pickle that says which storage member holds each tensor. Both readers check shapes and
 * ranges before setting a pointer, and refuse a bad file with WeightsError. Each tensor shares
 * ownership of the MappedFile, which is unmapped when the last owner goes; as_f32 later gives
 * floats, converting only where needed.
 */
#include "tavrin/embeddings/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "tavrin/embeddings/pickle.h"

namespace tavrin::embeddings::weights {

namespace fs = std::filesystem;

namespace {

// Bytes per element. Other yields 0, which is no real size, so the readers test for Other before
// relying on a computed length.
std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::F32: return 4;
    case DType::F16: return 2;
    case DType::BF16: return 2;
    case DType::I64: return 8;
    case DType::I32: return 4;
    case DType::Other: return 0;
  }
  return 0;
}

// Widens an IEEE half to a float by rebuilding its bits: the exponent bias changes from 15 to 127
// and the 10-bit mantissa moves up 13 places. For example 0x3C00 has exponent 15, which becomes
// 127, giving 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1f;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // A subnormal half is a normal float, so the mantissa is shifted until its leading one
      // reaches bit 10, lowering the exponent each time. For 0x0001 that takes 10 shifts, the
      // exponent falls from 113 to 103, and the result is 2^-24.
      exp = 127 - 15 + 1;
      while ((mant & 0x400u) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3ffu;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // Infinity and NaN keep the all-ones exponent; a nonzero mantissa is carried over, so NaN
    // stays NaN.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Product of dimensions, or none when negative or overflowing.
std::optional<std::uint64_t> checked_numel(const std::vector<std::int64_t>& shape) {
  // Starting from 1 makes an empty shape a scalar with one element.
  std::uint64_t n = 1;
  for (auto d : shape) {
    if (d < 0) return std::nullopt;
    // Dividing the limit by d detects overflow before the multiplication happens; the d != 0 test
    // keeps a zero dimension from dividing by zero.
    if (d != 0 && n > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(d)) return std::nullopt;
    n *= static_cast<std::uint64_t>(d);
  }
  return n;
}

// Being noreturn, it lets callers go on to use a value right after the check that refused a bad
// one.
[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
  throw WeightsError("cannot read model weights " + path.string() + ": " + why);
}

DType safetensors_dtype(const std::string& name) {
  if (name == "F32") return DType::F32;
  if (name == "F16") return DType::F16;
  if (name == "BF16") return DType::BF16;
  if (name == "I64") return DType::I64;
  if (name == "I32") return DType::I32;
  return DType::Other;
}

// Assembles little-endian values byte by byte, so the address needs no alignment and the host's
// byte order does not matter: bytes 34 12 (hex) give 0x1234.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t read_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(read_u32(p)) | (static_cast<std::uint64_t>(read_u32(p + 4)) << 32);
}

}  // namespace

MappedFile::MappedFile(const fs::path& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno, path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    throw OSError(err, path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse(path, "not a regular file");
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // mmap rejects a length of zero, so an empty file is left unmapped. Both readers test size()
  // before they touch data().
  if (size_ > 0) {
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      throw OSError(err, path.string());
    }
    // The mapping stays valid after the descriptor is closed, so no descriptor is kept open.
    data_ = static_cast<const std::uint8_t*>(p);
  }
  ::close(fd);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// Multiplies without overflow tests, so the shape must already have passed checked_numel, as it
// has in both readers.
std::int64_t Tensor::numel() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

// Gives the elements as floats, without a copy when the mapped bytes can be used directly. The
// result owns its memory or a share of the mapping, so it may outlive the Tensor.
std::shared_ptr<const float> Tensor::as_f32() const {
  const auto n = static_cast<std::size_t>(numel());
  if (dtype == DType::F32) {
    // Tensor data can start at any byte of the file, and reading a float through a misaligned
    // pointer is undefined, so such data is copied instead.
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
      // The aliasing constructor points at the elements but shares the owner's count, which keeps
      // the file mapped while the result is in use.
      return std::shared_ptr<const float>(owner, reinterpret_cast<const float*>(bytes));
    }
    std::shared_ptr<float> copy(new float[n], std::default_delete<float[]>());
    std::memcpy(copy.get(), bytes, n * sizeof(float));
    return copy;
  }
  if (dtype == DType::F16 || dtype == DType::BF16) {
    std::shared_ptr<float> copy(new float[n], std::default_delete<float[]>());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t h = read_u16(bytes + 2 * i);
      if (dtype == DType::F16) {
        copy.get()[i] = half_to_float(h);
      } else {
        // A BF16 value is the upper half of a 32-bit float, so a shift restores it: 0x3F80 becomes
        // 0x3F800000, which is 1.0.
        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        std::memcpy(copy.get() + i, &bits, 4);
      }
    }
    return copy;
  }
  throw WeightsError("a weight tensor is not of a floating-point type");
}

// The layout is an 8-byte little-endian header length, the JSON header, then the tensor data.
TensorMap read_safetensors(const fs::path& path) {
  auto file = std::make_shared<MappedFile>(path);
  if (file->size() < 8) refuse(path, "file too short for a safetensors header");
  const std::uint64_t header_len = read_u64(file->data());
  // The size was found to be at least 8, so the subtraction cannot wrap. The second limit bounds
  // how much JSON is parsed.
  if (header_len > file->size() - 8 || header_len > 100'000'000) refuse(path, "header length out of range");
  const std::string_view header(reinterpret_cast<const char*>(file->data() + 8), header_len);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(header);
  } catch (const nlohmann::json::exception& e) {
    refuse(path, std::string("header is not JSON: ") + e.what());
  }
  if (!doc.is_object()) refuse(path, "header is not a JSON object");
  // data_offsets count from the end of the header, not from the start of the file.
  const std::uint8_t* base = file->data() + 8 + header_len;
  const std::uint64_t data_size = file->size() - 8 - header_len;
  TensorMap out;
  for (const auto& [name, entry] : doc.items()) {
    if (name == "__metadata__") continue;
    try {
      Tensor t;
      t.dtype = safetensors_dtype(entry.at("dtype").get<std::string>());
      t.shape = entry.at("shape").get<std::vector<std::int64_t>>();
      const auto offsets = entry.at("data_offsets").get<std::vector<std::uint64_t>>();
      // With the pair in order and its end within data_size, the start is within range too.
      if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data_size) {
        refuse(path, "tensor " + name + " lies outside the file");
      }
      const auto numel = checked_numel(t.shape);
      if (!numel) refuse(path, "tensor " + name + " has an invalid shape");
      // The byte range must match the shape exactly: F32 with shape {2, 3} needs 24 bytes. Types
      // mapped to Other have no known element size, so they skip this test.
      if (t.dtype != DType::Other && *numel * dtype_size(t.dtype) != offsets[1] - offsets[0]) {
        refuse(path, "tensor " + name + " has " + std::to_string(offsets[1] - offsets[0]) +
                         " bytes, which does not match its shape");
      }
      t.bytes = base + offsets[0];
      t.byte_size = offsets[1] - offsets[0];
      t.owner = file;
      out.emplace(name, std::move(t));
    } catch (const nlohmann::json::exception& e) {
      refuse(path, "tensor " + name + ": " + e.what());
    }
  }
  return out;
}

namespace {

// data_offset counts from the start of the file and already lies past the member's local header.
struct ZipEntry {
  std::uint64_t data_offset;
  std::uint64_t size;
};

// The members of a zip archive, by name: stored members only (their data can be mapped).
std::map<std::string, ZipEntry> read_zip_directory(const MappedFile& file) {
  const fs::path& path = file.path();
  const std::uint8_t* d = file.data();
  const std::size_t n = file.size();
  // 22 bytes is the size of an end record without a comment, the smallest possible archive.
  if (n < 22) refuse(path, "not a zip archive");
  // End of central directory: the last signature within the final 64 KiB + 22 bytes.
  std::size_t eocd = std::string::npos;
  // An archive comment holds at most 65535 bytes, and with the 22-byte record that makes 65557.
  const std::size_t lowest = n > 65557 ? n - 65557 : 0;
  // The first i tested is n - 22 and the last is lowest itself, since the decrement comes after
  // the comparison.
  for (std::size_t i = n - 22 + 1; i-- > lowest;) {
    if (read_u32(d + i) == 0x06054b50u) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) refuse(path, "not a zip archive");
  std::uint64_t count = read_u16(d + eocd + 10);
  std::uint64_t dir_size = read_u32(d + eocd + 12);
  std::uint64_t dir_offset = read_u32(d + eocd + 16);
  // A zip64 archive has a 20-byte locator directly before the end record. It gives the position of
  // the larger record, whose 64-bit count, size and offset replace the short ones.
  if (eocd >= 20 && read_u32(d + eocd - 20) == 0x07064b50u) {
    const std::uint64_t z64 = read_u64(d + eocd - 20 + 8);
    if (z64 > n - 56 || read_u32(d + z64) != 0x06064b50u) refuse(path, "damaged zip64 directory");
    count = read_u64(d + z64 + 32);
    dir_size = read_u64(d + z64 + 40);
    dir_offset = read_u64(d + z64 + 48);
  }
  // dir_offset is tested first, so n - dir_offset cannot wrap in the second test.
  if (dir_offset > n || dir_size > n - dir_offset || count > 1'000'000) refuse(path, "damaged zip directory");
  std::map<std::string, ZipEntry> entries;
  std::uint64_t pos = dir_offset;
  const std::uint64_t end = dir_offset + dir_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // 46 bytes is the fixed part of a directory entry; the name, extra field and comment follow
    // it.
    if (pos + 46 > end || read_u32(d + pos) != 0x02014b50u) refuse(path, "damaged zip directory entry");
    const std::uint16_t method = read_u16(d + pos + 10);
    std::uint64_t csize = read_u32(d + pos + 20);
    std::uint64_t usize = read_u32(d + pos + 24);
    const std::uint16_t name_len = read_u16(d + pos + 28);
    const std::uint16_t extra_len = read_u16(d + pos + 30);
    const std::uint16_t comment_len = read_u16(d + pos + 32);
    std::uint64_t local = read_u32(d + pos + 42);
    if (pos + 46 + name_len + extra_len + comment_len > end) refuse(path, "damaged zip directory entry");
    std::string name(reinterpret_cast<const char*>(d + pos + 46), name_len);
    // Zip64 extended information replaces the fields saturated at 0xffffffff, in this order.
    const std::uint8_t* extra = d + pos + 46 + name_len;
    for (std::size_t e = 0; e + 4 <= extra_len;) {
      const std::uint16_t id = read_u16(extra + e);
      const std::uint16_t len = read_u16(extra + e + 2);
      if (e + 4 + len > extra_len) break;
      if (id == 0x0001) {
        std::size_t f = e + 4;
        auto take = [&](std::uint64_t& field) {
          // A value is consumed only for a saturated field. If just the local offset is saturated,
          // its eight bytes come first in the record, so f must not advance for the two sizes.
          if (field == 0xffffffffu && f + 8 <= e + 4 + len) {
            field = read_u64(extra + f);
            f += 8;
          }
        };
        take(usize);
        take(csize);
        take(local);
      }
      e += 4 + len;
    }
    pos += 46 + name_len + extra_len + comment_len;
    if (local + 30 > n || read_u32(d + local) != 0x04034b50u) refuse(path, "damaged zip member " + name);
    // The name and extra lengths are read again from the local header because its extra field may
    // differ from the directory's. With local = 0, a 16-byte name and 10 extra bytes, the data
    // starts at 56.
    const std::uint64_t data = local + 30 + read_u16(d + local + 26) + read_u16(d + local + 28);
    if (method != 0) {
      // A compressed member stops the load only if it is the pickle or a storage; others are left
      // out of the result.
      if (name.ends_with("/data.pkl") || name.find("/data/") != std::string::npos) {
        refuse(path, "member " + name + " is compressed; only stored checkpoints can be mapped");
      }
      continue;
    }
    // For a stored member both sizes must agree, as the data lies in the file unchanged.
    if (csize != usize || data > n || usize > n - data) refuse(path, "zip member " + name + " lies outside the file");
    entries[name] = {data, usize};
  }
  return entries;
}

DType storage_dtype(const std::string& storage_type) {
  if (storage_type == "FloatStorage") return DType::F32;
  if (storage_type == "HalfStorage") return DType::F16;
  if (storage_type == "BFloat16Storage") return DType::BF16;
  if (storage_type == "LongStorage") return DType::I64;
  if (storage_type == "IntStorage") return DType::I32;
  return DType::Other;
}

}  // namespace

// Finds the pickle, reads the tensor records from it, then resolves each record to a range inside
// a storage member. Several tensors may name the same storage with different offsets.
TensorMap read_torch_zip(const fs::path& path) {
  auto file = std::make_shared<MappedFile>(path);
  const auto entries = read_zip_directory(*file);
  std::string prefix;
  for (const auto& [name, entry] : entries) {
    // The pickle must sit exactly one directory deep. From "archive/data.pkl" the prefix is
    // "archive/", and storages are then looked up as "archive/data/<key>".
    if (name.ends_with("/data.pkl") && std::count(name.begin(), name.end(), '/') == 1) {
      prefix = name.substr(0, name.size() - std::string("data.pkl").size());
      break;
    }
  }
  if (prefix.empty()) {
    refuse(path, "no data.pkl in the archive (a checkpoint in the legacy format is not supported)");
  }
  const ZipEntry& pkl = entries.at(prefix + "data.pkl");
  const std::string_view pickle_bytes(reinterpret_cast<const char*>(file->data() + pkl.data_offset), pkl.size);
  std::vector<pickle::TensorRecord> records;
  try {
    records = pickle::read_state_dict(pickle_bytes);
  } catch (const pickle::PickleError& e) {
    // Turns the pickle reader's error into a WeightsError that names the file.
    refuse(path, e.what());
  }
  TensorMap out;
  for (const auto& r : records) {
    const auto it = entries.find(prefix + "data/" + r.storage_key);
    if (it == entries.end()) refuse(path, "tensor " + r.name + " names a missing storage " + r.storage_key);
    Tensor t;
    t.dtype = storage_dtype(r.storage_type);
    t.shape = r.shape;
    const std::size_t elem = dtype_size(t.dtype);
    const auto numel = checked_numel(r.shape);
    if (!numel) refuse(path, "tensor " + r.name + " has an invalid shape");
    // Only contiguous row-major tensors are mapped.
    std::int64_t expected = 1;
    // Walks from the last dimension to the first, building the stride a packed layout would have:
    // shape {2, 3} requires strides {3, 1}. A dimension of size 1 is never stepped over, so its
    // stride is ignored.
    for (std::size_t i = r.shape.size(); i-- > 0;) {
      if (r.shape[i] != 1 && r.stride.at(i) != expected) refuse(path, "tensor " + r.name + " is not contiguous");
      expected *= r.shape[i];
    }
    // The name and shape stay in the map, but no bytes are set; as_f32 throws for such a tensor.
    if (t.dtype == DType::Other) {
      t.owner = file;
      out.emplace(r.name, std::move(t));
      continue;
    }
    // The record's offset counts elements, so it is scaled to bytes. FloatStorage with offset 4
    // and shape {2, 3} gives begin 16 and 24 bytes, so the storage must hold at least 40.
    const std::uint64_t begin = static_cast<std::uint64_t>(r.offset) * elem;
    const std::uint64_t bytes = *numel * elem;
    // Comparing begin with the size first keeps the subtraction from wrapping.
    if (r.offset < 0 || begin > it->second.size || bytes > it->second.size - begin) {
      refuse(path, "tensor " + r.name + " lies outside its storage");
    }
    t.bytes = file->data() + it->second.data_offset + begin;
    t.byte_size = bytes;
    t.owner = file;
    out.emplace(r.name, std::move(t));
  }
  return out;
}

// model.safetensors wins when both files exist. If it is then refused, the error goes to the
// caller and pytorch_model.bin is not tried.
TensorMap read_model_weights(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_regular_file(dir / "model.safetensors", ec)) return read_safetensors(dir / "model.safetensors");
  if (fs::is_regular_file(dir / "pytorch_model.bin", ec)) return read_torch_zip(dir / "pytorch_model.bin");
  throw SemanticExtraMissingError();
}

}  // namespace tavrin::embeddings::weights
