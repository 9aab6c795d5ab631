#pragma once
// Whole-file reads over raw descriptors: one read loop for every module that slurps a file.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::fileio {

// Reads `fd` to its end, retrying reads a signal interrupts. Takes ownership of `fd`: it is closed
// on return and on throw. With a `limit`, reading stops after `limit` + 1 bytes, so a caller sees
// input longer than the limit as one byte too many however its size was reported. A failed read
// is OSError(errno, path_for_errors).
std::string read_all(int fd, const std::filesystem::path& path_for_errors, std::optional<size_t> limit = {});

// Opens `path` read-only (O_CLOEXEC) and reads all of it. OSError on failure to open or to read.
std::string read_file(const std::filesystem::path& path);

// Refuses metadata of anything but a regular file: OSError EISDIR for a directory, EINVAL
// ("[Errno 22] not a regular file: '<path>'") for the rest.
void require_regular(const std::filesystem::path& path, const struct stat& seen);

// Reads a file that must be a regular file, for paths that come from a working tree: the last
// component is never followed as a symbolic link (O_NOFOLLOW: a link gives OSError ELOOP), a fifo
// or device never blocks the open (O_NONBLOCK) and is refused, and at most `limit` + 1 bytes are
// read (see read_all).
std::string read_regular_file(const std::filesystem::path& path, std::optional<size_t> limit = {});

}  // namespace tavrin::fileio
