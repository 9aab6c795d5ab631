/*
 * Checks how tracked files are captured into a manifest and how that manifest later tells whether
 * the sources changed. capture_sources goes through the git index, examines the working tree,
 * writes numbered copies of supported files within the size limit and hashes one line of facts per
 * entry into source_hash; validate_sources examines the repository again and throws when it no
 * longer matches. The tests build real repositories and then alter the working tree or the index
 * separately, because the mode comes from the index and the content from the working tree. Record
 * parsing and bounded reading are also tested directly.
 */
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "tavrin/common/hash.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace sb = tavrin::snapshot_builder;
namespace fs = std::filesystem;
using tavrin::testing::GitRepo;
using tavrin::testing::read_file;
using tavrin::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Commit id for a gitlink. It never reaches source_hash, as an entry's line holds path, mode,
// scope flag and content hash.
const std::string ZERO_SHA = "0123456789abcdef0123456789abcdef01234567";

std::string sha(std::string_view bytes) { return tavrin::hash::sha256_hex(bytes); }

// The digest a list of fact lines gives.
std::string digest_of(const std::vector<std::string>& facts) {
  // Facts are joined by newlines with none at the end, so an empty list gives the digest of the
  // empty string. A line is path, index mode, scope flag and hash, separated by tabs; the hash is
  // empty where a present entry has no captured content.
  std::string joined;
  for (size_t i = 0; i < facts.size(); ++i) {
    if (i) joined += "\n";
    joined += facts[i];
  }
  return sha(joined);
}

// Returns null for a path that isn't in the manifest. The pointer leads into m.files and stays
// valid as long as that vector is left alone.
const sb::CapturedFile* find(const sb::SourceManifest& m, const std::string& path) {
  for (const auto& f : m.files) {
    if (f.file_path == path) return &f;
  }
  return nullptr;
}

// Returns the text of the exception, or a fixed phrase when nothing was thrown, so that a missing
// error shows up as a plain mismatch in the assertion.
template <class Fn>
std::string error_message(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

TEST(CaptureSources, ManifestOfEveryKindOfEntry) {
  GitRepo repo;
  TempDir scratch;
  const std::string big(sb::MAX_SOURCE_BYTES + 1, 'x');
  repo.write("a.py", "def f():\n    pass\n");
  repo.write("bad.py", "x = '\xff\xfe'\n");
  repo.write("big.py", big);
  repo.symlink("a.py", "link.py");
  repo.write("node_modules/pkg/index.js", "module.exports = 1;\n");
  repo.write("notes.txt", "hello\n");
  repo.write("src/main.go", "package main\n");
  repo.add({"."});
  repo.add_gitlink("vendor/sub", ZERO_SHA);
  repo.commit();

  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path() / "nested" / "run");
  const fs::path copies = scratch.path() / "nested" / "run";
  // Copies are numbered by files copied and not by position: src/main.go is the seventh entry but
  // gets 00000003. bad.py is captured although it isn't UTF-8, because the capture treats content
  // as bytes.
  const std::vector<sb::CapturedFile> expected = {
      {"a.py", "python", sha("def f():\n    pass\n"), copies / "00000001.src", true, std::nullopt},
      {"bad.py", "python", sha("x = '\xff\xfe'\n"), copies / "00000002.src", true, std::nullopt},
      {"big.py", "python", std::nullopt, std::nullopt, true, "file exceeds 1 MiB syntax limit"},
      {"link.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink"},
      {"node_modules/pkg/index.js", std::nullopt, std::nullopt, std::nullopt, false, "ignored directory"},
      {"notes.txt", std::nullopt, std::nullopt, std::nullopt, true, "unsupported extension"},
      {"src/main.go", "go", sha("package main\n"), copies / "00000003.src", true, std::nullopt},
      {"vendor/sub", std::nullopt, std::nullopt, std::nullopt, false, "submodule"},
  };
  EXPECT_EQ(m.files, expected);

  // The copies hold exactly the hashed bytes, and nothing else is copied.
  EXPECT_EQ(read_file(copies / "00000001.src"), "def f():\n    pass\n");
  EXPECT_EQ(read_file(copies / "00000002.src"), "x = '\xff\xfe'\n");
  EXPECT_EQ(read_file(copies / "00000003.src"), "package main\n");
  // Counting the directory catches a copy written for big.py or for an out-of-scope entry, which
  // the manifest comparison alone wouldn't show.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(copies)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);

  // Modes 120000 and 160000 are git's for a symbolic link and a gitlink. Entries without a hash
  // still have a line, so adding, dropping or renaming one changes the digest.
  EXPECT_EQ(m.source_hash, digest_of({
                               "a.py\t100644\t1\t" + sha("def f():\n    pass\n"),
                               "bad.py\t100644\t1\t" + sha("x = '\xff\xfe'\n"),
                               "big.py\t100644\t1\t",
                               "link.py\t120000\t0\t",
                               "node_modules/pkg/index.js\t100644\t0\t",
                               "notes.txt\t100644\t1\t",
                               "src/main.go\t100644\t1\t" + sha("package main\n"),
                               "vendor/sub\t160000\t0\t",
                           }));
}

TEST(CaptureSources, KnownDigests) {
  {
    GitRepo repo;
    TempDir scratch;
    repo.write("a.py", "def f():\n    pass\n");
    repo.write("b.txt", "hello\n");
    repo.add_all();
    repo.commit();
    // A literal digest pins the format itself. digest_of repeats the format in the test, so a
    // change made in both places would pass there but not here.
    EXPECT_EQ(sb::capture_sources(repo.path(), scratch.path()).source_hash,
              "013f814674e57e151e58fba89b663c5f0d19c444310af172cf33f61b8900b30c");
  }
  {
    GitRepo repo;
    TempDir scratch;
    const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
    EXPECT_TRUE(m.files.empty());
    EXPECT_EQ(m.source_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

TEST(CaptureSources, SizeLimitIsInclusive) {
  GitRepo repo;
  TempDir scratch;
  repo.write("exact.py", std::string(sb::MAX_SOURCE_BYTES, 'a'));
  repo.write("over.py", std::string(sb::MAX_SOURCE_BYTES + 1, 'a'));
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 2u);
  // A file of exactly MAX_SOURCE_BYTES is hashed and copied; one more byte keeps the language but
  // leaves hash and copy unset.
  EXPECT_EQ(m.files[0].file_hash, sha(std::string(sb::MAX_SOURCE_BYTES, 'a')));
  EXPECT_EQ(m.files[0].source_path, scratch.path() / "00000001.src");
  EXPECT_EQ(m.files[1], (sb::CapturedFile{"over.py", "python", std::nullopt, std::nullopt, true,
                                          "file exceeds 1 MiB syntax limit"}));
}

TEST(CaptureSources, PathsWithControlCharactersAndForeignBytesStayWhole) {
  GitRepo repo;
  TempDir scratch;
  // Tab, newline and carriage return are legal in a path. They survive because the records end in
  // NUL and the path is whatever follows the first tab.
  const std::string odd = "we\tird\nna\rme.py";
  const std::string latin1 = "caf\xe9.py";  // not UTF-8: never fails a run
  repo.write(odd, "x = 1\n");
  repo.write(latin1, "y = 2\n");
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 2u);
  const sb::CapturedFile* a = find(m, odd);
  const sb::CapturedFile* b = find(m, latin1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->file_hash, sha("x = 1\n"));
  EXPECT_EQ(b->file_hash, sha("y = 2\n"));
  EXPECT_EQ(b->language, "python");
  // git sorts by bytes: 0x63 'c' before 0x77 'w'.
  EXPECT_EQ(m.source_hash, digest_of({latin1 + "\t100644\t1\t" + sha("y = 2\n"), odd + "\t100644\t1\t" + sha("x = 1\n")}));
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));
}

TEST(CaptureSources, IgnoredComponentWinsOverUnsupported) {
  GitRepo repo;
  TempDir scratch;
  // Unsupported by its extension and ignored by its directory; the ignored reason is the one
  // reported.
  repo.write("a/.venv/lib/readme.txt", "x");
  repo.write(".cache", "own name ignored");
  // Names are compared as whole components: venvy merely resembles an ignored name.
  repo.write("venvy/ok.py", "x = 1\n");
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  EXPECT_EQ(find(m, "a/.venv/lib/readme.txt")->reason, "ignored directory");
  EXPECT_EQ(find(m, ".cache")->reason, "ignored directory");
  EXPECT_FALSE(find(m, ".cache")->in_scope);
  EXPECT_EQ(find(m, "venvy/ok.py")->reason, std::nullopt);
}

TEST(CaptureSources, TheRepositorysOwnLocationIsNeverTestedForIgnoredNames) {
  TempDir outer;
  // Two ignored names lie above the repository root. A test on the absolute path would exclude
  // main.py; its path relative to the root has neither of them.
  GitRepo repo(outer.path() / "node_modules" / ".venv" / "project");
  TempDir scratch;
  repo.write("main.py", "x = 1\n");
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_TRUE(m.files[0].in_scope);
  EXPECT_EQ(m.files[0].reason, std::nullopt);
  EXPECT_EQ(m.files[0].source_path, scratch.path() / "00000001.src");
}

TEST(CaptureSources, UnmergedEntriesAreLeftOut) {
  GitRepo repo;
  TempDir scratch;
  repo.write("keep.py", "x = 1\n");
  repo.add_all();
  // hash-object prints 40 hex digits and a newline; substr drops the newline, which would break
  // the index records below.
  const std::string blob = repo.git({"hash-object", "-w", "keep.py"}).substr(0, 40);
  // A conflicted path: stages 1, 2 and 3 only.
  std::string info;
  for (int stage = 1; stage <= 3; ++stage) {
    info += "100644 " + blob + " " + std::to_string(stage) + "\tconflict.py\n";
  }
  repo.git({"update-index", "--index-info"}, info);
  // The file does exist in the working tree, so its absence from the manifest is due to the stages
  // alone.
  repo.write("conflict.py", "<<<<<<<\n");
  ASSERT_THAT(repo.git({"ls-files", "--stage"}), HasSubstr(" 3\tconflict.py"));
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].file_path, "keep.py");
  // A conflicted path adds no line to the digest, not even an absent marker.
  EXPECT_EQ(m.source_hash, digest_of({"keep.py\t100644\t1\t" + sha("x = 1\n")}));
}

TEST(ParseLsFiles, MalformedRecordsAndOtherStagesAreSkipped) {
  // The leading std::string makes + append one NUL character; with a plain literal it would be
  // pointer arithmetic. The double blank yields an empty extra field, so that record has four
  // fields and is dropped.
  const std::string out = std::string("100644 abc 0\tgood.py") + '\0' +  // kept
                          "no tab here" + '\0' +                          // no tab
                          "100644 abc\tshort.py" + '\0' +                 // two fields
                          "100644  abc 0\tdouble-blank.py" + '\0' +       // four fields
                          "100644 abc 1\tbase.py" + '\0' +                // stage 1
                          "100644 abc 2\tours.py" + '\0' +                // stage 2
                          "100644 abc 3\ttheirs.py" + '\0' +              // stage 3
                          '\0' +                                          // empty record
                          "120000 def 0\ttab\there.py" + '\0';            // second tab stays in the path
  const auto entries = sb::detail::parse_ls_files_stage(out);
  const std::vector<std::pair<std::string, std::string>> expected = {{"100644", "good.py"},
                                                                     {"120000", "tab\there.py"}};
  EXPECT_EQ(entries, expected);
}

TEST(CaptureSources, NotAGitRepository) {
  TempDir dir;
  TempDir scratch;
  // git's own message is passed on inside the parentheses; just its start is compared, as the rest
  // is git's wording.
  const std::string msg = error_message([&] { sb::capture_sources(dir.path(), scratch.path()); });
  EXPECT_THAT(msg, StartsWith(dir.path().string() + " is not a git repository (git ls-files --stage: fatal: "));
  EXPECT_THAT(msg, ::testing::EndsWith(")"));
  EXPECT_THROW(sb::capture_sources(dir.path() / "missing", scratch.path()), sb::SourceCaptureError);
  EXPECT_THROW(sb::validate_sources(dir.path(), sb::SourceManifest{{}, ""}), sb::SourceCaptureError);
}

TEST(CaptureSources, WorkingTreeSymlinkInPlaceOfTrackedFile) {
  GitRepo repo;
  TempDir scratch;
  repo.write("a.py", "x = 1\n");
  repo.write("b.py", "y = 2\n");
  repo.add_all();
  repo.commit();
  repo.remove("a.py");
  repo.symlink("b.py", "a.py");
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  // The index still says 100644, and the digest line keeps that mode, but the scope flag drops to
  // 0 because the working tree holds a link. The link isn't followed, so b.py gets the first copy
  // number.
  EXPECT_EQ(m.files[0], (sb::CapturedFile{"a.py", std::nullopt, std::nullopt, std::nullopt, false, "symlink"}));
  EXPECT_EQ(m.files[1].source_path, scratch.path() / "00000001.src");
  EXPECT_EQ(m.source_hash, digest_of({"a.py\t100644\t0\t", "b.py\t100644\t1\t" + sha("y = 2\n")}));
}

TEST(CaptureSources, DirectoryReplacedBySymbolicLink) {
  TempDir outside;
  tavrin::testing::write_file(outside.path() / "f.py", "secret = 1\n");
  GitRepo repo;
  TempDir scratch;
  repo.write("pkg/f.py", "x = 1\n");
  repo.write("real/f.py", "inside = 1\n");
  repo.add_all();
  repo.commit();

  // A link to a place inside the repository: the file is read through it.
  repo.remove("pkg");
  // A link in a parent directory is treated unlike a link in the entry itself: here the path is
  // resolved, and it counts as long as it ends inside the repository.
  repo.symlink("real", "pkg");
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  EXPECT_EQ(find(m, "pkg/f.py")->file_hash, sha("inside = 1\n"));

  // A link that leaves the repository: capture and validation refuse.
  repo.remove("pkg");
  repo.symlink(outside.path().string(), "pkg");
  EXPECT_EQ(error_message([&] { sb::capture_sources(repo.path(), scratch.path()); }),
            "tracked path escapes repository: 'pkg/f.py'");
  // Validation reports the escape by name instead of folding it into the message about changed
  // sources.
  EXPECT_EQ(error_message([&] { sb::validate_sources(repo.path(), m); }),
            "tracked path escapes repository: 'pkg/f.py'");
}

TEST(CaptureSources, FifoIsAReadErrorNotAHang) {
  GitRepo repo;
  TempDir scratch;
  repo.write("pipe.py", "x = 1\n");
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  repo.remove("pipe.py");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // an ordinary open would hang the test.
  repo.mkfifo("pipe.py");
  // A try block is used because the nested cause must be examined as well: the capture wraps the
  // OSError of the read in its own error.
  try {
    sb::capture_sources(repo.path(), scratch.path());
    FAIL() << "capture read a FIFO";
  } catch (const sb::SourceCaptureError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to read tracked file: pipe.py");
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavrin::OSError);
  }
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
}

TEST(CaptureSources, DeviceInPlaceOfTrackedFileIsNeverRead) {
  GitRepo repo;
  TempDir scratch;
  repo.write("dev.py", "x = 1\n");
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  repo.remove("dev.py");
  // The null device would read as an empty file: it must be refused, not captured as "".
  if (::mknod((repo.path() / "dev.py").c_str(), S_IFCHR | 0644, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot create a device node here";
  }
  try {
    // A separate directory, because the first capture already left a 00000001.src in scratch,
    // which would spoil the check below.
    sb::capture_sources(repo.path(), scratch.path() / "again");
    FAIL() << "capture read a device";
  } catch (const sb::SourceCaptureError& e) {
    EXPECT_EQ(std::string(e.what()), "failed to read tracked file: dev.py");
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "again" / "00000001.src"));
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
}

TEST(ReadTrackedFile, ReadsStopAtTheLimitPlusOneByte) {
  TempDir dir;
  const fs::path file = dir.path() / "f.py";
  tavrin::testing::write_file(file, std::string(100, 'a'));
  struct Case {
    int64_t limit;
    size_t read;
    bool oversize;
  };
  // At most limit + 1 bytes are read, the extra byte being the proof of oversize. For 100 bytes,
  // limit 100 reads 100 and fits, limit 99 reads 100 and doesn't, and limit 10 stops at 11.
  for (const Case& c : {Case{100, 100, false}, Case{99, 100, true}, Case{10, 11, true}, Case{0, 1, true}}) {
    const sb::detail::TrackedRead r = sb::detail::read_tracked_file(file, c.limit);
    EXPECT_EQ(r.bytes.size(), c.read) << c.limit;
    EXPECT_EQ(r.oversize, c.oversize) << c.limit;
  }
  // A file whose metadata understates its size (as one that grows after it was examined does)
  // is still cut at the limit plus one byte.
  struct stat st {};
  ASSERT_EQ(::stat("/proc/self/status", &st), 0);
  // procfs reports size 0 for a file that has content, so a check of st_size alone would let it
  // through; the limit has to hold on the bytes read.
  ASSERT_EQ(st.st_size, 0);
  const sb::detail::TrackedRead proc = sb::detail::read_tracked_file("/proc/self/status", 5);
  EXPECT_EQ(proc.bytes.size(), 6u);
  EXPECT_TRUE(proc.oversize);
}

TEST(ReadTrackedFile, RefusesLinksFifosAndDirectoriesWithoutBlocking) {
  TempDir dir;
  tavrin::testing::write_file(dir.path() / "target.py", "x = 1\n");
  fs::create_symlink("target.py", dir.path() / "link.py");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.py").c_str(), 0644), 0);
  fs::create_directories(dir.path() / "sub.py");
  // link.py points to a readable regular file and is refused all the same: a link in the last
  // component isn't followed.
  for (const char* name : {"link.py", "pipe.py", "sub.py"}) {
    EXPECT_THROW(sb::detail::read_tracked_file(dir.path() / name, sb::MAX_SOURCE_BYTES), tavrin::OSError) << name;
  }
  EXPECT_EQ(sb::detail::read_tracked_file(dir.path() / "target.py", sb::MAX_SOURCE_BYTES).bytes, "x = 1\n");
}

TEST(CaptureSources, DirectoryInPlaceOfTrackedFileIsAReadError) {
  GitRepo repo;
  TempDir scratch;
  repo.write("d.py", "x = 1\n");
  repo.add_all();
  repo.commit();
  repo.remove("d.py");
  fs::create_directories(repo.path() / "d.py");
  // A directory counts as a failed read and not as an absent file, so the capture stops instead of
  // leaving the entry out.
  EXPECT_EQ(error_message([&] { sb::capture_sources(repo.path(), scratch.path()); }),
            "failed to read tracked file: d.py");
}

// `rm file.py` without `git rm`: the file is left out of the capture like a deleted one, and only
// its coming back (or a captured file going away) fails validation.
TEST(CaptureSources, TrackedFilesAbsentFromTheWorkingTreeAreLeftOut) {
  GitRepo repo;
  TempDir scratch;
  repo.write("a.py", "x = 1\n");
  repo.write("gone.py", "y = 2\n");
  repo.write("notes.txt", "hello\n");
  repo.write("pkg/inner.py", "z = 3\n");
  repo.write("flat/leaf.py", "w = 4\n");
  repo.add_all();
  repo.commit();
  repo.remove("gone.py");
  repo.remove("notes.txt");
  repo.remove("pkg");                // its directory too (ENOENT)
  repo.remove("flat");
  repo.write("flat", "a file now\n");  // a file where its directory was (ENOTDIR)

  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  const std::vector<sb::CapturedFile> expected = {
      {"a.py", "python", sha("x = 1\n"), scratch.path() / "00000001.src", true, std::nullopt},
  };
  EXPECT_EQ(m.files, expected);
  // An absent entry keeps its index mode and scope flag 1 and has !absent in the hash column. That
  // keeps it apart from an entry that is present without a hash, so notes.txt coming back would
  // change the digest as well.
  EXPECT_EQ(m.source_hash, digest_of({
                               "a.py\t100644\t1\t" + sha("x = 1\n"),
                               "flat/leaf.py\t100644\t1\t!absent",
                               "gone.py\t100644\t1\t!absent",
                               "notes.txt\t100644\t1\t!absent",
                               "pkg/inner.py\t100644\t1\t!absent",
                           }));
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));

  // An absent file that comes back, and a captured file that goes away, are changes.
  repo.write("gone.py", "y = 2\n");
  EXPECT_EQ(error_message([&] { sb::validate_sources(repo.path(), m); }),
            "tracked sources changed since capture in " + repo.path().string());
  repo.remove("gone.py");
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));
  repo.remove("a.py");
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
}

TEST(CaptureSources, AnEntryThatCannotBeExaminedStillFailsTheCapture) {
  // Root could still enter the locked directory, and the capture would then succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  GitRepo repo;
  TempDir scratch;
  repo.write("locked/a.py", "x = 1\n");
  repo.add_all();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  // Without search permission the lookup fails with EACCES. That doesn't prove the file is gone,
  // so it isn't recorded as absent the way ENOENT and ENOTDIR are.
  ASSERT_EQ(::chmod((repo.path() / "locked").c_str(), 0), 0);
  EXPECT_EQ(error_message([&] { sb::capture_sources(repo.path(), scratch.path()); }),
            "tracked file disappeared: locked/a.py");
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
  ::chmod((repo.path() / "locked").c_str(), 0755);
}

// Entries without a grammar are examined too: one that the working tree holds as a link is no
// regular file of the repository, whatever its name says.
TEST(CaptureSources, UnsupportedEntriesReplacedByLinksOrEscapingAreNotAdmitted) {
  GitRepo repo;
  TempDir scratch;
  TempDir outside;
  repo.write("stubs/api.pyi", "def f() -> int: ...\n");
  repo.write("docs/guide.md", "guide\n");
  repo.add_all();
  repo.commit();
  repo.remove("stubs/api.pyi");
  // The link's target lies outside the repository, yet this is a skip and no escape: the entry
  // itself is the link, and it isn't followed.
  repo.symlink("/etc/hostname", "stubs/api.pyi");
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  ASSERT_EQ(m.files.size(), 2u);
  EXPECT_EQ(m.files[1], (sb::CapturedFile{"stubs/api.pyi", std::nullopt, std::nullopt, std::nullopt, false, "symlink"}));

  repo.remove("docs");
  tavrin::testing::write_file(outside.path() / "guide.md", "outside\n");
  // Now the directory is the link, so the path resolves to a file outside. Unsupported files are
  // subject to this check too, though their content isn't captured.
  repo.symlink(outside.path().string(), "docs");
  EXPECT_EQ(error_message([&] { sb::capture_sources(repo.path(), scratch.path()); }),
            "tracked path escapes repository: 'docs/guide.md'");
}

TEST(ValidateSources, DetectsChangesInScopeAndIgnoresTheRest) {
  GitRepo repo;
  TempDir scratch;
  repo.write("a.py", "x = 1\n");
  repo.write("notes.txt", "hello\n");
  // Ten bytes over the limit here and twenty below: the digest line has an empty hash in both
  // cases.
  repo.write("big.py", std::string(sb::MAX_SOURCE_BYTES + 10, 'b'));
  repo.write("node_modules/m.js", "1\n");
  repo.add_all();
  repo.commit();
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));
  EXPECT_EQ(sb::capture_sources(repo.path(), scratch.path()).source_hash, m.source_hash);

  // Out-of-scope edits: unsupported file bytes, an oversized file that stays oversized, an ignored
  // file, untracked files.
  repo.write("notes.txt", "changed\n");
  repo.write("big.py", std::string(sb::MAX_SOURCE_BYTES + 20, 'c'));
  repo.write("node_modules/m.js", "2\n");
  repo.write("untracked.py", "new = 1\n");
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));

  // An edit of a captured file.
  repo.write("a.py", "x = 2\n");
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
  // Writing the old bytes back is enough: timestamps play no part.
  repo.write("a.py", "x = 1\n");
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));

  // A tracked file turned into a link.
  repo.remove("a.py");
  repo.symlink("notes.txt", "a.py");
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
  repo.remove("a.py");
  repo.write("a.py", "x = 1\n");
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));

  // A mode change, and a new tracked entry (also an excluded one), change the digest.
  ASSERT_EQ(::chmod((repo.path() / "a.py").c_str(), 0755), 0);
  // The mode in the digest is the index's, so the chmod counts once it is staged: 100644 becomes
  // 100755.
  repo.add({"a.py"});
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
  ASSERT_EQ(::chmod((repo.path() / "a.py").c_str(), 0644), 0);
  repo.add({"a.py"});
  EXPECT_NO_THROW(sb::validate_sources(repo.path(), m));
  repo.add({"untracked.py"});
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
  repo.git({"rm", "-q", "--cached", "untracked.py"});
  repo.write("node_modules/other.js", "3\n");
  repo.add({"node_modules/other.js"});
  // An ignored entry has a line in the digest, so a new one counts, while the edit to
  // node_modules/m.js above didn't.
  EXPECT_THROW(sb::validate_sources(repo.path(), m), sb::SourceChangedError);
}

TEST(CaptureSources, ScratchDirectoryMayExistAndCopiesAreReplaced) {
  GitRepo repo;
  TempDir scratch;
  repo.write("a.py", "x = 1\n");
  repo.add_all();
  // Longer than the six new bytes: a copy written without truncation would leave a stale tail.
  tavrin::testing::write_file(scratch.path() / "00000001.src", "stale bytes that are longer\n");
  const sb::SourceManifest m = sb::capture_sources(repo.path(), scratch.path());
  EXPECT_EQ(read_file(scratch.path() / "00000001.src"), "x = 1\n");
  EXPECT_EQ(m.files[0].source_path, scratch.path() / "00000001.src");
}
