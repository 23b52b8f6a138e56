// The benchmark program: the same start-up as the other programs, then
// Google Benchmark's own main loop.
#include <benchmark/benchmark.h>

#include "common/sqlite.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  platform::env::init_process();
  common::sqlite::init_process();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
