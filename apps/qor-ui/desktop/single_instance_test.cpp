#include "qor-ui/desktop/single_instance.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qor::ui::single_instance {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLockPath, OneFilePerDisplayWhateverTheScreen) {
  struct Case {
    const char* display;
    const char* file;
  };
  const Case cases[] = {
      {":0", "instance-:0.lock"},
      {":0.1", "instance-:0.lock"},
      {"host.example:10.0", "instance-host.example:10.lock"},
      {"/tmp/launch-x/org.x:0", "instance-_tmp_launch-x_org.x:0.lock"},
  };
  for (const Case& c : cases) EXPECT_EQ(lock_path("/d", c.display), fs::path("/d") / c.file) << c.display;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qor-instance-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(InstanceLockTest, OneHolderPerDisplayUntilItGoes) {
  auto first = InstanceLock::acquire(dir_, ":7");
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::acquire(dir_, ":7.0"));  // the same display
  EXPECT_TRUE(InstanceLock::acquire(dir_, ":8"));     // another one

  EXPECT_FALSE(read_holder(dir_, ":7"));  // not published yet
  first->publish_window(0x2a00007);
  const auto holder = read_holder(dir_, ":7");
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->window, 0x2a00007u);

  // Once the holder is gone (ended or crashed), the next start holds the lock, and what the old holder
  // wrote no longer counts.
  first.reset();
  auto next = InstanceLock::acquire(dir_, ":7");
  ASSERT_TRUE(next);
  EXPECT_FALSE(read_holder(dir_, ":7"));
}

TEST_F(InstanceLockTest, WithoutADataFolderTheProgramStillRuns) {
  EXPECT_TRUE(InstanceLock::acquire(dir_ / "missing" / "folder", ":7"));
  EXPECT_TRUE(InstanceLock::acquire(dir_ / "missing" / "folder", ":7"));
}

}  // namespace
}  // namespace qor::ui::single_instance
