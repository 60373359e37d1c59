#include "qor-capture/x11/shm.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qor::capture::shm {
namespace {

// Segments of the system that this process made, named or only still mapped.
int segments_made_by(pid_t pid) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == pid) ++count;
  }
  return count;
}

TEST(ShmSegment, TheMemoryOutlivesItsNameAndNothingOutlivesTheSegment) {
  ASSERT_EQ(segments_made_by(getpid()), 0);
  for (const bool named_until_dropped : {true, false}) {
    {
      auto segment = Segment::create(1 << 20);
      ASSERT_TRUE(segment.has_value()) << segment.error().to_string();
      ASSERT_EQ((*segment)->size(), std::size_t{1} << 20);
      if (!named_until_dropped) (*segment)->remove_name();
      std::memset((*segment)->data(), 0x5A, (*segment)->size());
      EXPECT_EQ((*segment)->data()[(1 << 20) - 1], 0x5A);
      EXPECT_EQ(segments_made_by(getpid()), 1);
    }
    EXPECT_EQ(segments_made_by(getpid()), 0) << "named until dropped: " << named_until_dropped;
  }
}

// In a child process: with the address space nearly full, a segment is made but cannot be mapped. The
// exit code says whether it was left behind.
[[noreturn]] void create_with_no_room_to_map() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{16} << 20);
  const rlimit cap{limit, limit};
  if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(2);
  auto segment = Segment::create(std::size_t{256} << 20);
  if (segment.has_value()) std::_Exit(3);
  std::_Exit(segments_made_by(getpid()) == 0 ? 0 : 1);
}

TEST(ShmSegmentDeathTest, OneThatCannotBeMappedIsNotLeftBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_with_no_room_to_map(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor::capture::shm
