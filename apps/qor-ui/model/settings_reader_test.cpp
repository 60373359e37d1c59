/*
 * Exercises typed reading through the public Settings::from_json. One test turns the written
 * object into a bare array to check that fields can be given by position, and the other checks a
 * fragment of the message and the line for a range of errors.
 */
#include "qor-ui/model/settings.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor-ui/testing/test_env.hpp"

namespace qor::ui::settings {
namespace {

using testing::ScopedEnv;

TEST(SettingsReader, SequenceFormHoldsAtMostEveryField) {
  ScopedEnv home("HOME", "/home/tester"), config("XDG_CONFIG_HOME", std::nullopt), lc("LC_ALL", "C");
  const Settings defaults = Settings::defaults();
  // The ordered JSON type keeps members as written; the plain one sorts by key, and the positions
  // would no longer match the fields.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  const auto object = nlohmann::ordered_json::parse(*defaults.to_json());
  for (const auto& member : object) values.push_back(member);
  // The restore tokens close the field order and are never written: an older file gives them.
  ASSERT_EQ(values.size(), kFieldCount - 2);
  values.push_back(nullptr);
  values.push_back(nullptr);
  auto all = Settings::from_json(values.dump());
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(*all, defaults);
  // One item more than there are fields, so the value's own type does not matter.
  values.push_back(true);
  EXPECT_FALSE(Settings::from_json(values.dump()).has_value());
}

TEST(SettingsReader, ErrorsTellWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view message;
    std::size_t line;
  };
  const Case cases[] = {
      {"{\n  \"qp\": 300\n}", "u8", 2},
      {"{\n\n  \"fps\": 1,\n  \"fps\": 2}", "duplicate field `fps`", 4},
      {"{\"lang\": \"Klingon\"}", "unknown variant `Klingon`, expected one of `ZhHant`, `En`", 1},
      {"{\"region\": [1, 2, 3]}", "struct RegionRect with 4 elements", 1},
      {"{\"source\": {\"Window\": [\"t\"]}}", "struct variant SourceChoice::Window with 2 elements", 1},
      {"{\"hotkeys\": {\"a\": {\"ctrl\": true}}}", "missing field `alt`", 1},
      {"{\"highlight_color\": [1]}", "an array of length 3", 1},
      {"\"x\"", "struct Settings", 1},
      {"{\n\n\n  \"qp\" 1}", "syntax error", 4},
  };
  for (const auto& c : cases) {
    const auto r = Settings::from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().to_string();
    EXPECT_EQ(r.error().line, c.line) << r.error().to_string();
  }
}

}  // namespace
}  // namespace qor::ui::settings
