/*
 * Checks that files are read back byte for byte, that a read limit cuts where callers can notice
 * it, and that failures surface as OSError with the errno and path. Where a test opens the
 * descriptor itself, read_all takes it over and must have closed it on return, after success and
 * failure alike.
 */
#include "tavrin/common/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/git_repo.h"
#include "tavrin/common/errors.h"

namespace tavrin::fileio {
namespace {

using tavrin::testing::TempDir;
using tavrin::testing::write_file;

// F_GETFD fails on a closed number. Ask right after the read, since a later open may reuse that
// number.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Bytes past several read chunks, NULs included, so that any seam in the loop would show.
std::string sample_bytes(size_t size) {
  std::string bytes(size, '\0');
  // The i / 7 term stretches the pattern's period from 256 to 1792 bytes, so swapped power-of-two
  // chunks would not compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) % 256);
  return bytes;
}

TEST(ReadAll, ReadsAWholeFileAndClosesTheDescriptor) {
  TempDir dir;
  const std::string bytes = sample_bytes(300'000);
  write_file(dir / "f.bin", bytes);
  EXPECT_EQ(read_file(dir / "f.bin"), bytes);

  const int fd = ::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd, dir / "f.bin"), bytes);
  EXPECT_FALSE(is_open(fd));

  write_file(dir / "empty", "");
  EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST(ReadAll, ALimitStopsOneBytePastIt) {
  TempDir dir;
  write_file(dir / "f", std::string(100, 'a'));
  // A result longer than the limit tells the caller the file was too big: limit 99 on 100 bytes
  // gives 100, limit 10 gives 11. Zero is a real limit, not "unlimited".
  for (const auto& [limit, expected] : {std::pair<size_t, size_t>{200, 100}, {100, 100}, {99, 100}, {10, 11}, {0, 1}}) {
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd, dir / "f", limit).size(), expected) << limit;
    EXPECT_FALSE(is_open(fd));
  }
}

TEST(ReadAll, FailuresAreOSErrorsNamingThePath) {
  TempDir dir;
  try {
    read_file(dir / "missing");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), (dir / "missing").string());
  }
  // A descriptor that opens but cannot be read is closed before the error propagates.
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    // The path argument only labels the error, so it need not match what was opened.
    read_all(fd, "shown/path");
    FAIL() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EISDIR);
    EXPECT_EQ(e.path(), "shown/path");
  }
  EXPECT_FALSE(is_open(fd));
}

}  // namespace
}  // namespace tavrin::fileio
