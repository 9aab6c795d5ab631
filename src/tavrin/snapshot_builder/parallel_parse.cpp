// Worker threads for the syntax build's extraction; see parallel_parse.h.
#include "tavrin/snapshot_builder/parallel_parse.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "tavrin/common/fileio.h"

namespace tavrin::snapshot_builder::detail {

size_t parse_worker_count(size_t requested) {
  if (requested != 0) return requested;
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, MAX_PARSE_WORKERS);
}

size_t parse_window(size_t workers, bool keeps_sources) {
  return std::max<size_t>(workers, 1) * (keeps_sources ? 8 : 128);
}

ExtractResult extract_job(const ExtractJob& job, syntax::ParserPool& pool) {
  const CapturedFile& captured = *job.captured;
  ExtractResult out;
  out.bytes = fileio::read_file(*captured.source_path);
  out.parsed = syntax::extract_file(captured.file_path, out.bytes, *captured.language,
                                    syntax::ExtractOptions{.pool = pool});
  if (!job.keep_source) {
    // Nothing but the declarations goes on to the writer: the bytes and the tree of a file can
    // be far larger than its rows.
    out.parsed.tree = nullptr;
    std::string().swap(out.bytes);
  }
  return out;
}

ParallelExtractor::ParallelExtractor(std::vector<ExtractJob> jobs, const syntax::GrammarRegistry& registry,
                                     size_t workers, size_t window)
    : jobs_(std::move(jobs)), registry_(registry), window_(std::max<size_t>(window, 1)), slots_(window_) {
  const size_t count = std::min(std::max<size_t>(workers, 1), jobs_.size());
  threads_.reserve(count);
  try {
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run_worker(); });
  } catch (...) {
    stop_and_join();
    throw;
  }
}

ParallelExtractor::~ParallelExtractor() { stop_and_join(); }

void ParallelExtractor::stop_and_join() noexcept {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ParallelExtractor::run_worker() noexcept {
  try {
    // The pool only borrows the registry: the build's own pool keeps it alive for longer than
    // any worker runs.
    syntax::ParserPool pool(std::shared_ptr<const syntax::GrammarRegistry>(std::shared_ptr<void>(), &registry_));
    std::unique_lock lock(mutex_);
    while (true) {
      work_cv_.wait(lock, [this] {
        return stop_ || next_job_ >= jobs_.size() || next_job_ < consumed_ + window_;
      });
      if (stop_ || next_job_ >= jobs_.size()) return;
      const size_t index = next_job_++;
      lock.unlock();

      std::optional<ExtractResult> result;
      std::exception_ptr error;
      try {
        result.emplace(extract_job(jobs_[index], pool));
      } catch (...) {
        error = std::current_exception();
      }

      lock.lock();
      Slot& slot = slots_[index % window_];
      slot.result = std::move(result);
      slot.error = std::move(error);
      slot.ready = true;
      // The writer stops at the failed file: nothing after it is worth extracting.
      if (slot.error) {
        next_job_ = jobs_.size();
        work_cv_.notify_all();
      }
      // Only the writer waits on results, and only for the slot it needs next.
      if (index == consumed_) result_cv_.notify_one();
    }
  } catch (...) {
    // Outside any one file (a worker that cannot even set up): the writer gets this error as soon
    // as it waits for a result no worker will bring.
    std::lock_guard lock(mutex_);
    if (!fatal_) fatal_ = std::current_exception();
    stop_ = true;
    work_cv_.notify_all();
    result_cv_.notify_all();
  }
}

ExtractResult ParallelExtractor::next() {
  std::unique_lock lock(mutex_);
  if (consumed_ >= jobs_.size()) throw std::out_of_range("no extraction job left");
  Slot& slot = slots_[consumed_ % window_];
  result_cv_.wait(lock, [&] { return slot.ready || fatal_ != nullptr; });
  if (!slot.ready) std::rethrow_exception(fatal_);
  Slot taken = std::move(slot);
  slot = Slot{};
  ++consumed_;
  lock.unlock();
  // A slot fell free: a worker waiting at the window's edge may take the next job.
  work_cv_.notify_one();
  if (taken.error) std::rethrow_exception(taken.error);
  return std::move(*taken.result);
}

}  // namespace tavrin::snapshot_builder::detail
