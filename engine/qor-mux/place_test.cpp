#include "qor-mux/place.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>

#include "qor-core/as_nobody_test.hpp"
#include "qor-core/scoped_env_test.hpp"
#include "qor-mux/test_support.hpp"

namespace qor::mux::place {
namespace {

namespace fs = std::filesystem;
using core::testing::ScopedEnv;
using core::testing::as_nobody;
using core::testing::kNobody;

// A private folder of holds for this test alone, as a session's runtime folder is.
class PlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
  }
  testing::TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").c_str()};
};

// A file is held by one holder of this user at a time, of this process or another; the same folder
// reached another way is the same place, and the same file under a second name the same file; and the
// file is free again once its holder has ended, however it ended.
TEST_F(PlaceTest, AFileIsHeldByOneHolderOfThisUserAtATime) {
  const fs::path folder = dir / "shared";
  fs::create_directory(folder);
  const fs::path link = dir / "shared-link";
  fs::create_directory_symlink(folder, link);
  std::ofstream(folder / "existing.mp4") << "x";
  fs::create_hard_link(folder / "existing.mp4", folder / "second-name.mp4");
  for (const char* name : {"new.mp4", "existing.mp4"}) {
    SCOPED_TRACE(name);
    {
      Hold first;
      ASSERT_TRUE(first.add(folder / name));
      Hold second;
      for (const auto& same : {folder / name, link / name, folder / "." / name}) {
        const auto taken = second.add(same);
        ASSERT_FALSE(taken) << same;
        EXPECT_TRUE(Hold::in_use(taken.error())) << taken.error().to_string();
      }
      EXPECT_EQ(!second.add(folder / "second-name.mp4"), std::string(name) == "existing.mp4");
      EXPECT_TRUE(second.add(folder / "other.mp4"));
    }
    Hold again;
    EXPECT_TRUE(again.add(folder / name));
  }
  // A holder that dies holds nothing: the system lets go of what it held.
  const pid_t child = ::fork();
  if (child == 0) {
    Hold held;
    if (!held.add(folder / "new.mp4")) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  Hold after;
  EXPECT_TRUE(after.add(folder / "new.mp4"));
}

// A hold keeps only what it names: a folder and a file made after the held ones were deleted are free,
// though the file system may give them the numbers the deleted ones had (ext4 does, at once), as a
// replace's old file is deleted while its recording still holds it.
TEST_F(PlaceTest, WhatIsMadeAfterTheHeldFilesWereDeletedIsFree) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const fs::path folder = dir / fmt::format("held-{}", round);
    fs::create_directory(folder);
    std::ofstream(folder / "rec.mp4") << "x";
    Hold held;
    ASSERT_TRUE(held.add(folder / "rec.mp4"));
    fs::remove_all(folder);
    const fs::path again = dir / fmt::format("made-{}", round);
    fs::create_directory(again);
    std::ofstream(again / "rec.mp4") << "y";
    Hold next;
    const auto taken = next.add(again / "rec.mp4");
    EXPECT_TRUE(taken) << taken.error().to_string();
  }
}

// Another user can neither take this user's place nor block it: not by holding the same files in
// their own holds, not by a flock on the file itself, not by a folder of holds made in this user's
// name ahead of time. Each side holds its own.
TEST_F(PlaceTest, AnotherUserNeitherTakesNorBlocksTheHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  const fs::path folder = dir / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path file = folder / "meeting.mp4";
  std::ofstream(file) << "x";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A squatter of the same name and file: it holds whatever it can reach, then waits to be ended.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  if (squatter == 0) {
    ::close(ready[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", "/nonexistent", 1);
    Hold theirs;
    const bool held = static_cast<bool>(theirs.add(file));
    const int fd = ::open(file.c_str(), O_RDONLY);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Nor can it reach this user's holds to take them.
    const bool reached = ::open((dir / "run" / "quorin-holds").c_str(), O_RDONLY | O_DIRECTORY) >= 0;
    const char answer = held && locked && !reached ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(answer, 'y');
  Hold mine;
  EXPECT_TRUE(mine.add(file));
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);

  // Holds made in this user's name by someone else are never used: the next place of this user's own is.
  const fs::path cache = dir / "cache";
  fs::create_directory(cache);
  ScopedEnv cache_env{"XDG_CACHE_HOME", cache.c_str()};
  fs::remove_all(dir / "run" / "quorin-holds");
  fs::create_directory(dir / "run" / "quorin-holds");
  ASSERT_EQ(::chown((dir / "run" / "quorin-holds").c_str(), kNobody, kNobody), 0);
  const auto holds = holds_folder();
  ASSERT_TRUE(holds) << holds.error().to_string();
  EXPECT_EQ(*holds, cache / "quorin-holds");
}

// What earlier recordings left in a folder comes from its listing: journals that are regular files,
// and the new files of replaces cut short that have no journal; nothing else.
TEST_F(PlaceTest, WhatWasLeftIsFoundFromTheListing) {
  const fs::path d = dir / "out";
  fs::create_directory(d);
  for (const char* name : {"a.mp4", "a.mp4.quorin-journal", "b.mp4", "b.quorin-new.mp4", "c.mp4", "c.quorin-new.mp4",
                           "c.quorin-new.mp4.quorin-journal", "d.quorin-new.mp4", "e.mp4.quorin-journal.bak",
                           ".quorin-journal"})
    std::ofstream(d / name) << "x";
  ASSERT_EQ(::mkfifo((d / "f.mp4.quorin-journal").c_str(), 0644), 0);
  fs::create_directory(d / "g.mp4.quorin-journal");
  const Left left = find_left(d);
  EXPECT_EQ(left.journals, (std::vector<fs::path>{d / "a.mp4.quorin-journal", d / "c.quorin-new.mp4.quorin-journal"}));
  EXPECT_EQ(left.replacements, (std::vector<std::pair<fs::path, fs::path>>{{d / "b.quorin-new.mp4", d / "b.mp4"}}));
  EXPECT_TRUE(find_left(dir / "missing").empty());
}

}  // namespace
}  // namespace qor::mux::place
