#include "qor-capture/x11/x11_band.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qor::capture::x11_band {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Reads that succeed or fail as the test says, remembering the rows that were really read.
struct FakeServer {
  bool refuse = false;
  int calls = 0;
  std::vector<std::uint32_t> read;  // content rows, in the order read

  RefreshBand::Read reader() {
    return [this](std::uint32_t first, std::uint32_t count, std::uint32_t) -> core::Status {
      ++calls;
      if (refuse) return core::fail(core::EngineError::platform(8, "BadMatch"));
      for (std::uint32_t r = first; r < first + count; ++r) read.push_back(r);
      return {};
    };
  }
};

TEST(RefreshBand, EveryRowIsReadOnceACycleWhileReadsSucceed) {
  constexpr std::uint32_t kHeight = 90;
  RefreshBand band;
  FakeServer server;
  band.restart(0);
  for (std::int64_t t = 0; t <= RefreshBand::kCycleNs; t += 10 * kMs) band.pass(t, kHeight, server.reader());
  ASSERT_EQ(server.read.size(), kHeight);
  for (std::uint32_t r = 0; r < kHeight; ++r) EXPECT_EQ(server.read[r], r);
}

// A server that refuses reads for a while: the rows it refused are read first once it answers again,
// no row of the cycle is lost, the failure is told once per run, and a refused pass is not retried
// before the next step.
TEST(RefreshBand, RowsOfAFailedReadStayOwedAndAreReadOnTheNextPass) {
  constexpr std::uint32_t kHeight = 90;
  const struct {
    std::int64_t from_ms, to_ms;  // reads fail in [from, to)
  } outages[] = {{100, 101}, {300, 650}, {1000, 1250}};
  RefreshBand band;
  FakeServer server;
  band.restart(0);
  int told = 0;
  int refused_passes = 0;
  for (std::int64_t t = 0; t <= 3 * RefreshBand::kCycleNs; t += 10 * kMs) {
    bool refuse = false;
    for (const auto& o : outages) refuse = refuse || (t >= o.from_ms * kMs && t < o.to_ms * kMs);
    server.refuse = refuse;
    const std::uint32_t owed = band.next_row();
    const int calls = server.calls;
    const std::size_t read_before = server.read.size();
    if (band.pass(t, kHeight, server.reader())) ++told;
    if (server.calls == calls) continue;
    if (refuse) {
      ++refused_passes;
      EXPECT_EQ(band.next_row(), owed) << "a refused read moved the band at " << t / kMs << " ms";
      EXPECT_GE(band.due(), t + RefreshBand::kStepNs) << "a refused read is retried at once";
    } else {
      ASSERT_GT(server.read.size(), read_before);
      EXPECT_EQ(server.read[read_before], owed) << "the owed rows were not read first at " << t / kMs << " ms";
    }
  }
  EXPECT_EQ(told, 3);
  EXPECT_GE(refused_passes, 6);
  // Three cycles' worth of time, less the outages, still read every row at least twice in order.
  ASSERT_GE(server.read.size(), 2 * kHeight);
  for (std::size_t i = 0; i < server.read.size(); ++i) EXPECT_EQ(server.read[i], i % kHeight) << i;
}

TEST(RefreshBand, NothingToReadBeforeTheStepOrOfAnEmptyPicture) {
  RefreshBand band;
  FakeServer server;
  band.restart(0);
  band.pass(RefreshBand::kStepNs - 1, 100, server.reader());
  band.pass(RefreshBand::kStepNs, 0, server.reader());
  EXPECT_EQ(server.calls, 0);
  band.pass(RefreshBand::kStepNs, 100, server.reader());
  EXPECT_EQ(server.read.size(), 12u);  // 100 rows × 100/900 of a cycle, rounded up
}

}  // namespace
}  // namespace qor::capture::x11_band
