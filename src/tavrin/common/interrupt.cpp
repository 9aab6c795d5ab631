/*
 * Keeps one process-wide flag, set by the SIGINT handler or request() and polled through
 * requested() or check(); a guard clears it on entry and exit.
 */
#include "tavrin/common/interrupt.h"

#include <signal.h>

#include <atomic>

#include "tavrin/common/errors.h"

namespace tavrin::interrupt {

namespace {
std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void on_sigint(int) { g_requested.store(true); }
}  // namespace

bool requested() noexcept { return g_requested.load(); }

void check() {
  // The flag stays set after the throw, so later checks throw too until it is cleared.
  if (g_requested.load()) throw Interrupted{};
}

void request() noexcept { g_requested.store(true); }
void clear() noexcept { g_requested.store(false); }

struct SigintGuard::Saved {
  struct sigaction previous {};
};

SigintGuard::SigintGuard() : saved_(new Saved) {
  // Clearing before the handler is installed keeps a Ctrl-C that arrives just afterwards.
  g_requested.store(false);
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;  // the second Ctrl-C takes the default action
  ::sigaction(SIGINT, &action, &saved_->previous);
}

SigintGuard::~SigintGuard() {
  ::sigaction(SIGINT, &saved_->previous, nullptr);
  g_requested.store(false);
  delete saved_;
}

}  // namespace tavrin::interrupt
