// Path components as the records compare them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/paths.hpp"

namespace paths_test {

namespace {

using common::paths::components;
using common::paths::final_name;
using common::paths::same_components;
using Parts = std::vector<std::string>;

// components drops empty parts and any "." after the first part, but keeps a leading "." and every
// ".."; a leading slash becomes the "/" component, and a backslash is an ordinary character.
TEST(Paths, Components) {
  const std::vector<std::pair<const char*, Parts>> cases = {
      {"", {}},
      {"/", {"/"}},
      {"//", {"/"}},
      {"/a//b/./c/", {"/", "a", "b", "c"}},
      {"a/b/..", {"a", "b", ".."}},
      {"./a", {".", "a"}},
      {".", {"."}},
      {"a/.", {"a"}},
      {"a\\b/c", {"a\\b", "c"}},
  };
  for (const auto& [path, parts] : cases) {
    EXPECT_EQ(components(path), parts) << path;
  }
}

// Equality is over components, with no resolution of "..", case-sensitive, and an absolute path
// never equals a relative one.
TEST(Paths, SameComponents) {
  EXPECT_TRUE(same_components("/x/y", "/x//./y/"));
  EXPECT_FALSE(same_components("/x/y", "/x/Y"));
  EXPECT_FALSE(same_components("/x/y", "x/y"));
  EXPECT_FALSE(same_components("/x/y/..", "/x"));
  EXPECT_FALSE(same_components("a\\b", "a/b"));
}

// final_name is the last component unless that is "..", the root, or nothing; a trailing "." is
// skipped first, and a bare "." gives nothing.
TEST(Paths, FinalName) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"/x/other-repo/", "other-repo"},
      {"/x/repo/.", "repo"},
      {"repo", "repo"},
      {"/x/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"C:\\work\\repo", "C:\\work\\repo"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(final_name(path), name) << path;
  }
}

}  // namespace

}  // namespace paths_test
