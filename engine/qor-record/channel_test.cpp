#include "qor-record/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace qor::record {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(p * 1000 + i));
    });
  }
  tx.reset();
  std::vector<int> last(3, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    const int p = *v / 1000, i = *v % 1000;
    EXPECT_EQ(i, last[p] + 1);  // each producer's values arrive in order
    last[p] = i;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 300);
}

// Waits, with a generous deadline, for a flag another thread raises.
bool wait_for(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  return flag;
}

TEST(Channel, SendWaitsForRoomAndFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(2);
  // A send into a full channel while the receiver lives, then into a full one whose receiver goes.
  for (const bool receiver_stays : {true, false}) {
    SCOPED_TRACE(receiver_stays ? "room is made" : "the receiver goes");
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    std::latch sending(1);
    std::atomic<bool> third_sent{false};
    std::atomic<bool> third_result{false};
    std::thread t([&, tx2 = tx]() mutable {
      sending.count_down();
      third_result = tx2.send(3);
      third_sent = true;
    });
    sending.wait();
    EXPECT_FALSE(third_sent);  // the queue is full: the send cannot have finished
    if (receiver_stays) {
      EXPECT_EQ(rx.recv(), 1);
      EXPECT_TRUE(wait_for(third_sent));
      EXPECT_TRUE(third_result);
      EXPECT_EQ(rx.recv(), 2);
      EXPECT_EQ(rx.recv(), 3);  // the waiting value went in after the others, not lost
    } else {
      rx.close();
      EXPECT_TRUE(wait_for(third_sent));
      EXPECT_FALSE(third_result);
      EXPECT_FALSE(tx.send(4));
    }
    t.join();
  }
}

TEST(Channel, ReceiveWithTimeout) {
  auto [tx, rx] = make_channel<int>(2);
  RecvStatus status;
  EXPECT_FALSE(rx.recv_timeout(10ms, status).has_value());
  EXPECT_EQ(status, RecvStatus::Timeout);
  tx.send(7);
  EXPECT_EQ(rx.recv_timeout(10ms, status), 7);
  EXPECT_EQ(status, RecvStatus::Value);
  tx.reset();
  EXPECT_FALSE(rx.recv_timeout(10ms, status).has_value());
  EXPECT_EQ(status, RecvStatus::Disconnected);
}

// A sender stuck elsewhere (in a call that never returns) holds its share: cut off, the receiver still
// gets what was sent, then the end, and a sender waiting for room, or sending later, fails.
TEST(Channel, CutSendersEndTheChannelForItsReceiver) {
  auto [tx, rx] = make_channel<int>(2);
  auto stuck = tx;  // never reset
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> waiting_sent{false};
  std::atomic<bool> waiting_result{true};
  std::thread t([&, tx2 = tx]() mutable {
    waiting_result = tx2.send(3);
    waiting_sent = true;
  });
  RecvStatus status;
  rx.sender_cut().cut();
  EXPECT_TRUE(wait_for(waiting_sent));
  EXPECT_FALSE(waiting_result);
  EXPECT_EQ(rx.recv_timeout(10s, status), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_FALSE(rx.recv_timeout(10s, status).has_value());
  EXPECT_EQ(status, RecvStatus::Disconnected);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_FALSE(stuck.send(4));
  t.join();
}

}  // namespace
}  // namespace qor::record
