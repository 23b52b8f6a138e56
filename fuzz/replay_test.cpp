// Replays every kept fuzz input (the seed corpus and each input that once
// broke a reader) through its target, so that a fault found by fuzzing stays
// found. A target's inputs are fuzz/corpus/<target>/* and fuzz/crashes/<target>/*.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz_target.hpp"
#include "platform/files.hpp"

namespace replay_test {

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzDir = fs::path(VREL_SOURCE_ROOT) / "fuzz";

std::string contents(const fs::path& file) {
  auto bytes = platform::files::read(file);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes.value_or(std::string());
}

TEST(FuzzReplay, KeptInputsHoldEveryRule) {
  fuzz::set_on_failure(fuzz::OnFailure::Throw);
  ASSERT_FALSE(fuzz::targets().empty());
  for (const auto& target : fuzz::targets()) {
    std::size_t seeds = 0;
    for (const char* kept : {"corpus", "crashes"}) {
      const fs::path dir = kFuzzDir / kept / target.name;
      if (!fs::is_directory(dir)) {
        continue;
      }
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename().string().starts_with('.')) {
          continue;
        }
        seeds += std::string_view(kept) == "corpus";
        try {
          target.run(contents(entry.path()));
        } catch (const fuzz::Failure& failure) {
          ADD_FAILURE() << target.name << ": " << entry.path() << ": " << failure.what();
        }
      }
    }
    EXPECT_GT(seeds, 0u) << target.name << " has no seed corpus";
  }
  fuzz::set_on_failure(fuzz::OnFailure::Abort);
}

}  // namespace

}  // namespace replay_test
