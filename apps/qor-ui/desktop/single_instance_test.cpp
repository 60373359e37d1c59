#include "qor-ui/desktop/single_instance.hpp"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor-capture/x11/x11_test_server.hpp"
#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::single_instance {
namespace {

using capture::testing_x11::PrivateXServer;
using testing::ScopedEnv;

// Takes the lock, waiting for a holder that just went to be seen gone by the server.
std::optional<InstanceLock> acquire_soon() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto lock = InstanceLock::acquire();
    if (lock || std::chrono::steady_clock::now() >= end) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every way of spelling one server reaches the one lock: the spellings that once let a second copy run
// beside the first. The server listens on its local socket only (no TCP), as the test server does.
TEST(InstanceLock, OneHolderPerServerWhateverDisplaySpellsIt) {
  QOR_REQUIRE_X_TEST_ENV();
  PrivateXServer server;
  ASSERT_TRUE(server.ok());
  const std::string n = server.display().substr(1);
  const std::vector<std::string> spellings = {":" + n, "unix:" + n, ":" + n + ".0", "unix:" + n + ".0"};

  std::optional<InstanceLock> first;
  {
    ScopedEnv display("DISPLAY", spellings[0]);
    first = InstanceLock::acquire();
    ASSERT_TRUE(first);
  }
  for (const auto& spelling : spellings) {
    ScopedEnv display("DISPLAY", spelling);
    EXPECT_FALSE(InstanceLock::acquire()) << spelling;
    EXPECT_FALSE(read_holder()) << spelling << ": not published yet";
  }
  first->publish_window(0x2a00007);
  for (const auto& spelling : spellings) {
    ScopedEnv display("DISPLAY", spelling);
    const auto holder = read_holder();
    ASSERT_TRUE(holder) << spelling;
    EXPECT_EQ(holder->pid, ::getpid());
    EXPECT_EQ(holder->window, 0x2a00007u);
  }

  // Another server is another desktop: it has a lock of its own.
  {
    PrivateXServer other;
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(InstanceLock::acquire());
  }

  // Once the holder is gone (ended or crashed), the next start holds the lock, and what the old holder
  // published no longer counts.
  first.reset();
  ScopedEnv display("DISPLAY", spellings[1]);
  auto next = acquire_soon();
  ASSERT_TRUE(next);
  EXPECT_FALSE(read_holder());
}

TEST(InstanceLock, WithoutAServerToAskTheProgramStillRuns) {
  ScopedEnv display("DISPLAY", ":65000");
  EXPECT_TRUE(InstanceLock::acquire());
  EXPECT_TRUE(InstanceLock::acquire());
  EXPECT_FALSE(read_holder());
}

}  // namespace
}  // namespace qor::ui::single_instance
