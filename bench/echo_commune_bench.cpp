// Excerpting a large transcript: time, and peak memory, which should stay
// near the cap rather than near the transcript's size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vrel/echo_commune.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSince = 1713600000;
constexpr std::size_t kTranscriptBytes = 100u * 1024 * 1024;
constexpr std::size_t kCap = 64 * 1024;

// A transcript of about kTranscriptBytes: user and assistant text, thinking,
// tool calls and results, system notes, all after kSince.
void write_transcript(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::size_t written = 0;
  std::string filler(180, 'w');
  for (std::size_t i = 0; written < kTranscriptBytes; ++i) {
    std::int64_t ts = kSince + 1 + static_cast<std::int64_t>(i / 10);
    std::string stamp = fmt::format("2024-04-20T{:02}:{:02}:{:02}+00:00", 8 + (ts - kSince) / 3600 % 16,
                                    (ts - kSince) / 60 % 60, (ts - kSince) % 60);
    std::string line;
    switch (i % 5) {
      case 0:
        line = fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":"prompt {} {}"}}}})",
                           stamp, i, filler);
        break;
      case 1:
        line = fmt::format(
            R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"thinking","thinking":"t {}"}},{{"type":"text","text":"reply {} {}"}}]}}}})",
            stamp, i, i, filler);
        break;
      case 2:
        line = fmt::format(
            R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"tool_use","name":"Bash","input":{{"command":"ls {}"}}}}]}}}})",
            stamp, i);
        break;
      case 3:
        line = fmt::format(
            R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}}}})",
            stamp, i, filler);
        break;
      default:
        line = fmt::format(R"({{"type":"system","timestamp":"{}","message":{{}}}})", stamp);
        break;
    }
    line.push_back('\n');
    written += line.size();
    chunk += line;
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk;
}

// A "VmHWM:" or "VmRSS:" figure of /proc/self/status, in KiB.
long status_kib(std::string_view wanted) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

// Resets the peak resident set to the current one (Linux 4.0 and later).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ExtractExcerpt100MB(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / fmt::format("vrel-bench-{}", ::getpid());
  fs::create_directories(dir);
  fs::path src = dir / "transcript.jsonl";
  fs::path dst = dir / "excerpt.jsonl";
  write_transcript(src);
  auto source_bytes = fs::file_size(src);

  reset_peak_rss();
  long rss_before = status_kib("VmRSS:");
  vrel::echo_commune::ExcerptStats stats;
  for (auto _ : state) {
    auto result = vrel::echo_commune::extract_excerpt(src, dst, kSince, kCap);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    stats = *result;
    benchmark::DoNotOptimize(stats);
  }
  long peak = status_kib("VmHWM:");

  state.counters["source_MiB"] = static_cast<double>(source_bytes) / (1024.0 * 1024.0);
  state.counters["excerpt_bytes"] = static_cast<double>(stats.bytes);
  state.counters["excerpt_lines"] = static_cast<double>(stats.lines);
  state.counters["rss_before_KiB"] = static_cast<double>(rss_before);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["peak_growth_KiB"] = static_cast<double>(peak - rss_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source_bytes));

  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_ExtractExcerpt100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

