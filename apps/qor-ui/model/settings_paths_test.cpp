/*
 * Checks which folder wins as HOME, XDG_CONFIG_HOME and user-dirs.dirs change. The fixture
 * supplies a private home, and inner blocks override one variable at a time; the checks after a
 * block count on the outer value being back.
 */
#include "qor-ui/model/settings_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string_view>

#include "qor-mux/test_support.hpp"
#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::settings::paths {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A home folder of its own, no configuration folder override.
class SettingsPaths : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home); }

  mux::testing::TempDir dir;
  // Members are set up in declaration order, so dir has to come before home, and home before the
  // variable that holds its path.
  fs::path home = dir / "home";
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv env_config{"XDG_CONFIG_HOME", std::nullopt};
};

TEST_F(SettingsPaths, FoldersFollowTheEnvironment) {
  EXPECT_EQ(data_dir(), home / ".config" / "Quorin");
  EXPECT_EQ(default_output_dir(), home / "Videos" / "Quorin");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(data_dir(), fs::path("/srv/conf/Quorin"));
  }
  {
    // A relative configuration folder is not used.
    ScopedEnv config("XDG_CONFIG_HOME", "relative/conf");
    EXPECT_EQ(data_dir(), home / ".config" / "Quorin");
  }
  fs::create_directories(home / ".config");
  // The comment and the desktop line have to be skipped, and $HOME replaced by the fixture's home.
  write_text(home / ".config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(default_output_dir(), home / "Filme" / "Quorin");
  write_text(home / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"/data/videos\"\n");
  EXPECT_EQ(default_output_dir(), fs::path("/data/videos/Quorin"));
  {
    ScopedEnv no_home("HOME", std::nullopt);
    // Without either variable user-dirs.dirs cannot be located, which leaves the relative last
    // resort.
    EXPECT_EQ(default_output_dir(), fs::path("Quorin"));
    // Without a home the program's own folder holds the data.
    EXPECT_TRUE(data_dir().is_absolute());
  }
}

}  // namespace
}  // namespace qor::ui::settings::paths
