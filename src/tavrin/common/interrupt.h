#pragma once
// Ctrl-C as a request that long-running work polls. A command that wants a clean interrupt installs
// a SigintGuard for its duration: the first SIGINT only sets the flag, and the work that polls it
// (check() between steps, or a wait that notices EINTR) throws tavrin::Interrupted, so that the
// stack unwinds and every guard on it (build lock, scratch directory, child processes) is released.
// The second SIGINT ends the process at once with the default action.
namespace tavrin::interrupt {

// Whether Ctrl-C was pressed (or request() called) since the flag was last cleared.
bool requested() noexcept;
// Throws tavrin::Interrupted when requested().
void check();
// Sets / clears the flag (the SIGINT handler sets it; tests and guards may too).
void request() noexcept;
void clear() noexcept;

// Installs the SIGINT handler for its lifetime (without SA_RESTART, so that a blocking call returns
// EINTR and its caller can look at the flag); restores the previous disposition and clears the
// flag on destruction. Not nestable.
class SigintGuard {
 public:
  SigintGuard();
  ~SigintGuard();
  SigintGuard(const SigintGuard&) = delete;
  SigintGuard& operator=(const SigintGuard&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

}  // namespace tavrin::interrupt
