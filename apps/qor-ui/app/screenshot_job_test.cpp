#include "qor-ui/app/screenshot_job.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace qor::ui::screenshot_job {
namespace {

TEST(ShotChannel, KeepsOrderAndDropsAfterTheReceiverIsGone) {
  auto [tx, rx] = ShotChannel::make();
  tx.send(ShotFailed{"a"});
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

// One worker at a time: busy from its start until its outcome is taken, which comes through the
// worker's own channel.
TEST(ScreenshotWorker, BusyUntilTheOutcomeIsTaken) {
  ScreenshotWorker worker;
  EXPECT_FALSE(worker.busy());
  EXPECT_FALSE(worker.take());
  const auto body = [](ShotJob job) { job.sender.send(ShotSaved{job.output_path, 1, 1, 3}); };
  ASSERT_TRUE(worker.start(ShotJob{{}, "/x/Quorin_1.png", {}}, body));
  EXPECT_TRUE(worker.busy());
  ASSERT_TRUE(worker.finish(std::chrono::seconds(60)));  // the outcome has arrived, not yet taken
  EXPECT_TRUE(worker.busy());
  const auto outcome = worker.take();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(std::get<ShotSaved>(*outcome).path, "/x/Quorin_1.png");
  EXPECT_FALSE(worker.busy());
  EXPECT_FALSE(worker.take());
}

}  // namespace
}  // namespace qor::ui::screenshot_job
