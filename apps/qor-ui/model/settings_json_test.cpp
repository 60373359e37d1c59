#include "qor-ui/model/settings_json.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string_view>

namespace qor::ui::settings::json {
namespace {

// Error positions come from where a value ends: a number is only known to end once the lexer has
// read the byte after it, and that byte must not count.
TEST(SettingsJson, EveryValueKnowsWhereItEnds) {
  const std::string_view text = "{\n  \"n\": 20,\n  \"f\": -1.5e3,\n  \"s\": \"x\",\n  \"a\": [true, 7],\n  \"o\": {}\n}";
  const auto root = parse(text);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  const std::string_view spellings[] = {"20", "-1.5e3", "\"x\"", "[true, 7]", "{}"};
  ASSERT_EQ(root->members.size(), std::size(spellings));
  for (std::size_t i = 0; i < std::size(spellings); ++i)
    EXPECT_EQ(root->members[i].second.offset, text.find(spellings[i]) + spellings[i].size()) << spellings[i];
  EXPECT_EQ(root->members[3].second.items[1].offset, text.find("7]") + 1);
  EXPECT_EQ(root->offset, text.size());
}

}  // namespace
}  // namespace qor::ui::settings::json
