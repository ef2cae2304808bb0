/*
 * Exercises the channel, Select, Ticker and Await from base/chan.h with real threads and short
 * sleeps. A sleep before a check gives the other threads time to block, and results they leave in
 * plain variables are read after a join. Recv gives nullopt for a closed and drained channel or an
 * ended context, while Select::Wait gives false when the context ends and true when a handler ran,
 * timeout included.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  EXPECT_EQ(ch.Capacity(), 0u);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);  // still waiting: nothing is buffered
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, UnbufferedTrySendHandsToWaitingReceiver) {
  Chan<int> ch;
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.Recv(); });
  bool sent = false;
  // The test cannot see when the receiver starts to wait, so it retries up to 2000 times, 1 ms
  // apart; TrySend succeeds once a receiver is there to take the value.
  for (int i = 0; i < 2000 && !sent; ++i) {
    sent = ch.TrySend(3);
    if (!sent) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(sent);
  receiver.join();
  EXPECT_EQ(got, 3);
}

TEST(Chan, UnbufferedTryRecvTakesFromWaitingSender) {
  Chan<std::string> ch;
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  std::jthread sender([&] { ch.Send("x"); });
  std::optional<std::string> got;
  for (int i = 0; i < 2000 && !got; ++i) {
    got = ch.TryRecv();
    if (!got) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(got, "x");
}

TEST(Chan, BufferedKeepsOrderAndBounds) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));  // room: returns at once
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Size(), 2u);
  std::atomic<bool> sent = false;
  std::jthread sender([&] {
    ch.Send(3);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 1);  // makes room: the waiting sender's value is buffered
  sender.join();
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesEveryoneAndKeepsBuffer) {
  Chan<int> ch(1);
  ch.Send(1);
  std::atomic<int> woke = 0;
  // The buffer is full, so all three sends block until Close and then return false without storing
  // 9.
  std::vector<std::jthread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      EXPECT_FALSE(ch.Send(9));
      ++woke;
    });
  }
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woke, 0);
  ch.Close();
  senders.clear();
  EXPECT_EQ(woke, 3);
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.Recv(), 1);  // buffered before the close
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(2));
  ch.Close();  // closing twice is harmless
}

TEST(Chan, CloseWakesReceivers) {
  Chan<int> ch;
  std::vector<std::jthread> receivers;
  std::atomic<int> nulls = 0;
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      if (!ch.Recv()) ++nulls;
    });
  }
  std::this_thread::sleep_for(30ms);
  ch.Close();
  receivers.clear();
  EXPECT_EQ(nulls, 3);
}

TEST(Chan, RecvEndsOnCancel) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  EXPECT_FALSE(ch.IsClosed());
  // A value sent later is not lost to the cancelled receiver.
  EXPECT_FALSE(ch.TrySend(1));
}

TEST(Chan, SendEndsOnDeadlineAndDropsValue) {
  Chan<int> ch;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ch.Send(ctx, 5));
  // The timed-out value was withdrawn, not left for a later receiver.
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_FALSE(ch.Send(ctx, 6));  // ctx already done
  // An ended context wins over free space: the send fails although the buffer is empty.
  Chan<int> buffered(1);
  EXPECT_FALSE(buffered.Send(ctx, 1));
  cancel();
}

TEST(Chan, MoveOnlyValues) {
  // A unique_ptr cannot be copied, so this compiles only while Chan moves values on the way in and
  // out.
  Chan<std::unique_ptr<int>> ch(1);
  EXPECT_TRUE(ch.Send(std::make_unique<int>(4)));
  auto got = ch.Recv();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 4);
}

TEST(Chan, ManyProducersAndConsumers) {
  for (size_t capacity : {0u, 1u, 16u}) {
    Chan<int> ch(capacity);
    std::atomic<long> sum = 0;
    std::atomic<int> count = 0;
    std::vector<std::jthread> consumers;
    for (int i = 0; i < 3; ++i) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      // The inner scope joins the producers before Close; closing earlier would make their
      // remaining sends return false.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 1; i <= 1000; ++i) EXPECT_TRUE(ch.Send(p * 1000 + i));
        });
      }
    }
    // Consumers loop until Recv gives nullopt, so without Close the joins in clear() would never
    // return.
    ch.Close();
    consumers.clear();
    EXPECT_EQ(count, 3000) << capacity;
    // The producers send 1 to 1000, 1001 to 2000 and 2001 to 3000. The i parts add up to 500500
    // for each, and the offsets to 1000 * (0 + 1000 + 2000) = 3000000, which makes 4501500 in
    // total. A lost or doubled value would change the count.
    EXPECT_EQ(sum, 3 * 500500L + 1000L * 1000 * 3) << capacity;
  }
}

TEST(Select, RunsTheReadyHandler) {
  Chan<int> a;
  Chan<std::string> b(1);
  // Makes b ready before Wait starts; a stays empty, so the second handler is the one that can run
  // at once.
  b.Send("hello");
  int which = 0;
  std::optional<std::string> got;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int>) { which = 1; });
  sel.OnRecv(b, [&](std::optional<std::string> v) {
    which = 2;
    got = v;
  });
  sel.OnTimeout(5s, [&] { which = 3; });
  EXPECT_TRUE(sel.Wait(Background()));
  EXPECT_EQ(which, 2);
  EXPECT_EQ(got, "hello");
}

TEST(Select, WakesOnLaterSend) {
  Chan<int> a;
  Chan<int> b;
  std::jthread sender([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(a.Send(11));  // unbuffered: taken by the Select
  });
  int got = 0;
  int handlers = 0;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int> v) {
    got = v.value_or(-1);
    ++handlers;
  });
  sel.OnRecv(b, [&](std::optional<int>) { ++handlers; });
  sel.OnTimeout(10s, [&] { ++handlers; });
  auto start = Clock::now();
  EXPECT_TRUE(sel.Wait(Background()));
  // Well under the 10 s timeout, so it was the send that woke the Select.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(got, 11);
  EXPECT_EQ(handlers, 1);
}

TEST(Select, Timeout) {
  Chan<int> a;
  Chan<int> b;
  bool timed_out = false;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int>) { FAIL(); });
  sel.OnRecv(b, [&](std::optional<int>) { FAIL(); });
  sel.OnTimeout(30ms, [&] { timed_out = true; });
  auto start = Clock::now();
  // A timeout counts as a handled event, hence true.
  EXPECT_TRUE(sel.Wait(Background()));
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(timed_out);
}

TEST(Select, ContextEndsWaitWithoutHandler) {
  Chan<int> a;
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  bool ran = false;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int>) { ran = true; });
  sel.OnTimeout(10s, [&] { ran = true; });
  // The context has no handler of its own; the false result is how the caller learns that it
  // ended.
  EXPECT_FALSE(sel.Wait(ctx));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(sel.Wait(ctx));  // already done
}

TEST(Select, ClosedChannelGivesNullopt) {
  Chan<int> a;
  a.Close();
  bool closed = false;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int> v) { closed = !v; });
  EXPECT_TRUE(sel.Wait(Background()));
  EXPECT_TRUE(closed);
}

TEST(Select, FairBetweenReadyChannels) {
  Chan<int> a(100);
  Chan<int> b(100);
  for (int i = 0; i < 100; ++i) {
    a.Send(i);
    b.Send(i);
  }
  int from_a = 0, from_b = 0;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int>) { ++from_a; });
  sel.OnRecv(b, [&](std::optional<int>) { ++from_b; });
  // Each channel holds 100 values, so both stay ready for all 100 rounds and the choice is the
  // Select's alone. A fair random pick would give each about 50 with a standard deviation of 5,
  // which leaves the bound of 25 five deviations away.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sel.Wait(Background()));
  EXPECT_GT(from_a, 25);
  EXPECT_GT(from_b, 25);
}

TEST(Select, LoopUntilClosed) {
  Chan<int> events(4);
  std::jthread producer([&] {
    for (int i = 0; i < 100; ++i) events.Send(i);
    events.Close();
  });
  int count = 0;
  bool open = true;
  while (open) {
    // A closed channel is ready too, with nullopt, once its buffered values are drained; that is
    // what ends the loop.
    Select sel;
    sel.OnRecv(events, [&](std::optional<int> v) {
      if (v)
        ++count;
      else
        open = false;
    });
    ASSERT_TRUE(sel.Wait(Background()));
  }
  EXPECT_EQ(count, 100);
}

TEST(Ticker, TicksAndDropsWhenFull) {
  Ticker ticker(10ms);
  EXPECT_EQ(ticker.C().Capacity(), 1u);
  auto first = ticker.C().Recv();
  ASSERT_TRUE(first.has_value());
  std::optional<Clock::time_point> last;
  for (int i = 0; i < 4; ++i) last = ticker.C().Recv();
  ASSERT_TRUE(last.has_value());
  EXPECT_GE(*last - *first, 30ms);    // four periods, less some timer jitter
  std::this_thread::sleep_for(60ms);  // several ticks, one kept
  EXPECT_LE(ticker.C().Size(), 1u);
}

TEST(Ticker, StopAndReset) {
  Ticker ticker(10ms);
  ticker.Stop();
  // Clears a tick that may have been buffered before Stop.
  ticker.C().TryRecv();
  std::this_thread::sleep_for(40ms);
  ticker.C().TryRecv();  // a tick racing with Stop
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ticker.C().TryRecv(), std::nullopt);
  // Reset starts the stopped ticker again, with a new period.
  ticker.Reset(5ms);
  EXPECT_TRUE(ticker.C().Recv().has_value());
}

TEST(Ticker, InSelect) {
  Ticker ticker(10ms);
  int ticks = 0;
  // Bounds the whole loop: without ticks Wait returns false after 2 s and the test fails instead
  // of hanging.
  auto [ctx, cancel] = WithTimeout(Background(), 2s);
  while (ticks < 3) {
    Select sel;
    sel.OnRecv(ticker.C(), [&](std::optional<Clock::time_point>) { ++ticks; });
    ASSERT_TRUE(sel.Wait(ctx));
  }
  cancel();
}

}  // namespace
}  // namespace base

namespace base {
namespace {

TEST(Select, HugeTimeoutStillWaitsForChannels) {
  Chan<int> a(1);
  std::jthread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.Send(1);
  });
  int got = 0;
  Select sel;
  sel.OnRecv(a, [&](std::optional<int> v) { got = v.value_or(-1); });
  // Adding the largest Duration to the current time can overflow; a deadline that wrapped into the
  // past would fire this handler at once.
  sel.OnTimeout(Duration::max(), [] { FAIL(); });
  EXPECT_TRUE(sel.Wait(Background()));
  EXPECT_EQ(got, 1);
}

// Await's callback handed to another thread that answers, or not, after a while.
TEST(Await, TakesTheFirstAnswerFromAnyThread) {
  // The answer may come before the callback returns, and a second answer is ignored.
  EXPECT_EQ(Await<int>([](auto done) { done(1); }), 1);
  EXPECT_EQ(Await<int>([](auto done) {
              done(1);
              done(2);
            }),
            1);

  // Declared outside the callback so that the callback can return while the thread still sleeps; a
  // jthread local to it would be joined there, before Await starts to wait.
  std::jthread answering;
  EXPECT_EQ(Await<std::string>([&](auto done) {
              answering = std::jthread([done] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                done("later");
              });
            }),
            "later");
}

TEST(Await, ADroppedCallbackEndsTheWait) {
  // The callback lets go of done without calling it. No answer can come any more, so Await throws
  // instead of waiting forever.
  EXPECT_THROW(Await<int>([](auto) {}), std::logic_error);

  std::jthread dropping;
  EXPECT_THROW(Await<int>([&](auto done) {
                 // Moves done into the thread and from there into gone, so it is dropped about 20
                 // ms later, when the wait has had time to begin.
                 dropping = std::jthread([done = std::move(done)]() mutable {
                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                   auto gone = std::move(done);
                 });
               }),
               std::logic_error);
}

}  // namespace
}  // namespace base
