// Ctrl-C as a polled request: the guard's handler only sets the flag, check() turns it into
// Interrupted, and the guard restores the previous disposition.
#include "tavrin/common/interrupt.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "tavrin/common/errors.h"

namespace tavrin::interrupt {
namespace {

TEST(Interrupt, FirstSigintOnlySetsTheFlag) {
  {
    SigintGuard guard;
    EXPECT_FALSE(requested());
    EXPECT_NO_THROW(check());
    ASSERT_EQ(::raise(SIGINT), 0);  // the process survives
    EXPECT_TRUE(requested());
    bool thrown = false;
    try {
      check();
    } catch (const Interrupted&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
    // The handler reset itself: a second SIGINT would take the default action.
    struct sigaction now {};
    ::sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
  EXPECT_FALSE(requested());
}

TEST(Interrupt, TheGuardRestoresThePreviousDisposition) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction before {};
  ::sigaction(SIGINT, &ignore, &before);
  {
    SigintGuard guard;
    struct sigaction inside {};
    ::sigaction(SIGINT, nullptr, &inside);
    EXPECT_NE(inside.sa_handler, SIG_IGN);
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGINT, &before, nullptr);
}

TEST(Interrupt, RequestAndClear) {
  clear();
  request();
  EXPECT_TRUE(requested());
  EXPECT_THROW(check(), Interrupted);
  clear();
  EXPECT_FALSE(requested());
}

}  // namespace
}  // namespace tavrin::interrupt
