/*
 * Exercises keep_line, extract_excerpt and the outcome helpers against hand-built transcript
 * lines. The builders below stamp each JSON line with an RFC 3339 UTC time made from epoch
 * seconds, so a check picks the record type, the content shape and how far past NOW the line
 * falls. The extraction checks work in a scratch directory. The last group builds ExcerptSource
 * values directly and needs no files.
 */
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "selfcheck/check.hpp"
#include "vrel/echo_commune.hpp"

namespace echo_commune_checks {

namespace {

using namespace vrel::echo_commune;
namespace fs = std::filesystem;
constexpr const char* kGroup = "vrel::echo_commune::tests";

// 2024-04-20T08:00:00+00:00
constexpr std::int64_t NOW = 1713600000;

// fmt::gmtime breaks the epoch into UTC fields, so the text does not depend on the local zone and
// matches the fixed "+00:00".
std::string rfc3339_at(std::int64_t epoch) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", fmt::gmtime(static_cast<std::time_t>(epoch)));
}

// The text goes into the JSON unescaped, so callers pass only text without quotes or backslashes;
// doubled braces are fmt's escape for literal ones.
std::string assistant_text_line(std::int64_t ts, std::string_view text) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"text","text":"{}"}}]}}}})",
      rfc3339_at(ts), text);
}

std::string user_text_line(std::int64_t ts, std::string_view text) {
  return fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":"{}"}}}})",
                     rfc3339_at(ts), text);
}

// An assistant turn whose only content block is a tool_use, with no text or thinking block.
std::string assistant_tool_use_line(std::int64_t ts) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"tool_use","name":"Bash","input":{{}}}}]}}}})",
      rfc3339_at(ts));
}

// A user turn whose content is an array holding a tool_result rather than a plain string, a shape
// user_text_line never produces.
std::string user_tool_result_line(std::int64_t ts) {
  return fmt::format(
      R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"x","content":"y"}}]}}}})",
      rfc3339_at(ts));
}

SELFCHECK(kGroup, keep_line_system_dropped) {
  auto line = fmt::format(R"({{"type":"system","timestamp":"{}","message":{{}}}})", rfc3339_at(1713600010));
  SC_ASSERT_MSG(!keep_line(line, NOW), "assertion failed: !keep_line(&line, NOW)");
}

SELFCHECK(kGroup, keep_line_user_text_kept) {
  auto line = user_text_line(1713600010, "hello world");
  SC_ASSERT_MSG(keep_line(line, NOW), "assertion failed: keep_line(&line, NOW)");
}

SELFCHECK(kGroup, keep_line_assistant_text_kept) {
  auto line = assistant_text_line(1713600010, "reply");
  SC_ASSERT_MSG(keep_line(line, NOW), "assertion failed: keep_line(&line, NOW)");
}

// Input that is not JSON, the empty line included, is rejected rather than reported.
SELFCHECK(kGroup, keep_line_malformed_json_dropped) {
  SC_ASSERT(!keep_line("not json", NOW));
  SC_ASSERT(!keep_line("", NOW));
}

SELFCHECK(kGroup, keep_line_user_tool_result_dropped) {
  auto line = user_tool_result_line(1713600010);
  SC_ASSERT_MSG(!keep_line(line, NOW), "tool_result user shell must be dropped");
}

// Otherwise a valid user text line: without a timestamp it cannot be placed after since.
SELFCHECK(kGroup, keep_line_missing_timestamp_dropped) {
  std::string_view line = R"({"type":"user","message":{"role":"user","content":"x"}})";
  SC_ASSERT(!keep_line(line, NOW));
}

SELFCHECK(kGroup, keep_line_assistant_tool_use_dropped) {
  auto line = assistant_tool_use_line(1713600010);
  SC_ASSERT_MSG(!keep_line(line, NOW), "pure tool_use turn must be dropped");
}

// A stamp equal to since falls outside the window and one a second later falls inside, so the
// window is open at its start.
SELFCHECK(kGroup, keep_line_strict_greater_than_filter) {
  SC_ASSERT_MSG(!keep_line(user_text_line(1713600000, "hi"), NOW), "ts == last_epoch must be dropped");
  SC_ASSERT_MSG(keep_line(user_text_line(1713600001, "hi"), NOW), "ts > last_epoch must be kept");
}

SELFCHECK(kGroup, extract_excerpt_missing_source_errors) {
  selfcheck::ScratchDir scratch;
  auto result = extract_excerpt(scratch.path() / "nonexistent.jsonl", scratch.path() / "dst.jsonl", 0, 65536);
  SC_ASSERT_MSG(!result.has_value(), "missing source must Err so caller can fall through");
}

// Same call as above, checking that its error maps to Missing rather than IoErr.
SELFCHECK(kGroup, extract_excerpt_missing_mapped_to_missing_variant) {
  selfcheck::ScratchDir scratch;
  auto result = extract_excerpt(scratch.path() / "nonexistent.jsonl", scratch.path() / "dst.jsonl", 0, 65536);
  SC_ASSERT_MSG(std::holds_alternative<excerpt_source::Missing>(excerpt_source_of(result)),
                "ENOENT on src_jsonl must map to ExcerptSource::Missing");
}

SELFCHECK(kGroup, extract_excerpt_writes_filtered_lines_with_tail_cap) {
  selfcheck::ScratchDir scratch;
  fs::path src = scratch.path() / "src.jsonl";
  fs::path dst = scratch.path() / "dst.jsonl";
  // Three text lines one to three seconds after NOW and a tool_use line four seconds after; all
  // are newer than NOW, so only the content shape filters here.
  selfcheck::write_file(src, assistant_text_line(1713600001, "first") + "\n" +
                                 assistant_text_line(1713600002, "middle") + "\n" +
                                 assistant_text_line(1713600003, "last") + "\n" +
                                 assistant_tool_use_line(1713600004) + "\n");
  auto stats = extract_excerpt(src, dst, NOW, 65536);
  if (!stats) {
    SC_FAIL("extract_excerpt failed: {}", stats.error().message);
  }
  SC_ASSERT_EQ(stats->lines, std::size_t{3});
  std::string contents = selfcheck::read_file(dst);
  SC_ASSERT(contents.contains("first") && contents.contains("last"));
  SC_ASSERT(!contents.contains("tool_use"));

  // Each kept line is over 130 bytes with its newline, so a 150-byte cap leaves room for one: the
  // oldest go and the newest, "last", remains. Because dst is reused, the absence of "first" also
  // shows dst was replaced rather than appended to.
  auto capped = extract_excerpt(src, dst, NOW, 150);
  if (!capped) {
    SC_FAIL("extract_excerpt failed: {}", capped.error().message);
  }
  contents = selfcheck::read_file(dst);
  SC_ASSERT_MSG(contents.contains("last"), "tail kept: {}", contents);
  SC_ASSERT_MSG(!contents.contains("first"), "head dropped: {}", contents);
}

SELFCHECK(kGroup, cursor_bumped_on_ok) {
  ExcerptSource source = excerpt_source::Ok{ExcerptStats{100, 5, 0}};
  SC_ASSERT_MSG(should_bump_cursor(source), "Ok window consumed per D-19");
}

SELFCHECK(kGroup, cursor_bumped_on_io_err) {
  ExcerptSource source = excerpt_source::IoErr{"permission denied"};
  SC_ASSERT_MSG(should_bump_cursor(source), "IoErr advances per D-19 — rare OS failure; avoid redo-storm");
}

SELFCHECK(kGroup, cursor_not_bumped_on_missing) {
  ExcerptSource source = excerpt_source::Missing{};
  SC_ASSERT_MSG(!should_bump_cursor(source), "Missing is REQ-OBS-03 defensive skip — retry window next fire");
}

// Ok passes its three counts through unchanged, in the order bytes, lines, unreadable.
SELFCHECK(kGroup, excerpt_source_tag_on_ok) {
  ExcerptSource source = excerpt_source::Ok{ExcerptStats{10, 2, 0}};
  SC_ASSERT_EQ(excerpt_source_fields(source), (ExcerptFields{10, 2, 0, "ok"}));
}

// An error outcome reports zero counts, whatever its message.
SELFCHECK(kGroup, excerpt_source_tag_on_io_err) {
  ExcerptSource source = excerpt_source::IoErr{"permission denied"};
  SC_ASSERT_EQ(excerpt_source_fields(source), (ExcerptFields{0, 0, 0, "io_err"}));
}

SELFCHECK(kGroup, excerpt_source_tag_on_missing) {
  ExcerptSource source = excerpt_source::Missing{};
  SC_ASSERT_EQ(excerpt_source_fields(source), (ExcerptFields{0, 0, 0, "missing"}));
}

}  // namespace

}  // namespace echo_commune_checks
