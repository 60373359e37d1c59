#include "qor-core/thread.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qor::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread that works long after it was asked to end (a busy machine lets it run slowly) is waited
// for; one that waits that long in a call to a server that does not answer is given up soon after the
// instant it may be, and finishes by itself once the call returns.
TEST(NamedThread, AThreadIsGivenUpWhenItIsStuckOutsideNeverWhenItIsSlow) {
  struct Row {
    const char* name;
    bool outside;  // waits in an OutsideCall rather than working
    bool joined;
  };
  const Row rows[] = {{"working", false, true}, {"waiting on a server", true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    std::atomic<bool> ended{false};
    auto thread = NamedThread::spawn("qor-test-end", [&, outside = row.outside] {
      if (outside) {
        NamedThread::OutsideCall waits;
        char c;
        (void)!::read(wake[0], &c, 1);
      } else {
        // Works on, in small steps, well past the instant a stuck thread would be given up.
        const auto until = Clock::now() + 600ms;
        while (Clock::now() < until) std::this_thread::sleep_for(5ms);
      }
      ended = true;
    });
    ASSERT_TRUE(thread);
    const auto asked = Clock::now();
    const bool joined = thread->join_unless_stuck(asked + 200ms, 200ms, asked + 20s);
    const auto waited = Clock::now() - asked;
    EXPECT_EQ(joined, row.joined);
    EXPECT_EQ(ended.load(), row.joined);
    if (!row.joined) {
      EXPECT_GE(waited, 200ms);
      // Given up long before the bound for working threads.
      EXPECT_LT(waited, 10s);
      (void)!::write(wake[1], "x", 1);
      thread->join();
      EXPECT_TRUE(ended.load());
    }
    ::close(wake[0]);
    ::close(wake[1]);
  }
}

// An OutsideCall on a thread of someone else's marks nothing, and nested ones count from the outermost:
// a short call inside a long one does not make the long one look fresh.
TEST(NamedThread, NestedOutsideCallsCountFromTheOutermost) {
  { NamedThread::OutsideCall on_a_foreign_thread; }
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  auto thread = NamedThread::spawn("qor-test-nest", [&] {
    NamedThread::OutsideCall outer;
    std::this_thread::sleep_for(100ms);
    { NamedThread::OutsideCall inner; }
    char c;
    (void)!::read(wake[0], &c, 1);
  });
  ASSERT_TRUE(thread);
  const auto asked = Clock::now();
  EXPECT_FALSE(thread->join_unless_stuck(asked, 250ms, asked + 20s));
  EXPECT_LT(Clock::now() - asked, 10s);
  (void)!::write(wake[1], "x", 1);
  thread->join();
  ::close(wake[0]);
  ::close(wake[1]);
}

}  // namespace
}  // namespace qor::core
