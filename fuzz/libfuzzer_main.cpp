// The libFuzzer entry of a program that links exactly one target file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/sqlite.hpp"
#include "fuzz_target.hpp"
#include "platform/env.hpp"

// Runs once before any input: it sets up the platform and SQLite process state, then checks that
// exactly one target registered, because every input is handed to the front of the list.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::env::init_process();
  common::sqlite::init_process();
  // Failure reports go to a copy of stderr; if dup fails, no report descriptor is set.
  if (const int copy = ::dup(2); copy >= 0) {
    fuzz::set_report_fd(copy);
  }
  if (fuzz::targets().size() != 1) {
    std::fprintf(stderr, "a fuzz program links exactly one target, this one has %zu\n",
                 fuzz::targets().size());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input is passed to that target as a string view over the raw bytes, and the return value
  // is always 0.
  fuzz::targets().front().run({reinterpret_cast<const char*>(data), size});
  return 0;
}
