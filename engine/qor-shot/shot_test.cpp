/*
 * Checks the file side of screenshots: how names are built from a time, how a taken name is
 * avoided, and what save writes, returns and logs. Tests that touch the disk run in a temporary
 * folder of their own. Those that read the real clock through default_file_name try again when the
 * second changes between two calls, since the names are then no longer comparable.
 */
#include "qor-shot/shot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qor-core/log.hpp"

namespace qor::shot {
namespace {

namespace fs = std::filesystem;

class ShotFolder : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qor-shot-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of the string
    // and not a constant.
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the file exists when the next
  // name is chosen.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

// Undoes the offsets that timestamped_stem adds back: 2025 is stored as 125 and January as 0.
std::tm local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FileName, StampIsZeroPaddedLocalDateAndTime) {
  struct Case {
    std::tm at;
    ShotFormat format;
    const char* expected;
  };
  // The year 812 shows the padding to four digits: it is printed as 0812.
  const Case cases[] = {
      {local_time(2025, 1, 2, 3, 4, 5), ShotFormat::Jpeg, "Quorin_20250102_030405.jpg"},
      {local_time(2025, 3, 14, 9, 30, 5), ShotFormat::Png, "Quorin_20250314_093005.png"},
      {local_time(2024, 12, 31, 23, 59, 59), ShotFormat::Png, "Quorin_20241231_235959.png"},
      {local_time(812, 7, 1, 0, 0, 0), ShotFormat::Png, "Quorin_08120701_000000.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_at("Quorin", c.format, c.at), c.expected);
}

TEST_F(ShotFolder, DefaultNameNeverNamesAnExistingFile) {
  // Retried when the clock ticks into the next second between the calls, each time in an empty folder:
  // the files of the attempt before may hold the new second's name.
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    const std::string first = default_file_name("Quorin", ShotFormat::Jpeg, dir_);
    ASSERT_THAT(first, testing::MatchesRegex("Quorin_[0-9]{8}_[0-9]{6}\\.jpg"));
    // Cuts off the four characters of ".jpg".
    const std::string stem = first.substr(0, first.size() - 4);
    touch(first);
    const std::string second = default_file_name("Quorin", ShotFormat::Jpeg, dir_);
    touch(second);
    const std::string third = default_file_name("Quorin", ShotFormat::Jpeg, dir_);
    // rfind with position 0 tests for a prefix. Another stem means that the second changed, so
    // this attempt proves nothing.
    if (second.rfind(stem, 0) != 0 || third.rfind(stem, 0) != 0) continue;
    EXPECT_EQ(second, stem + "_2.jpg");
    EXPECT_EQ(third, stem + "_3.jpg");
    return;
  }
  FAIL() << "the clock kept moving between calls";
}

TEST_F(ShotFolder, DefaultNameAvoidsADanglingLink) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string first = default_file_name("Quorin", ShotFormat::Png, dir_);
    // The link's target is never created, so a check that follows links would call the name free.
    fs::create_symlink(dir_ / "elsewhere.png", dir_ / first);
    const std::string second = default_file_name("Quorin", ShotFormat::Png, dir_);
    // The folder needs no emptying before another try: only the link of a past second remains, as
    // no file is created for the second name.
    if (second.rfind(first.substr(0, first.size() - 4), 0) != 0) continue;
    EXPECT_EQ(second, first.substr(0, first.size() - 4) + "_2.png");
    return;
  }
  FAIL() << "the clock kept moving between calls";
}

TEST_F(ShotFolder, SaveWritesTheFileAndLogsItsSize) {
  log::install_memory(*log::Filter::parse("info"));
  core::Image image{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 200)};
  for (auto [format, name, ext] : {std::tuple{ShotFormat::Png, "a.png", "png"}, {ShotFormat::Jpeg, "b.jpg", "jpg"}}) {
    const fs::path path = dir_ / name;
    auto bytes = save(image, path, format, 90);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(*bytes, fs::file_size(path));
    EXPECT_GT(*bytes, 0u);
    // Taking the lines also empties the store, so each round must find exactly one.
    const auto lines = log::take_memory_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::HasSubstr(fmt::format("INFO qor_shot: 截圖完成 path={} size=3x2 bytes={} format={}",
                                                         path.string(), *bytes, ext)));
  }
}

TEST_F(ShotFolder, FailedSaveReturnsTheEncoderErrorAndLogsNothing) {
  log::install_memory(*log::Filter::parse("info"));
  // One byte short of the 16 that 2x2 pixels need, which makes the encoder refuse the image.
  core::Image image{2, 2, std::vector<std::uint8_t>(15, 0)};
  auto bytes = save(image, dir_ / "a.png", ShotFormat::Png, 0);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().to_string(), "像素資料不足：2x2 需要 16 位元組，只有 15");
  EXPECT_TRUE(log::take_memory_lines().empty());
  // A refused image must leave nothing behind, not even a partial file.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace qor::shot
