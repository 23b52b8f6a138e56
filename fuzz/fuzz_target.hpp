// The frame of the fuzz targets. Each target file registers one function of
// the input bytes with VREL_FUZZ_TARGET; the function feeds the bytes to one
// reader of outside input and states the reader's rules with fuzz::expect, so
// that a wrong answer fails an input as a crash does. A target file is linked
// alone into its libFuzzer program, and all of them into the GoogleTest
// program, which replays the kept inputs (fuzz/corpus, fuzz/crashes).
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

using Target = void (*)(std::string_view input);

struct Registered {
  std::string name;  // also the directory name of its kept inputs
  Target run;
};

// Every target linked into this program, in registration order.
const std::vector<Registered>& targets();
bool add(std::string name, Target run);

// What a broken rule throws while failures are caught (the replay test).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class OnFailure { Abort, Throw };
// Abort (the default, for libFuzzer) or throw Failure.
void set_on_failure(OnFailure mode);

// Where a broken rule is told before the abort: a copy of standard error
// made at start-up, so that it outlasts libFuzzer's -close_fd_mask.
void set_report_fd(int fd);

// Fails the input with `what` unless `ok`.
void expect(bool ok, std::string_view what);

// A scratch directory of this process, made on first use, removed at exit.
const std::filesystem::path& scratch_dir();

// The input cut at every NUL byte (n NULs give n + 1 pieces).
std::vector<std::string> split_at_nul(std::string_view input);


// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF); written apart from the readers under test.
bool valid_utf8(std::string_view bytes);

}  // namespace fuzz

#define VREL_FUZZ_TARGET(name)                                                       \
  static void name##_fuzz_one(std::string_view input);                               \
  [[maybe_unused]] static const bool name##_fuzz_added = ::fuzz::add(#name, name##_fuzz_one); \
  static void name##_fuzz_one(std::string_view input)
