// Call sites: which SCIP references the captured source shows as calls. The indexers fill no
// symbol kinds and the snapshot keeps no source text, so the shape is read (call_shapes.cpp) while
// the bytes are at hand, and kept as marks beside the converter's tables for both call-hierarchy
// directions.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tavrin/common/fileio.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::snapshot_builder {

SourceText captured_text(const SourceManifest& manifest) {
  auto copies = std::make_shared<std::unordered_map<std::string, std::filesystem::path>>();
  for (const CapturedFile& file : manifest.files) {
    if (file.in_scope && file.source_path) copies->emplace(file.file_path, *file.source_path);
  }
  return [copies](const std::string& path) -> std::optional<std::string> {
    const auto it = copies->find(path);
    if (it == copies->end()) return std::nullopt;
    try {
      return fileio::read_file(it->second);
    } catch (const std::exception&) {
      return std::nullopt;  // a copy that cannot be read marks like a file never captured
    }
  };
}

std::string encode_call_sites(CallSitePositions sites) {
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  std::string out;
  out.reserve(sites.size() * 8);
  auto put = [&out](int64_t value) {
    const auto v = static_cast<uint32_t>(std::clamp<int64_t>(value, 0, int64_t{std::numeric_limits<uint32_t>::max()}));
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  for (const auto& [line, character] : sites) {
    put(line);
    put(character);
  }
  return out;
}

CallSitePositions decode_call_sites(std::string_view blob) {
  CallSitePositions out;
  out.reserve(blob.size() / 8);
  auto get = [&blob](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(blob[at + static_cast<size_t>(i)]);
    return static_cast<int64_t>(v);
  };
  for (size_t at = 0; at + 8 <= blob.size(); at += 8) out.emplace_back(get(at), get(at + 4));
  return out;
}

}  // namespace tavrin::snapshot_builder
