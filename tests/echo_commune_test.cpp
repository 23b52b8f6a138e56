// Transcript filtering and the excerpt's cap, beyond the check table.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "selfcheck/check.hpp"
#include "vrel/echo_commune.hpp"

namespace {

using namespace vrel::echo_commune;
namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1713600000;  // 2024-04-20T08:00:00+00:00
constexpr const char* kLater = "2024-04-20T08:00:10+00:00";

std::string line_of(std::string_view type, std::string_view content, std::string_view stamp = kLater) {
  return fmt::format(R"({{"type":"{}","timestamp":"{}","message":{{"content":{}}}}})", type, stamp, content);
}

struct KeepCase {
  const char* what;
  std::string line;
  bool kept;
};

TEST(EchoCommuneKeepLine, Cases) {
  const KeepCase cases[] = {
      {"user text", line_of("user", R"("hi")"), true},
      {"user object", line_of("user", R"({"a":1})"), true},
      {"user empty array", line_of("user", "[]"), true},
      {"user text items", line_of("user", R"([{"type":"text","text":"x"},"loose"])"), true},
      {"user tool_result among text", line_of("user", R"([{"type":"text"},{"type":"tool_result"}])"), false},
      {"user number", line_of("user", "5"), false},
      {"user null", line_of("user", "null"), false},
      {"user without message", fmt::format(R"({{"type":"user","timestamp":"{}"}})", kLater), false},
      {"user message not an object", fmt::format(R"({{"type":"user","timestamp":"{}","message":[1]}})", kLater),
       false},
      {"assistant thinking", line_of("assistant", R"([{"type":"thinking","thinking":"hm"}])"), true},
      {"assistant tool_use then text", line_of("assistant", R"([{"type":"tool_use"},{"type":"text"}])"), true},
      {"assistant only tool_use", line_of("assistant", R"([{"type":"tool_use"}])"), false},
      {"assistant text content", line_of("assistant", R"("plain")"), false},
      {"assistant type not text", line_of("assistant", R"([{"type":1}])"), false},
      {"system text", line_of("system", R"("x")"), false},
      {"unknown kind", line_of("summary", R"("x")"), false},
      {"kind not a text", fmt::format(R"({{"type":1,"timestamp":"{}","message":{{"content":"x"}}}})", kLater),
       false},
      {"stamp not a text", R"({"type":"user","timestamp":1713600010,"message":{"content":"x"}})", false},
      {"stamp without offset", line_of("user", R"("x")", "2024-04-20T08:00:10"), false},
      {"stamp at since", line_of("user", R"("x")", "2024-04-20T08:00:00+00:00"), false},
      {"fraction dropped", line_of("user", R"("x")", "2024-04-20T08:00:00.999+00:00"), false},
      {"one second later", line_of("user", R"("x")", "2024-04-20T08:00:01Z"), true},
      {"offset applied", line_of("user", R"("x")", "2024-04-20T09:00:01+01:00"), true},
      {"offset puts it before", line_of("user", R"("x")", "2024-04-20T08:00:10+01:00"), false},
      {"top level array", "[1,2]", false},
      {"partly written line", line_of("user", R"("x")").substr(0, 40), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keep_line(c.line, kNow), c.kept) << c.what << ": " << c.line;
  }
}

// An assistant text line of exactly `size` bytes.
std::string sized_line(std::size_t size, char fill) {
  std::string base = line_of("assistant", R"([{"type":"text","text":""}])");
  if (base.size() > size) throw std::logic_error("line too short for its frame");
  std::string text(size - base.size(), fill);
  return line_of("assistant", fmt::format(R"([{{"type":"text","text":"{}"}}])", text));
}

struct Excerpt {
  platform::IoResult<ExcerptStats> stats;
  std::string written;
};

Excerpt run(const selfcheck::ScratchDir& scratch, std::string_view source, std::size_t cap) {
  fs::path src = scratch.path() / "src.jsonl";
  fs::path dst = scratch.path() / "dst.jsonl";
  selfcheck::write_file(src, source);
  auto stats = extract_excerpt(src, dst, kNow, cap);
  return {stats, fs::exists(dst) ? selfcheck::read_file(dst) : std::string("<none>")};
}

TEST(EchoCommuneExtract, CapKeepsTheNewestWholeLines) {
  selfcheck::ScratchDir scratch;
  std::string a = sized_line(134, 'a'), b = sized_line(135, 'b'), c = sized_line(133, 'c');
  ASSERT_EQ(a.size(), 134u);
  std::string source = a + "\n" + b + "\n" + c + "\n";

  struct Case {
    std::size_t cap;
    ExcerptStats stats;
    std::string written;
  };
  const Case cases[] = {
      {65536, {405, 3, 0}, source},
      {405, {405, 3, 0}, source},
      {404, {270, 2, 0}, b + "\n" + c + "\n"},
      {150, {134, 1, 0}, c + "\n"},
      {134, {134, 1, 0}, c + "\n"},
      {133, {0, 0, 0}, ""},  // the newest alone is over the cap
      {0, {0, 0, 0}, ""},
  };
  for (const auto& k : cases) {
    auto got = run(scratch, source, k.cap);
    ASSERT_TRUE(got.stats.has_value()) << got.stats.error().message;
    EXPECT_EQ(*got.stats, k.stats) << "cap " << k.cap;
    EXPECT_EQ(got.written, k.written) << "cap " << k.cap;
  }
}

TEST(EchoCommuneExtract, InvalidUtf8LineIsCountedAndSkipped) {
  selfcheck::ScratchDir scratch;
  std::string first = sized_line(120, 'x'), last = sized_line(121, 'y');
  auto got = run(scratch, first + "\n" + line_of("user", "\"bad \xff\xfe\"") + "\n" + last + "\n", 65536);
  ASSERT_TRUE(got.stats.has_value());
  EXPECT_EQ(*got.stats, (ExcerptStats{243, 2, 1}));
  EXPECT_EQ(got.written, first + "\n" + last + "\n");
}

TEST(EchoCommuneExtract, LineEndings) {
  selfcheck::ScratchDir scratch;
  std::string a = sized_line(120, 'a'), b = sized_line(120, 'b');
  // CRLF is written as LF; a last line without a line break counts; blank
  // and unparsable lines are dropped without being counted as unreadable.
  auto got = run(scratch, a + "\r\n\n\nnot json\n" + b, 65536);
  ASSERT_TRUE(got.stats.has_value());
  EXPECT_EQ(*got.stats, (ExcerptStats{242, 2, 0}));
  EXPECT_EQ(got.written, a + "\n" + b + "\n");
}

TEST(EchoCommuneExtract, LinesLongerThanTheReadBuffer) {
  selfcheck::ScratchDir scratch;
  std::string big = sized_line(300 * 1024, 'z');
  std::string small = sized_line(120, 's');
  std::string source = small + "\n" + big + "\n" + small + "\n";
  auto got = run(scratch, source, 1 << 20);
  ASSERT_TRUE(got.stats.has_value());
  EXPECT_EQ(got.stats->lines, 3u);
  EXPECT_EQ(got.written, source);
}

TEST(EchoCommuneExtract, ReplacesAnExistingDestination) {
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "dst.jsonl", std::string(1000, 'o'));
  std::string a = sized_line(110, 'a');
  auto got = run(scratch, a + "\n", 65536);
  EXPECT_EQ(got.written, a + "\n");
}

TEST(EchoCommuneExtract, MissingSourceLeavesNoDestination) {
  selfcheck::ScratchDir scratch;
  fs::path dst = scratch.path() / "dst.jsonl";
  auto got = extract_excerpt(scratch.path() / "absent.jsonl", dst, kNow, 65536);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, platform::ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(excerpt_source_of(got), ExcerptSource(excerpt_source::Missing{}));
}

TEST(EchoCommuneExtract, UnreadableSourceIsAnIoError) {
  selfcheck::ScratchDir scratch;
  fs::create_directory(scratch.path() / "dir.jsonl");
  fs::path dst = scratch.path() / "dst.jsonl";
  auto got = extract_excerpt(scratch.path() / "dir.jsonl", dst, kNow, 65536);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(dst));
  auto source = excerpt_source_of(got);
  ASSERT_TRUE(std::holds_alternative<excerpt_source::IoErr>(source)) << debug_text(source);
  EXPECT_TRUE(should_bump_cursor(source));
  EXPECT_EQ(excerpt_source_fields(source), (ExcerptFields{0, 0, 0, "io_err"}));
}

TEST(EchoCommuneExtract, DestinationThatCannotBeCreated) {
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "src.jsonl", sized_line(110, 'a') + "\n");
  fs::create_directory(scratch.path() / "taken");
  auto got = extract_excerpt(scratch.path() / "src.jsonl", scratch.path() / "taken", kNow, 65536);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(std::holds_alternative<excerpt_source::IoErr>(excerpt_source_of(got)));
}

TEST(EchoCommuneSource, OkCarriesItsCounts) {
  platform::IoResult<ExcerptStats> ok = ExcerptStats{7, 1, 2};
  auto source = excerpt_source_of(ok);
  EXPECT_TRUE(should_bump_cursor(source));
  EXPECT_EQ(excerpt_source_fields(source), (ExcerptFields{7, 1, 2, "ok"}));
}

}  // namespace
