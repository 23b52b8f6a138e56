// Excerpting a large transcript beside a plain line reader that parses every
// line with nlohmann::json, in the same run: the time of each, their ratio,
// and the peak memory of the excerpt, which should stay near the cap and the
// longest line rather than near the transcript's size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/files.hpp"
#include "vrel/echo_commune.hpp"

namespace echo_commune_bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSince = 1713600000;
constexpr std::size_t kTranscriptBytes = 200u * 1024 * 1024;
constexpr std::size_t kCap = 64 * 1024;

// Appends `line` and a line break to `out`, writing `chunk` out in blocks.
void emit(std::ofstream& out, std::string& chunk, std::string_view line) {
  chunk.append(line).push_back('\n');
  if (chunk.size() > (1 << 20)) {
    out << chunk;
    chunk.clear();
  }
}

// A transcript of about kTranscriptBytes: user and assistant text, thinking,
// tool calls and results, system notes, all after kSince. Returns the length
// of the longest line.
std::size_t write_transcript(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::size_t written = 0;
  std::size_t longest = 0;
  std::string filler(180, 'w');
  for (std::size_t i = 0; written < kTranscriptBytes; ++i) {
    std::int64_t ts = kSince + 1 + static_cast<std::int64_t>(i / 10);
    std::string stamp =
        fmt::format("2024-04-20T{:02}:{:02}:{:02}+00:00", 8 + (ts - kSince) / 3600 % 16,
                    (ts - kSince) / 60 % 60, (ts - kSince) % 60);
    std::string line;
    switch (i % 5) {
      case 0:
        line = fmt::format(
            R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":"prompt {} {}"}}}})",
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
    written += line.size() + 1;
    longest = std::max(longest, line.size());
    emit(out, chunk, line);
  }
  out << chunk;
  return longest;
}

// A short transcript around one line of `depth` nested arrays (2 × depth
// bytes), the kind of hostile line that must cost no more than its own size.
void write_deep_transcript(const fs::path& path, std::size_t depth) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::string good =
      R"({"type":"user","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":"hi"}})";
  emit(out, chunk, good);
  std::string deep(depth, '[');
  deep.append(depth, ']');
  emit(out, chunk, deep);
  emit(out, chunk, good);
  out << chunk;
}

// The raw baseline: every line read with std::getline and parsed with
// nlohmann::json, counting the objects.
std::size_t plain_line_reader(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::size_t objects = 0;
  while (std::getline(in, line)) {
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    objects += value.is_object() ? 1 : 0;
  }
  return objects;
}

// The lines alone, with no parse: the floor of any line-by-line reader.
std::size_t getline_only(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
  }
  return lines;
}

// A "VmHWM:" or "VmRSS:" figure of /proc/self/status, in KiB.
long status_kib(std::string_view wanted) {
  std::istringstream status(platform::files::read("/proc/self/status").value_or(std::string()));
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

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// Runs the baseline and the excerpt by turns, once each per iteration, and
// reports their medians, the ratio (baseline time / excerpt time: above 1
// the excerpt is faster) and the excerpt's peak growth of the resident set.
template <typename Baseline>
void compare(benchmark::State& state, const fs::path& src, const fs::path& dst, Baseline baseline,
             std::size_t longest_line) {
  auto source_bytes = static_cast<double>(fs::file_size(src));
  std::vector<double> raw_s;
  std::vector<double> vrel_s;
  long peak_growth = 0;
  vrel::echo_commune::ExcerptStats stats;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(baseline(src));
    auto t1 = Clock::now();
    reset_peak_rss();
    long rss_before = status_kib("VmRSS:");
    auto result = vrel::echo_commune::extract_excerpt(src, dst, kSince, kCap);
    auto t2 = Clock::now();
    peak_growth = std::max(peak_growth, status_kib("VmHWM:") - rss_before);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    stats = *result;
    benchmark::DoNotOptimize(stats);
    raw_s.push_back(seconds_of(t1 - t0));
    vrel_s.push_back(seconds_of(t2 - t1));
    state.SetIterationTime(seconds_of(t2 - t1));
  }
  const double mib = source_bytes / (1024.0 * 1024.0);
  state.counters["source_MiB"] = mib;
  state.counters["excerpt_lines"] = static_cast<double>(stats.lines);
  state.counters["raw_MiB_per_s"] = mib / median(raw_s);
  state.counters["vrel_MiB_per_s"] = mib / median(vrel_s);
  state.counters["ratio"] = median(raw_s) / median(vrel_s);
  state.counters["peak_growth_KiB"] = static_cast<double>(peak_growth);
  state.counters["bound_KiB"] = static_cast<double>(kCap + 2 * longest_line) / 1024.0;
}

void BM_ExtractExcerpt200MB(benchmark::State& state) {
  bench::TempDir dir;
  fs::path src = dir.path / "transcript.jsonl";
  std::size_t longest = write_transcript(src);
  compare(state, src, dir.path / "excerpt.jsonl", plain_line_reader, longest);
}

// One line of 20 MB of nested arrays between two good lines, beside reading
// the lines alone.
void BM_ExtractExcerptDeepLine(benchmark::State& state) {
  constexpr std::size_t kDepth = 10u * 1024 * 1024;
  bench::TempDir dir;
  fs::path src = dir.path / "deep.jsonl";
  write_deep_transcript(src, kDepth);
  compare(state, src, dir.path / "excerpt.jsonl", getline_only, 2 * kDepth);
}

BENCHMARK(BM_ExtractExcerpt200MB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ExtractExcerptDeepLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

}  // namespace echo_commune_bench
