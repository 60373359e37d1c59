/*
 * Sends messages through a ShotChannel from a sender and its copy, checking their order, the empty
 * case and a departed receiver.
 */
#include "qor-ui/screenshot_job.hpp"

#include <gtest/gtest.h>

namespace qor::ui::screenshot_job {
namespace {

TEST(ShotChannel, KeepsOrderAndDropsAfterTheReceiverIsGone) {
  auto [tx, rx] = ShotChannel::make();
  tx.send(ShotFailed{"a"});
  // The copy feeds the same queue, so its message comes out after the one from tx.
  ShotChannel::Sender copy = tx;
  copy.send(ShotSaved{"b.png", 1, 1, 3});
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ShotFailed>(*first).text, "a");
  EXPECT_TRUE(std::holds_alternative<ShotSaved>(*rx.try_recv()));
  EXPECT_FALSE(rx.try_recv());
  { auto gone = std::move(rx); }
  copy.send(ShotFailed{"late"});  // no receiver: dropped without harm
}

}  // namespace
}  // namespace qor::ui::screenshot_job
