#pragma once
// Extraction of the syntax build's files on a few worker threads, handed back to the one thread
// that writes the rows, in the order the files were given.
//
// The writing thread lists the files to extract (those it will not copy forward), then asks for
// their results one after another with next(). Workers read, parse and extract ahead of it, at most
// `window` files past the one it waits for, so memory stays bounded however fast they run. Each
// worker has its own ParserPool on the grammar registry of the build; nothing else is shared
// between workers but the job list and the result slots (guarded by one mutex).
//
// A failure while extracting a file (an unreadable copy, any exception at all) is kept in that
// file's slot and rethrown by next() when the writer reaches it, so the writer fails at the same
// file and with the same error as a one-thread build would. Destroying the extractor (also while
// unwinding) stops the workers and joins them: no thread outlives it.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::snapshot_builder::detail {

// Most workers a build starts when left to choose; beyond this the one writing thread, not the
// parsing, bounds the build.
inline constexpr size_t MAX_PARSE_WORKERS = 8;

// Workers for a build: `requested` when it is not 0, else one per core up to MAX_PARSE_WORKERS;
// never fewer than 1.
size_t parse_worker_count(size_t requested);

// Files a build lets its workers run ahead of the writer. A file whose bytes and tree are kept for
// on_parsed can hold megabytes, one that is not holds its declarations only (a few kilobytes), so a
// build that keeps none can afford a far wider window; it needs it too, since the writer waiting
// on one large file would otherwise leave every other worker idle at the window's edge.
size_t parse_window(size_t workers, bool keeps_sources);

// One file to extract.
struct ExtractJob {
  const CapturedFile* captured;  // in scope, with a language and a scratch copy
  // The caller wants the bytes and the tree as well (for on_parsed); otherwise both are dropped
  // as soon as the declarations are out.
  bool keep_source = false;
};

struct ExtractResult {
  std::string bytes;            // empty unless keep_source
  syntax::ParsedSyntax parsed;  // its tree is null unless keep_source
};

// Reads the file's scratch copy and extracts its declarations with `pool` (the work of one job).
ExtractResult extract_job(const ExtractJob& job, syntax::ParserPool& pool);

class ParallelExtractor {
 public:
  // Starts min(workers, jobs) threads (none for no jobs). `registry` must outlive the extractor
  // and answer its const calls from several threads at once (the static registry does). Starting
  // a thread may fail (std::system_error): the threads already started are stopped and joined.
  ParallelExtractor(std::vector<ExtractJob> jobs, const syntax::GrammarRegistry& registry, size_t workers,
                    size_t window);
  ~ParallelExtractor();
  ParallelExtractor(const ParallelExtractor&) = delete;
  ParallelExtractor& operator=(const ParallelExtractor&) = delete;

  // The result of the next job in the given order, waiting for it; rethrows the job's failure.
  // Calling it more times than there are jobs is a logic error (std::out_of_range).
  ExtractResult next();

  size_t worker_count() const noexcept { return threads_.size(); }

 private:
  struct Slot {
    bool ready = false;
    std::optional<ExtractResult> result;
    std::exception_ptr error;
  };

  void run_worker() noexcept;
  void stop_and_join() noexcept;

  const std::vector<ExtractJob> jobs_;
  const syntax::GrammarRegistry& registry_;
  const size_t window_;

  std::mutex mutex_;
  std::condition_variable work_cv_;    // workers: a job became available, or stop
  std::condition_variable result_cv_;  // writer: a slot became ready
  std::vector<Slot> slots_;            // job i lives in slots_[i % window_]
  size_t next_job_ = 0;                // next job a worker takes
  size_t consumed_ = 0;                // jobs handed to the writer
  bool stop_ = false;
  std::exception_ptr fatal_;           // a worker failed outside any one job

  std::vector<std::thread> threads_;
};

}  // namespace tavrin::snapshot_builder::detail
