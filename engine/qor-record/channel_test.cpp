#include "qor-record/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(Channel, SendBlocksWhenFullAndFailsOnceReceiverIsGone) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> third_sent{false};
  std::atomic<bool> third_result{true};
  std::thread t([&, tx2 = tx]() mutable {
    third_result = tx2.send(3);
    third_sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(third_sent);  // blocked on the full queue
  rx.close();
  t.join();
  EXPECT_TRUE(third_sent);
  EXPECT_FALSE(third_result);
  EXPECT_FALSE(tx.send(4));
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

}  // namespace
}  // namespace qor::record
