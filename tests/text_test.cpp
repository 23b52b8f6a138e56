#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace text_test {

namespace {

// A cut never splits a code point: it steps back to the start of the one
// the limit falls in, whatever its length.
TEST(Text, Utf8PrefixCutsOnlyBetweenCodePoints) {
  struct Case {
    std::string_view text;
    std::size_t max_bytes;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 200, "abc"},
      {"a\u00e9", 2, "a"},                     // two bytes, cut after its first
      {"a\u00e9", 3, "a\u00e9"},
      {"ab\u20ac", 3, "ab"},                    // three bytes, cut after one
      {"ab\u20ac", 4, "ab"},                    // cut after two
      {"ab\u20ac", 5, "ab\u20ac"},
      {"\U0001F600x", 1, ""},                   // four bytes, cut after one, two, three
      {"\U0001F600x", 3, ""},
      {"\U0001F600x", 4, "\U0001F600"},
      {"\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(common::text::quoted(c.text) + " at " + std::to_string(c.max_bytes));
    const std::string_view prefix = common::text::utf8_prefix(c.text, c.max_bytes);
    EXPECT_EQ(prefix, c.prefix);
    EXPECT_EQ(prefix.data(), c.text.data());
    EXPECT_TRUE(common::text::is_valid_utf8(prefix));
  }
}

}  // namespace

}  // namespace text_test
