/*
 * Exercises trees of contexts: how being done, the reason for it, deadlines and values pass from a
 * parent to what is derived from it, and that nothing passes back up. Each With function for
 * cancelling or time limits returns a context together with its cancel function; a test then calls
 * that function or lets time run out, and looks at the state of the relatives. The later tests
 * turn to callbacks, waits from other threads, thread use and races between cancelling and
 * deriving.
 */
#include "base/context.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Counts this process's threads from Linux's /proc/self/task, which has one entry per thread.
// Skipping names that start with a dot drops "." and "..". The result is 0 if the directory cannot
// be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

TEST(Context, BackgroundNeverDone) {
  Context ctx = Background();
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(ctx.Err(), nullptr);
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  bool ran = false;
  ctx.OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Context().IsDone());
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  // Cancelling the middle of the tree must leave the sibling open, so that the later cancel of the
  // parent still has something to change.
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grandchild.IsDone());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(parent.IsDone());
  EXPECT_FALSE(sibling.IsDone());

  cancel_parent();
  EXPECT_TRUE(sibling.IsDone());
  EXPECT_EQ(ErrorText(parent.Err()), "context canceled");
  cancel_parent();  // a second cancel changes nothing
  EXPECT_EQ(parent.Err(), ErrCanceled);
  // Both contexts are already done through an ancestor, so these calls cancel finished contexts.
  cancel_grandchild();
  cancel_sibling();
}

TEST(Context, ChildOfDoneParentIsDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_EQ(child.Err(), ErrCanceled);
  // The parent's reason is taken over at derivation: ErrCanceled, although the child's own hour
  // has hardly begun.
  auto [timed, cancel_timed] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed.Err(), ErrCanceled);
  cancel_child();
  cancel_timed();
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.IsDone());
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The limit is 25ms rather than 30ms because the clock is read after the context was made, when
  // part of its time has already gone.
  EXPECT_GE(Clock::now() - start, 25ms);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ErrorText(ctx.Err()), "context deadline exceeded");
  cancel();  // after the deadline, cancel keeps the first reason
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, DeadlineReachesChildren) {
  auto [parent, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancel_child] = WithCancel(parent);
  // The address of cancel serves only as a key here; the value 1 is not read back.
  Context valued = WithValue(child, &cancel, 1);
  // Only the parent was given a timeout, so this wait ends when the expiry travels through child
  // to the value context.
  valued.Wait();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(valued.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_child();
  cancel();
}

TEST(Context, EarlierParentDeadlineWins) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  // Two hours would outlast the parent's one, so the child reports the parent's deadline itself.
  // One minute is sooner and is kept.
  auto [later, cancel_later] = WithTimeout(parent, 2h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  cancel_sooner();
  EXPECT_FALSE(parent.IsDone());
  cancel_later();
  cancel();
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

TEST(Context, CancelBeforeDeadlineStopsTimer) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  // Sleeps past the 30ms deadline: a timer still armed would fire in this time and could replace
  // the reason.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, TimersDoNotLeakThreads) {
  {
    // The first timeout is made before counting, so that a thread started on first use belongs to
    // the baseline and not to the growth.
    auto warm = WithTimeout(Background(), 1ms);
    warm.second();
  }  // starts the timer thread
  int before = ThreadCount();
  // A timer that kept a thread after its cancel would hold it for an hour, and so would show up in
  // the final count.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 1h);
    cancel();
  }
  std::vector<std::pair<Context, CancelFunc>> live;
  for (int i = 0; i < 50; ++i) live.push_back(WithTimeout(Background(), 10ms));
  for (auto& [ctx, cancel] : live) EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LE(ThreadCount(), before);
}

TEST(Context, CallbacksRunOnceOutsideLocks) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls = 0;
  Error seen;
  ctx.OnDone([&, c = ctx] {
    ++calls;
    seen = c.Err();              // calling back into the context must not deadlock
    c.OnDone([&] { ++calls; });  // registered after done: runs at once
  });
  uint64_t removed = ctx.OnDone([&] { calls += 100; });
  ctx.RemoveCallback(removed);
  cancel();
  cancel();
  // One call comes from the outer callback and one from the nested one. The removed callback would
  // have added 100, and a second run on the repeated cancel would also raise the sum.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen, ErrCanceled);
  bool late = false;
  // On a finished context the callback runs before OnDone returns, and the id is 0 as nothing
  // stays registered.
  EXPECT_EQ(ctx.OnDone([&] { late = true; }), 0u);
  EXPECT_TRUE(late);
}

TEST(Context, CallbackFromOtherThread) {
  auto [ctx, cancel] = WithTimeout(Background(), 10ms);
  std::atomic<bool> ran = false;
  ctx.OnDone([&] { ran = true; });
  ctx.Wait();
  // Wait may return before the callback has run on another thread, so the flag is polled, with up
  // to 500 sleeps of 1ms.
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran);
  cancel();
}

TEST(Context, WaitEndsOnCancelFromOtherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  // The limit of 10s and the check for under 5s together show that the cancel woke the wait, not
  // its own timeout.
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  ctx.Wait();
}

TEST(Context, WaitForTimesOut) {
  auto [ctx, cancel] = WithCancel(Background());
  auto start = Clock::now();
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  cancel();
}

TEST(Context, Values) {
  // Keys are told apart by address, so two constants that both hold 0 are still different keys.
  static const int kRequestId = 0;
  static const int kUser = 0;
  Context a = WithValue(Background(), &kRequestId, std::string("r1"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, &kUser, 42);
  Context d = WithValue(c, &kRequestId, std::string("r2"));

  ASSERT_NE(c.ValueAs<std::string>(&kRequestId), nullptr);
  EXPECT_EQ(*c.ValueAs<std::string>(&kRequestId), "r1");
  EXPECT_EQ(*d.ValueAs<std::string>(&kRequestId), "r2");  // nearest wins
  EXPECT_EQ(*d.ValueAs<int>(&kUser), 42);
  EXPECT_EQ(a.Value(&kUser), nullptr);
  EXPECT_EQ(d.ValueAs<double>(&kUser), nullptr);  // wrong type
  EXPECT_EQ(Background().Value(&kUser), nullptr);

  cancel();
  EXPECT_TRUE(d.IsDone());  // values share their parent's cancellation
  EXPECT_FALSE(a.IsDone());
}

TEST(Context, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Background());
    std::atomic<int> done = 0;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // Each thread has its own copy of root and derives from it while the main thread cancels, so
      // a derivation may fall before, during or after the cancel.
      threads.emplace_back([&, r = root] {
        for (int k = 0; k < 50; ++k) {
          auto [child, cancel_child] = WithTimeout(r, 1h);
          child.OnDone([&] { ++done; });
          if (k % 2) cancel_child();
        }
      });
    }
    cancel();
    // Destroying a jthread joins it, so the deriving is over when root is checked.
    threads.clear();
    EXPECT_TRUE(root.IsDone());
  }
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Context, HugeTimeoutDoesNotOverflow) {
  // Adding the largest duration to the current time would overflow the clock's count. The deadline
  // stops at the largest time point instead of wrapping into the past, which would finish the
  // context at once.
  auto [ctx, cancel] = WithTimeout(Background(), Duration::max());
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_EQ(ctx.Deadline(), Clock::time_point::max());
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

}  // namespace
}  // namespace base
