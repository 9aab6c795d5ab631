/*
 * Starts real programs such as sh, sleep and cat and checks what comes back. run() waits for the
 * end and returns exit code and captured bytes, or throws on a time-out or interrupt; spawn()
 * hands back a Child to poll, wait for or signal. Tests about dying processes first get a pid out,
 * through captured output, a file or a pipe, and then look in /proc or ask pid_running() until a
 * deadline, since a kill takes effect a little later. Several change state of the whole test
 * process, such as the interrupt request or the subreaper setting, and put it back before they
 * end.
 */
#include "tavrin/common/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrin/common/errors.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/text.h"
#include "support/git_repo.h"

namespace tavrin::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;

// The stream is a temporary, closed at the end of its statement. Linux refuses to execute a file
// that is still open for writing, so the script must be closed before anyone runs it.
void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A file that cannot be opened gives an empty string rather than an error, so a missing log shows
// up as a failed comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when the process is gone or a zombie (killed, awaiting its reaper).
bool process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // No entry in /proc means that the process has ended and has been reaped.
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses,
    // so the last ')' is the one that counts. In "42 (sh) Z 1" it stands at index 6 and the state
    // at index 8.
    const size_t close = content.rfind(')');
    if (close != std::string::npos && close + 2 < content.size() &&
        (content[close + 2] == 'Z' || content[close + 2] == 'X'))
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Run, ExitCodeAndOutput) {
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.stdout_bytes, "out\n");
  EXPECT_EQ(r.stderr_bytes, "err\n");
  EXPECT_EQ(run({"true"}).returncode, 0);
}

TEST(Run, SignalDeathIsNegative) {
  // The shell signals itself through $$. A death by signal comes back as the negated number, -15
  // for SIGTERM, which no ordinary exit code from 0 to 255 can equal.
  EXPECT_EQ(run({"sh", "-c", "kill -TERM $$"}).returncode, -SIGTERM);
  EXPECT_EQ(run({"sh", "-c", "kill -KILL $$"}).returncode, -SIGKILL);
}

// Reading one stream to its end before the other would hang here: the shell blocks on the full
// pipe that nobody drains and never closes the first. The time-out turns such a hang into a
// failure.
TEST(Run, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // 4 MiB on each stream, interleaved, far beyond any pipe buffer.
  auto r = run({"sh", "-c",
                "i=0; while [ $i -lt 4 ]; do head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; "
                "i=$((i+1)); done"},
               {.timeout = 60s});
  EXPECT_EQ(r.returncode, 0);
  // Four rounds of 1048576 bytes each: 4 << 20 is 4194304.
  EXPECT_EQ(r.stdout_bytes.size(), 4u << 20);
  EXPECT_EQ(r.stderr_bytes.size(), 4u << 20);
}

TEST(Run, InputIsPiped) {
  // At 3 MiB the input does not fit in a pipe either. cat writes while it still reads, so input
  // must be fed and output drained in turn, or both sides block.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto r = run({"cat"}, {.input = big});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_bytes, big);
  // A child that does not read its input.
  auto r2 = run({"sh", "-c", "exit 0"}, {.input = big});
  // The child exits with most of the input unwritten. The broken pipe this causes must neither
  // kill the test with SIGPIPE nor turn a successful run into an error.
  EXPECT_EQ(r2.returncode, 0);
  // Without input, standard input is /dev/null.
  auto r3 = run({"sh", "-c", "cat; readlink /proc/self/fd/0"});
  // cat meets the end of /dev/null at once and prints nothing, which leaves the line from
  // readlink.
  EXPECT_EQ(r3.stdout_bytes, "/dev/null\n");
}

TEST(Run, OutputDecodedWithReplacement) {
  // printf turns \377 into the single byte 0xff, which is not valid UTF-8: the raw bytes keep it,
  // the text has U+FFFD in its place. The expected literals are split because "\xffb" would read
  // the b as another hex digit.
  auto r = run({"printf", "a\\377b"});
  EXPECT_EQ(r.stdout_bytes, "a\xff" "b");
  EXPECT_EQ(r.stdout_text(), "a\xef\xbf\xbd" "b");
}

// exec would cut an argument at its first NUL and run something else than asked.
TEST(Run, AnArgumentHoldingNulIsRefused) {
  using namespace std::string_literals;
  try {
    // The s suffix keeps the whole length; a plain literal converted to a string would end at
    // "/tmp" and hide the NUL.
    run({"ls", "/tmp\0/etc"s});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "argument '/tmp\\x00/etc' holds a NUL character");
  }
  // The program name is checked as well, and by spawn() too. "\0x" is a NUL followed by the letter
  // x.
  EXPECT_THROW(spawn({"sleep\0x"s, "1"}), ValueError);
}

TEST(Run, MissingProgram) {
  try {
    run({"tavrin-no-such-program-xyz", "arg"});
    FAIL() << "no error";
  } catch (const ProgramNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'tavrin-no-such-program-xyz'");
    EXPECT_EQ(e.error_number(), ENOENT);
  }
  // A name with a slash is a path and is not searched for on PATH, yet it gives the same kind of
  // error.
  try {
    run({"/nonexistent/bin/tool"});
    FAIL() << "no error";
  } catch (const ProgramNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/bin/tool'");
  }
  // spawn() reports the failed start from the call itself, before there is a Child to wait for.
  try {
    spawn({"tavrin-no-such-program-xyz"});
    FAIL() << "no error";
  } catch (const ProgramNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'tavrin-no-such-program-xyz'");
  }
}

TEST(Run, MissingCwd) {
  try {
    // The program exists, so the error has to name the directory; naming "true" would send the
    // reader looking in the wrong place.
    run({"true"}, {.cwd = fs::path("/nonexistent/cwd dir")});
    FAIL() << "no error";
  } catch (const ProgramNotFoundError& e) {
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/cwd dir'");
  }
}

TEST(Run, NotExecutableIsPermissionError) {
  TempDir dir;
  const fs::path p = dir.path() / "plain";
  // A file created this way has no execute bit, so it is found but cannot be run. That must stay
  // distinct from a missing program, hence the separate handler that fails the test.
  std::ofstream(p) << "data\n";
  try {
    run({p.string()});
    FAIL() << "no error";
  } catch (const ProgramNotFoundError&) {
    FAIL() << "wrong kind";
  } catch (const OSError& e) {
    EXPECT_EQ(e.error_number(), EACCES);
    EXPECT_EQ(std::string(e.what()), "[Errno 13] Permission denied: " + text::quote_literal(p.string()));
  }
}

TEST(Run, CwdIsUsed) {
  TempDir dir;
  auto r = run({"pwd"}, {.cwd = dir.path()});
  // The temporary directory may lie behind a symbolic link, while pwd prints the resolved path.
  EXPECT_EQ(r.stdout_bytes, fs::canonical(dir.path()).string() + "\n");
}

TEST(Run, TimeoutKillsTheWholeGroup) {
  const auto start = std::chrono::steady_clock::now();
  try {
    // The background sleep inherits the shell's output and is a grandchild of the test. Killing
    // the shell alone would leave it running with the pipe held open.
    run({"sh", "-c", "sleep 30 & echo $!; wait"}, {.timeout = 500ms});
    FAIL() << "no time-out";
  } catch (const TimeoutExpired& e) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, 10s);
    EXPECT_STREQ(e.what(), "Command '['sh', '-c', 'sleep 30 & echo $!; wait']' timed out after 0.5 seconds");
    EXPECT_EQ(e.seconds, 0.5);
    // The output read before the time-out travels in the exception, and here it holds the pid that
    // $! printed.
    const std::string pid_text = text::strip(e.partial_stdout);
    ASSERT_FALSE(pid_text.empty());
    EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(pid_text)))) << "grandchild still running";
  }
}

// A caller killed with SIGKILL takes its running child with it, and the child's own children
// (a tool the program started), instead of leaving them working for nobody. The test adopts
// orphans, so it sees them end.
TEST(Run, AChildAndItsChildrenDieWithTheirKilledCaller) {
  TempDir dir;
  const fs::path mark = dir.path() / "child.pid";
  // Orphaned descendants are now handed to this process instead of init, so the test can collect
  // them once their caller is dead.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  // The forked copy has to leave through _exit() on each path. Returning or throwing from here
  // would run the remaining tests a second time and let its TempDir delete the directory in use.
  if (caller == 0) {
    try {
      // The mark path arrives as $0. Writing to a temporary name and renaming it makes the file
      // appear complete, so the parent cannot read half a line. The final exec keeps the shell's
      // pid, so $$ still names the running child.
      run({"sh", "-c", R"(sleep 60 & echo "$$ $!" > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 60)", mark.string()});
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(mark)) << "the child never started";
  const std::vector<std::string> pids = text::split(text::strip(read_file(mark)), ' ');
  ASSERT_EQ(pids.size(), 2u);
  const pid_t child = static_cast<pid_t>(std::stol(pids[0]));
  const pid_t grandchild = static_cast<pid_t>(std::stol(pids[1]));
  ::kill(caller, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(caller, &status, 0), caller);

  EXPECT_TRUE(process_gone(child)) << "the child outlived its killed caller";
  EXPECT_TRUE(process_gone(grandchild)) << "the child's own child outlived the killed caller";
  // Clean-up for a failed test, so that no sleep is left behind.
  for (const pid_t pid : {child, grandchild}) {
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
  }
  // Collects the adopted orphans, which stay zombies until then; the loop ends at 0 (none has
  // ended) or -1 (no children left).
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A Ctrl-C request ends a running child (captured or not) within moments and unwinds the caller.
TEST(Run, InterruptRequestKillsTheChildAndUnwinds) {
  for (const bool captured : {true, false}) {
    SCOPED_TRACE(captured ? "captured output" : "output closed");
    // With its output closed, the child gives run() nothing more to read, and the request has to
    // be noticed while waiting for the exit alone.
    const std::string script = captured ? "sleep 30" : "exec >/dev/null 2>&1; sleep 30";
    std::jthread requester([] {
      std::this_thread::sleep_for(300ms);
      interrupt::request();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run({"sh", "-c", script}), Interrupted);
    // Join before clearing: a request made after the clear would stay set and interrupt a later
    // test.
    requester.join();
    interrupt::clear();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(Run, TimeoutMessageFormats) {
  // Whole seconds print without a decimal point, and an argument holding an apostrophe is put in
  // double quotes.
  EXPECT_STREQ(TimeoutExpired({"git", "status"}, 5, "", "").what(),
               "Command '['git', 'status']' timed out after 5 seconds");
  EXPECT_STREQ(TimeoutExpired({"it's"}, 0.25, "", "").what(), "Command '[\"it's\"]' timed out after 0.25 seconds");
  try {
    run({"sleep", "10"}, {.timeout = 1s});
    FAIL() << "no time-out";
  } catch (const TimeoutExpired& e) {
    EXPECT_STREQ(e.what(), "Command '['sleep', '10']' timed out after 1 seconds");
  }
}

TEST(Run, TimeoutAfterOutputClosedStillApplies) {
  try {
    run({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, {.timeout = 300ms});
    FAIL() << "no time-out";
  } catch (const TimeoutExpired&) {
  }
}

TEST(Run, ChildSeesOnlyStandardDescriptors) {
  // A descriptor the parent holds without close-on-exec must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec off, so a clean-up
  // that covers just the low numbers would be caught.
  const int high = ::fcntl(leaked, F_DUPFD, 100);
  auto r = run({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  if (high >= 0) ::close(high);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_bytes, "0\n1\n2\n");
}

TEST(Run, PathComesFromTheChildEnvironment) {
  TempDir dir;
  write_script(dir.path() / "tavrin-env-tool", "echo from-child-path");
  Environment env = current_environment();
  env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
  // The tool exists in the temporary directory alone, so finding it shows that the given
  // environment's PATH was searched.
  auto r = run({"tavrin-env-tool"}, {.env = env});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_bytes, "from-child-path\n");
  // And the parent's PATH is not consulted when the child's lacks the program.
  Environment bare{{"PATH", dir.path().string()}};
  EXPECT_THROW(run({"sh", "-c", "true"}, {.env = bare}), ProgramNotFoundError);
  // The environment given is the child's whole environment.
  auto r2 = run({"/usr/bin/env"}, {.env = Environment{{"ONLY", "1"}}});
  // env is named by its full path because this environment has no PATH to search.
  EXPECT_EQ(r2.stdout_bytes, "ONLY=1\n");
}

TEST(Run, OutputModes) {
  TempDir dir;
  const fs::path log = dir.path() / "err.log";
  // The earlier line must survive, which shows that the file is appended to and not truncated.
  std::ofstream(log) << "before\n";
  auto r = run({"sh", "-c", "echo o; echo e >&2"},
               {.stdout_mode = Output::DevNull, .stderr_append = log});
  EXPECT_EQ(r.stdout_bytes, "");
  EXPECT_EQ(r.stderr_bytes, "");
  EXPECT_EQ(read_file(log), "before\ne\n");
}

TEST(Which, PathLookup) {
  TempDir dir;
  write_script(dir.path() / "tool", "true");
  std::ofstream(dir.path() / "plain") << "x";
  // A directory usually has its execute bits set, so testing permission alone would wrongly accept
  // it.
  fs::create_directory(dir.path() / "subdir");
  EXPECT_EQ(which("tool", dir.path().string()), dir.path() / "tool");
  EXPECT_EQ(which("tool", "/nonexistent:" + dir.path().string()), dir.path() / "tool");
  EXPECT_EQ(which("plain", dir.path().string()), std::nullopt);
  EXPECT_EQ(which("subdir", dir.path().string()), std::nullopt);
  EXPECT_EQ(which("tool", std::string("/nonexistent")), std::nullopt);
  EXPECT_EQ(which("tool", std::string("")), std::nullopt);
  EXPECT_EQ(which((dir.path() / "tool").string()), dir.path() / "tool");
  EXPECT_TRUE(which("sh").has_value());
}

TEST(Spawn, DetachedChildWritesToAppendedFiles) {
  TempDir dir;
  const fs::path out = dir.path() / "out.log";
  const fs::path err = dir.path() / "err.log";
  std::ofstream(err) << "old\n";
  Child c = spawn({"sh", "-c", "echo out; echo err >&2; ps -o sid= -p $$ | tr -d ' '; exit 4"},
                  {.new_session = true, .stdout_append = out, .stderr_append = err});
  EXPECT_GT(c.pid(), 0);
  EXPECT_EQ(c.wait(), 4);
  // The system hands out an exit status once; asking again has to give the one kept by wait().
  EXPECT_EQ(c.poll(), 4);
  const std::string out_text = read_file(out);
  EXPECT_EQ(read_file(err), "old\nerr\n");
  EXPECT_TRUE(text::startswith(out_text, "out\n"));
  // Skips the four characters of "out\n". Without ps the rest is empty, and the session check is
  // left out.
  const std::string sid = text::strip(out_text.substr(4));
  if (!sid.empty()) {
    EXPECT_EQ(sid, std::to_string(c.pid()));  // session leader (when ps is available)
  }
}

TEST(Spawn, PollWaitForTerminateKill) {
  Child c = spawn({"sleep", "30"});
  EXPECT_EQ(c.poll(), std::nullopt);
  EXPECT_EQ(c.wait_for(50ms), std::nullopt);
  c.terminate();
  EXPECT_EQ(c.wait_for(5s), -SIGTERM);
  c.kill();  // already reaped: nothing is signalled
  Child k = spawn({"sleep", "30"});
  k.kill();
  EXPECT_EQ(k.wait(), -SIGKILL);
}

TEST(Spawn, GroupSignalReachesGrandchildren) {
  // The child needs a group of its own, or the group signal would strike the test as well.
  Child c = spawn({"sh", "-c", "sleep 30 & wait"}, {.new_process_group = true});
  std::this_thread::sleep_for(100ms);
  c.send_signal_group(SIGKILL);
  EXPECT_EQ(c.wait_for(5s), -SIGKILL);
}

TEST(Spawn, StandardInputIsDevNull) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  Child c = spawn({"sh", "-c", "cat; readlink /proc/self/fd/0; ls /proc/$$/fd"}, {.stdout_append = out});
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(read_file(out), "/dev/null\n0\n1\n2\n");
}

// Polls `done` every 10 ms for up to 10 s; its last answer.
template <class Pred>
bool within_ten_seconds(Pred done) {
  // At most 1000 pauses of 10 ms. done() is asked again after the loop even if it has just said
  // yes, so its answer must hold on a repeated call.
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(Spawn, AReapedChildLeavesNoZombieAndKeepsItsStatus) {
  ReapedChild child(spawn({"sh", "-c", "exit 3"}));
  // A zombie keeps its /proc entry, so the entry goes away only when the child is reaped, here
  // without any call to poll().
  const fs::path proc = "/proc/" + std::to_string(child.pid());
  EXPECT_TRUE(within_ten_seconds([&] { return !fs::exists(proc); })) << "nobody asked, and it stays a zombie";
  EXPECT_EQ(child.poll(), 3);
  ReapedChild killed(spawn({"sleep", "30"}));
  EXPECT_EQ(killed.poll(), std::nullopt);
  EXPECT_TRUE(pid_running(killed.pid()));
  ::kill(killed.pid(), SIGKILL);
  EXPECT_TRUE(within_ten_seconds([&] { return killed.poll().has_value(); }));
  EXPECT_EQ(killed.poll(), -SIGKILL);
  EXPECT_FALSE(pid_running(killed.pid()));
}

// A child started to end with its caller outlives the thread that started it, and not the caller.
TEST(Spawn, AChildThatEndsWithItsCallerOutlivesTheStartingThreadOnly) {
  // The forked caller has its own copy of memory, so the child's pid has to come back through a
  // pipe.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t caller = ::fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    ::close(report[0]);
    pid_t pid = 0;
    // The join makes sure that the starting thread is gone before the pid is reported. The
    // kernel's parent-death signal follows the thread that forked, not the process, which is what
    // makes this case differ.
    std::thread([&] { pid = spawn({"sleep", "60"}, {.end_with_caller = true}).pid(); }).join();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t child = 0;
  const bool reported = ::read(report[0], &child, sizeof child) == sizeof child;
  ::close(report[0]);
  // An ASSERT would return here and leave the forked caller pausing forever.
  EXPECT_TRUE(reported && child > 0 && pid_running(child));
  ::kill(caller, SIGKILL);
  ASSERT_EQ(::waitpid(caller, nullptr, 0), caller);
  if (reported && child > 0) {
    EXPECT_TRUE(within_ten_seconds([&] { return !pid_running(child); })) << "the child outlived its caller";
  }
}

}  // namespace
}  // namespace tavrin::process
