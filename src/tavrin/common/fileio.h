#pragma once
// Whole-file reads over raw descriptors: one read loop for every module that slurps a file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::fileio {

// Reads `fd` to its end, retrying reads a signal interrupts. Takes ownership of `fd`: it is closed
// on return and on throw. With a `limit`, reading stops after `limit` + 1 bytes, so a caller sees
// input longer than the limit as one byte too many however its size was reported. A failed read
// is OSError(errno, path_for_errors).
std::string read_all(int fd, const std::filesystem::path& path_for_errors, std::optional<size_t> limit = {});

// Opens `path` read-only (O_CLOEXEC) and reads all of it. OSError on failure to open or to read.
std::string read_file(const std::filesystem::path& path);

// For a path that comes from outside (a tool argument): the system reads a path only up to its
// first NUL, so a path holding one would name another file. ValueError
// "invalid path <quoted path>: a path cannot hold a NUL character".
void refuse_nul(std::string_view path);

}  // namespace tavrin::fileio
