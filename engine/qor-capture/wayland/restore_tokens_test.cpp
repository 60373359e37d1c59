/*
 * Checks the token store against real files and the choice of its default folder against the
 * environment. The fixture gives each test a fresh folder under the system's temporary directory
 * and removes it afterwards. The file tests save through the store, then look at the results both
 * through load and directly on disk, where modes, links and leftovers show. The folder test
 * touches no files and only sets the two variables.
 */
#include "qor-capture/wayland/restore_tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "qor-core/scoped_env_test.hpp"

namespace qor::capture::restore_tokens {
namespace {

namespace fs = std::filesystem;
using Kind = core::PortalTarget::Kind;

class TokenFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running at the same time apart. A folder
    // left by an earlier process with the same id is cleared before use.
    root_ = fs::temp_directory_path() / ("qor-tokens-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Only the permission bits are kept; st_mode also carries the file type, which would spoil a
  // comparison with 0600.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(TokenFolder, MissingFoldersAreMadeForTheOwnerAlone) {
  // Whatever the umask lets through, a token that opens the screen without asking stays private.
  const mode_t old_mask = ::umask(0);
  // Neither level exists yet. With the umask at 0 the new folders start out open to everybody, so
  // the 0700 below can only come from the explicit permissions call in save.
  const TokenStore store(root_ / "state" / "Quorin");
  const auto saved = store.save(Kind::Monitor, "token-1");
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(store.load(Kind::Monitor), "token-1");
  EXPECT_EQ(mode_of(store.file_of(Kind::Monitor)), 0600u);
  EXPECT_EQ(mode_of(root_ / "state" / "Quorin"), 0700u);
}

TEST_F(TokenFolder, EachStartReplacesTheTokenAsOneStep) {
  const TokenStore store(root_);
  ASSERT_TRUE(store.save(Kind::Window, "first"));
  // A second name for the first file: replacing in place would change what it shows.
  const fs::path earlier = root_ / "earlier";
  fs::create_hard_link(store.file_of(Kind::Window), earlier);
  ASSERT_TRUE(store.save(Kind::Window, "second"));
  EXPECT_EQ(store.load(Kind::Window), "second");
  EXPECT_EQ(read(earlier), "first");
  // Monitor and window choices are kept apart.
  EXPECT_EQ(store.load(Kind::Monitor), "");
  ASSERT_TRUE(store.save(Kind::Monitor, "screen"));
  EXPECT_EQ(store.load(Kind::Window), "second");
  // A start that gave no token leaves none to be spent again.
  ASSERT_TRUE(store.save(Kind::Window, ""));
  EXPECT_FALSE(fs::exists(store.file_of(Kind::Window)));
  EXPECT_EQ(store.load(Kind::Window), "");
  // Nothing but the tokens and the test's own link is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_)) ++entries;
  // The two are the monitor token and the link named earlier. The window token was removed, and a
  // temporary file left by any of the saves would raise the count.
  EXPECT_EQ(entries, 2u);
}

TEST_F(TokenFolder, AFolderThatCannotBeMadeIsAnError) {
  // A regular file in the place of the parent folder makes create_directories fail even for root,
  // which a folder without write permission would not.
  std::ofstream(root_ / "file") << "x";
  const TokenStore store(root_ / "file" / "Quorin");
  EXPECT_FALSE(store.save(Kind::Monitor, "t"));
  EXPECT_EQ(store.load(Kind::Monitor), "");
}

TEST(TokenStoreFolder, FollowsTheStateFolderOfTheSession) {
  struct Case {
    const char* state_home;  // null: unset
    const char* home;
    std::optional<fs::path> expected;
  };
  // An unset, an empty and a relative XDG_STATE_HOME all fall back to HOME, and with neither
  // variable set there is no folder at all.
  const Case cases[] = {
      {"/run/state", "/home/u", fs::path("/run/state/Quorin")},
      {nullptr, "/home/u", fs::path("/home/u/.local/state/Quorin")},
      {"", "/home/u", fs::path("/home/u/.local/state/Quorin")},
      {"relative/state", "/home/u", fs::path("/home/u/.local/state/Quorin")},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const core::testing::ScopedEnv state("XDG_STATE_HOME", c.state_home);
    const core::testing::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(TokenStore::default_folder(), c.expected) << (c.state_home ? c.state_home : "(unset)");
  }
}

}  // namespace
}  // namespace qor::capture::restore_tokens
