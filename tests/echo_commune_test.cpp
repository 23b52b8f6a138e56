// Transcript filtering and the excerpt's cap, beyond the check table.
#include "vrel/echo_commune.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/time.hpp"
#include "selfcheck/check.hpp"

namespace echo_commune_test {

namespace {

using namespace vrel::echo_commune;
namespace fs = std::filesystem;

// Every keep_line call in this file passes this as since. A line is kept only when its stamp is
// strictly later, so a stamp equal to it is dropped.
constexpr std::int64_t kNow = 1713600000;  // 2024-04-20T08:00:00+00:00
// Ten seconds after kNow, so a line built with the default stamp passes the time rule and only its
// kind and content decide.
constexpr const char* kLater = "2024-04-20T08:00:10+00:00";

// The content argument goes into the line as raw JSON text, not quoted, so callers pass R"("hi")"
// for a string. A content that closes its own braces, such as R"("x"},"message":{...)", appends
// more members after message, which is how several cases repeat a key.
std::string line_of(std::string_view type, std::string_view content,
                    std::string_view stamp = kLater) {
  return fmt::format(R"({{"type":"{}","timestamp":"{}","message":{{"content":{}}}}})", type, stamp,
                     content);
}

// One table row: a label printed on failure, the full line, and whether it should be kept.
struct KeepCase {
  const char* what;
  std::string line;
  bool kept;
};

TEST(EchoCommuneKeepLine, Cases) {
  // These cases pin the rules themselves. A user line is kept for string, object or array content,
  // unless the array holds a tool_result item. An assistant line needs an array with a text or
  // thinking item. The stamp must be RFC 3339 with an offset and later than since.
  const KeepCase cases[] = {
      {"user text", line_of("user", R"("hi")"), true},
      {"user object", line_of("user", R"({"a":1})"), true},
      {"user empty array", line_of("user", "[]"), true},
      {"user text items", line_of("user", R"([{"type":"text","text":"x"},"loose"])"), true},
      {"user tool_result among text",
       line_of("user", R"([{"type":"text"},{"type":"tool_result"}])"), false},
      {"user number", line_of("user", "5"), false},
      {"user null", line_of("user", "null"), false},
      {"user without message", fmt::format(R"({{"type":"user","timestamp":"{}"}})", kLater), false},
      {"user message not an object",
       fmt::format(R"({{"type":"user","timestamp":"{}","message":[1]}})", kLater), false},
      {"assistant thinking", line_of("assistant", R"([{"type":"thinking","thinking":"hm"}])"),
       true},
      {"assistant tool_use then text",
       line_of("assistant", R"([{"type":"tool_use"},{"type":"text"}])"), true},
      {"assistant only tool_use", line_of("assistant", R"([{"type":"tool_use"}])"), false},
      {"assistant text content", line_of("assistant", R"("plain")"), false},
      {"assistant type not text", line_of("assistant", R"([{"type":1}])"), false},
      {"system text", line_of("system", R"("x")"), false},
      {"unknown kind", line_of("summary", R"("x")"), false},
      {"kind not a text",
       fmt::format(R"({{"type":1,"timestamp":"{}","message":{{"content":"x"}}}})", kLater), false},
      {"stamp not a text", R"({"type":"user","timestamp":1713600010,"message":{"content":"x"}})",
       false},
      {"stamp without offset", line_of("user", R"("x")", "2024-04-20T08:00:10"), false},
      {"stamp at since", line_of("user", R"("x")", "2024-04-20T08:00:00+00:00"), false},
      {"fraction dropped", line_of("user", R"("x")", "2024-04-20T08:00:00.999+00:00"), false},
      {"one second later", line_of("user", R"("x")", "2024-04-20T08:00:01Z"), true},
      {"offset applied", line_of("user", R"("x")", "2024-04-20T09:00:01+01:00"), true},
      {"offset puts it before", line_of("user", R"("x")", "2024-04-20T08:00:10+01:00"), false},
      {"top level array", "[1,2]", false},
      {"partly written line", line_of("user", R"("x")").substr(0, 40), false},
  };
  // The label and the line go into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    EXPECT_EQ(keep_line(c.line, kNow), c.kept) << c.what << ": " << c.line;
  }
}

// The decision as the reader built on nlohmann::ordered_json made it, for
// lines well within any depth limit. That parser stops at a NUL byte after
// the document and ignores the rest; strict JSON has no raw NUL anywhere.
bool reference_keep_line(std::string_view line, std::int64_t since) {
  using Json = nlohmann::ordered_json;
  // A raw NUL byte rejects the line before parsing. Without this, the parser's stop at NUL would
  // accept a valid document followed by garbage after the NUL.
  if (line.find('\0') != std::string_view::npos) {
    return false;
  }
  // With allow_exceptions off, malformed input yields a discarded value instead of a throw. The
  // duplicate-key cases below expect the last value of a repeated key to be the one that find()
  // returns here.
  Json top = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (top.is_discarded() || !top.is_object()) {
    return false;
  }
  auto stamp = top.find("timestamp");
  if (stamp == top.end() || !stamp->is_string()) {
    return false;
  }
  // Only the whole epoch seconds are compared, so 08:00:00.999 at a since of 08:00:00 counts as
  // equal and is dropped. An offset is applied first, so +01:00 moves a stamp an hour earlier.
  auto when = common::time::parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!when || when->epoch <= since) {
    return false;
  }
  auto type = top.find("type");
  // A missing or non-string type gives an empty kind, which matches neither branch below and ends
  // in false.
  std::string kind = type != top.end() && type->is_string() ? type->get<std::string>() : "";
  // content stays null when message is missing, is not an object, or has no content key. Both
  // branches below test for null before using it.
  const Json* content = nullptr;
  if (auto message = top.find("message"); message != top.end() && message->is_object()) {
    if (auto found = message->find("content"); found != message->end()) {
      content = &*found;
    }
  }
  // Only called after content has been checked to be an array. It looks at top-level items only:
  // an item that is not an object, or whose type is not a string, is skipped. So a tool_result
  // nested one level deeper does not count.
  const auto has_item = [&](std::initializer_list<std::string_view> types) {
    for (const auto& item : *content) {
      if (auto t = item.is_object() ? item.find("type") : item.end();
          t != item.end() && t->is_string()) {
        for (auto wanted : types) {
          if (t->get_ref<const std::string&>() == wanted) return true;
        }
      }
    }
    return false;
  };
  // Any string or object content is kept. An empty array has no tool_result item and so is kept as
  // well.
  if (kind == "user") {
    return content != nullptr && (content->is_string() || content->is_object() ||
                                  (content->is_array() && !has_item({"tool_result"})));
  }
  // String content is not enough here, and one text or thinking item anywhere in the array keeps
  // the line, even after tool_use items.
  if (kind == "assistant") {
    return content != nullptr && content->is_array() && has_item({"text", "thinking"});
  }
  return false;
}

// Where a strict reader could judge differently from the old one: the form of
// the JSON (UTF-8, byte order mark, what follows the document, numbers,
// escapes), keys given twice (the last counts) and escaped names.
TEST(EchoCommuneKeepLine, JsonFormAsTheOldReaderSawIt) {
  // The baseline line, which is kept. The cases below change one thing about it at a time.
  const std::string ok = line_of("user", R"("x")");
  // Prefixing a member plus a comma to this body makes that key appear twice, with the prefixed
  // value first. Example: R"({"type":"system",)" + body is kept because the later "user" counts.
  const std::string body = ok.substr(1);  // without its opening brace
  // Puts the value inside an object given as user content. The line is kept exactly when that
  // value is valid JSON, since any object content of a user line qualifies.
  const auto with_value = [&](std::string_view json) {
    return line_of("user", fmt::format(R"({{"a":{},"b":"x"}})", json));
  };
  // Puts the text inside the JSON string that forms the user content, so only string escapes and
  // UTF-8 decide the outcome.
  const auto with_text = [&](std::string_view text) {
    return line_of("user", fmt::format(R"("{}")", text));
  };
  // The expected values are shared by both readers, so each row checks keep_line and the reference
  // together.
  const KeepCase cases[] = {
      // UTF-8
      {"two-byte character", with_text("caf\u00e9 caf\xC3\xA9"), true},
      {"multi-byte characters", with_text("\xE2\x82\xAC \xF0\x9F\x98\x80"), true},
      {"noncharacter", with_text("\xEF\xBF\xBE"), true},
      {"stray byte", with_text("\xFF"), false},
      {"overlong form", with_text("\xC0\x80"), false},
      {"encoded surrogate", with_text("\xED\xA0\x80"), false},
      {"beyond U+10FFFF", with_text("\xF4\x90\x80\x80"), false},
      {"cut sequence", with_text("\xE2\x82"), false},
      {"character outside a string", ok + "\xC3\xA9", false},
      // byte order mark and what surrounds the document
      {"byte order mark", "\xEF\xBB\xBF" + ok, true},
      {"mark after a blank", " \xEF\xBB\xBF" + ok, false},
      {"half a mark", "\xEF\xBB" + ok, false},
      {"mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + ok, false},
      {"blanks around", " \t\r" + ok + " \r\n\t", true},
      {"form feed is no blank", ok + "\f", false},
      {"trailing garbage", ok + "x", false},
      {"second document", ok + " {}", false},
      {"trailing comma", ok.substr(0, ok.size() - 1) + ",}", false},
      {"NUL after the document", ok + std::string("\0{}", 3), false},
      {"unclosed", ok.substr(0, ok.size() - 1), false},
      {"one brace too many", ok + "}", false},
      {"comment", "/* c */" + ok, false},
      {"single quotes", "{'type':'user'}", false},
      // numbers anywhere in the line
      {"integer", with_value("-12"), true},
      {"minus zero", with_value("-0"), true},
      {"fraction and exponent", with_value("0.5e+3"), true},
      {"upper exponent", with_value("2E-7"), true},
      {"beyond 64 bits", with_value("123456789012345678901234567890"), true},
      {"largest double", with_value("1.7976931348623157e308"), true},
      {"underflows to zero", with_value("1e-400"), true},
      {"zero with a huge exponent", with_value("0e99999999999999999999"), true},
      {"overflows a double", with_value("1e400"), false},
      {"just over the largest double", with_value("1.7976931348623159e308"), false},
      {"400 digits", with_value(std::string(400, '9')), false},
      {"negative overflow", with_value("-1e309"), false},
      {"leading zero", with_value("01"), false},
      {"leading plus", with_value("+1"), false},
      {"bare minus", with_value("-"), false},
      {"bare point", with_value("1."), false},
      {"point first", with_value(".5"), false},
      {"empty exponent", with_value("1e"), false},
      {"hex", with_value("0x10"), false},
      {"NaN", with_value("NaN"), false},
      {"literals", with_value("[true,false,null]"), true},
      {"cut literal", with_value("tru"), false},
      {"capital literal", with_value("True"), false},
      // strings and escapes
      {"escapes", with_text(R"(\" \\ \/ \b \f \n \r \t)"), true},
      {"escaped NUL", with_text(R"(a\u0000b)"), true},
      {"surrogate pair", with_text(R"(\uD83D\uDE00)"), true},
      {"lower-case hex", with_text(R"(\ud83d\ude00)"), true},
      {"lone high surrogate", with_text(R"(\uD800)"), false},
      {"high surrogate then a letter", with_text(R"(\uD800\u0041)"), false},
      {"two high surrogates", with_text(R"(\uD800\uD800)"), false},
      {"lone low surrogate", with_text(R"(\uDC00)"), false},
      {"short hex", with_text(R"(\u12)"), false},
      {"unknown escape", with_text(R"(\x41)"), false},
      {"capital U", with_text(R"(\U0041)"), false},
      {"raw tab", with_text("a\tb"), false},
      {"raw control",
       with_text("a\x01"
                 "b"),
       false},
      {"raw DEL",
       with_text("a\x7F"
                 "b"),
       true},
      {"backslash at the end", with_text(R"(\)"), false},
      // keys given twice: the last value counts
      {"stamp: bad, then good", R"({"timestamp":"x",)" + body, true},
      {"stamp: good, then early",
       ok.substr(0, ok.size() - 1) + R"(,"timestamp":"2024-04-20T08:00:00+00:00"})", false},
      {"type: system, then user", R"({"type":"system",)" + body, true},
      {"type: user, then a number", ok.substr(0, ok.size() - 1) + R"(,"type":7})", false},
      {"message: tool result, then text",
       line_of("user", R"([{"type":"tool_result"}]},"message":{"content":"x")"), true},
      {"message: text, then no content", line_of("user", R"("x"},"message":{"role":"user")"),
       false},
      {"message: text, then a list", line_of("user", R"("x"},"message":[{"content":"x"}])"), false},
      {"content: tool result, then text",
       line_of("user", R"([{"type":"tool_result"}],"content":"x")"), true},
      {"content: text, then tool result",
       line_of("user", R"("x","content":[{"type":"tool_result"}])"), false},
      {"content: text, then null", line_of("user", R"("x","content":null)"), false},
      {"item type: tool result, then text",
       line_of("user", R"([{"type":"tool_result","type":"text"}])"), true},
      {"item type: text, then tool result",
       line_of("user", R"([{"type":"text","type":"tool_result"}])"), false},
      {"item type: text, then a number", line_of("assistant", R"([{"type":"text","type":1}])"),
       false},
      {"item type: object, then thinking",
       line_of("assistant", R"([{"type":{"a":1},"type":"thinking"}])"), true},
      // escaped names and values count by their text
      {"escaped key",
       R"({"\u0074ype":"user","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":"x"}})",
       true},
      {"escaped kind", line_of("us\\u0065r", R"("x")"), true},
      {"escaped stamp", line_of("user", R"("x")", R"(2024-04-20T08:00:1\u0030+00:00)"), true},
      {"escaped plus in stamp", line_of("user", R"("x")", R"(2024-04-20T08:00:10\u002B00:00)"),
       true},
      {"stamp with escaped NUL", line_of("user", R"("x")", R"(2024-04-20T08:00:10+00:00\u0000)"),
       false},
      {"escaped item type", line_of("user", R"([{"type":"tool\u005fresult"}])"), false},
      {"item type with a pair", line_of("assistant", R"([{"type":"text\uD83D\uDE00"}])"), false},
      {"escaped content key", line_of("user", R"("x","cont\u0065nt":[{"type":"tool_result"}])"),
       false},
      // what lies where the rules do not look
      {"type deeper in an item", line_of("assistant", R"([{"content":[{"type":"text"}]}])"), false},
      {"item inside an item", line_of("user", R"([[{"type":"tool_result"}]])"), true},
      {"content of a nested message",
       line_of("user", R"({"message":{"content":[{"type":"tool_result"}]}})"), true},
      {"type of the message",
       fmt::format(R"({{"timestamp":"{}","message":{{"type":"user","content":"x"}}}})", kLater),
       false},
      {"empty key", line_of("user", R"({"":1})"), true},
      {"nested a hundred deep", line_of("user", std::string(100, '[') + std::string(100, ']')),
       true},
  };
  // Checking the reference against the same table shows that the expectations describe its
  // decisions and not just keep_line's.
  for (const auto& c : cases) {
    EXPECT_EQ(keep_line(c.line, kNow), c.kept) << c.what << ": " << c.line;
    EXPECT_EQ(reference_keep_line(c.line, kNow), c.kept)
        << "old reader, " << c.what << ": " << c.line;
  }
}

// Random transcript-like lines, most of them then damaged a little, judged
// as the old reader judged them.
class LineMaker {
 public:
  // Builds an object that is usually well formed, with random blanks, order and repeats, so that
  // both outcomes of the rules come up often.
  std::string line() {
    // Mostly the members the rules read, now and then twice, in any order.
    std::vector<std::string> members;
    // Each of the three members the rules read is left out one time in ten, which tests the
    // missing-member paths.
    if (pick(0.9)) members.push_back(key("timestamp") + stamp());
    if (pick(0.9)) members.push_back(key("type") + kind());
    if (pick(0.9)) members.push_back(key("message") + message());
    // Up to two more members, which may repeat a core key. With the shuffle below, the repeated
    // key's last value lands at random.
    for (int extra = uniform(0, 2); extra > 0; --extra) {
      switch (uniform(0, 3)) {
        case 0:
          members.push_back(key("timestamp") + stamp());
          break;
        case 1:
          members.push_back(key("type") + kind());
          break;
        case 2:
          members.push_back(key("message") + message());
          break;
        default:
          members.push_back(key("uuid") + value(2));
          break;
      }
    }
    // Shuffling after all pushes means a duplicate can come before or after its first copy.
    std::shuffle(members.begin(), members.end(), random_);
    // The byte order mark comes before any blank, so it is the form the table accepts, not the
    // "mark after a blank" form.
    std::string out = pick(0.05) ? "\xEF\xBB\xBF" : "";
    out += blank() + "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += (i > 0 ? "," : "") + blank() + members[i] + blank();
    }
    return out + "}" + blank();
  }

  // `line` with one to three bytes inserted, removed or replaced, or cut short.
  std::string damaged(std::string line) {
    // These are JSON punctuation, escape and number characters, a control byte, DEL, and bytes
    // that break or form UTF-8, so most edits land on something the parser has to judge.
    static constexpr std::string_view kBytes =
        "\"\\{}[],:u0e-. \x01\x7F\xFF\xC3\xA9"
        "D8xtn";
    // The loop stops on an empty line, since uniform(0, -1) would be an empty range for the
    // position.
    for (int n = uniform(1, 3); n > 0 && !line.empty(); --n) {
      auto at = static_cast<std::size_t>(uniform(0, static_cast<int>(line.size()) - 1));
      // A NUL is chosen one time in twenty, to exercise the raw-NUL rule anywhere in the line.
      char byte =
          pick(0.05) ? '\0' : kBytes[static_cast<std::size_t>(uniform(0, kBytes.size() - 1))];
      switch (uniform(0, 3)) {
        case 0:
          line.insert(at, 1, byte);
          break;
        case 1:
          line.erase(at, 1);
          break;
        case 2:
          line[at] = byte;
          break;
        default:
          // Cuts the line at the chosen position, like a partly written last line.
          line.resize(at);
          break;
      }
    }
    return line;
  }

 private:
  // Both bounds are inclusive: uniform(0, 3) picks among four switch cases.
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // Lets callers pass size() - 1 directly. The value is narrowed to int, which is enough for the
  // short lists and lines used here.
  int uniform(int low, std::size_t high) { return uniform(low, static_cast<int>(high)); }
  bool pick(double p) { return std::bernoulli_distribution(p)(random_); }
  // Picks one choice uniformly, indexing from begin() by an inclusive random offset.
  std::string one_of(std::initializer_list<std::string_view> choices) {
    return std::string(*(choices.begin() + uniform(0, choices.size() - 1)));
  }
  // The " \n " choice is still JSON whitespace, so a blank never makes a line invalid by itself.
  std::string blank() { return pick(0.1) ? one_of({" ", "\t", "\r", " \n "}) : ""; }
  std::string key(std::string_view name) {
    std::string text(name);
    if (pick(0.05)) text = "\\u00" + fmt::format("{:02x}", text[0]) + text.substr(1);
    return "\"" + text + "\"" + blank() + ":" + blank();
  }
  std::string kind() {
    // The two kinds the rules keep make up 80% of the picks. The rest are an ignored kind, an
    // escaped user, a number and null.
    if (pick(0.8)) return pick(0.5) ? R"("user")" : R"("assistant")";
    return one_of({R"("system")", R"("us\u0065r")", "1", "null"});
  }
  std::string stamp() {
    // The plain later stamp is picked 60% of the time. The other choices cover equal to since, a Z
    // offset, a fraction, a shifted offset, an escaped digit and non-strings.
    if (pick(0.6)) return R"("2024-04-20T08:00:10+00:00")";
    return one_of({R"("2024-04-20T08:00:10+00:00")", R"("2024-04-20T08:00:00+00:00")",
                   R"("2024-04-20T08:00:01Z")", R"("2024-04-20T07:59:59.5+00:00")",
                   R"("2024-04-20T09:00:01+01:00")", R"("2024-04-20T08:00:1\u0031Z")",
                   R"("yesterday")", "1713600010", "null"});
  }
  // One time in ten, message is not an object at all, which leaves content unset.
  std::string message() {
    if (pick(0.1)) return value(2);
    std::string out = "{";
    const int members = uniform(0, 3);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ",";
      // Most members are content, so repeated content keys and the last-wins rule come up too.
      out += pick(0.8) ? key("content") + content() : key(pick(0.5) ? "role" : "model") + value(2);
    }
    return out + "}";
  }
  // The share of string content is 30%, then 15% of the rest is an arbitrary value. Otherwise it
  // is an array of zero to three entries, including the empty array that user lines keep.
  std::string content() {
    if (pick(0.3)) return R"("a prompt")";
    if (pick(0.15)) return value(2);
    std::string out = "[";
    const int items = uniform(0, 3);
    for (int i = 0; i < items; ++i) {
      if (i > 0) out += "," + blank();
      // Some array entries are plain values, not objects. has_item must skip them without judging
      // the line.
      out += pick(0.15) ? value(1) : item();
    }
    return out + "]";
  }
  std::string item() {
    std::string out = "{";
    const int members = uniform(0, 3);
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ",";
      if (pick(0.6)) {
        // The choices include the types the rules look for, others they ignore, an escaped text
        // and non-string types, each of which has_item must handle.
        out +=
            key("type") + one_of({R"("text")", R"("thinking")", R"("tool_use")", R"("tool_result")",
                                  R"("image")", R"("te\u0078t")", "1", "{}"});
      } else {
        out += key(pick(0.5) ? "text" : "content") + value(2);
      }
    }
    return out + "}";
  }
  // At depth 0, cases 8 and 9 cannot be drawn, so recursion ends. Starting from 2 bounds nesting
  // to two levels. Cases 4 to 7 all give the default prose string.
  std::string value(int depth) {
    switch (uniform(0, depth > 0 ? 9 : 7)) {
      case 0:
        return one_of({"0", "-0", "12", "-3.5e2", "1e400", "1e-400",
                       "123456789012345678901234567890", "1.7976931348623157e308",
                       "1.7976931348623159e308", "0e999999"});
      case 1:
        return one_of({"true", "false", "null"});
      case 2:
        return one_of({R"("plain")", R"("\u0000")", R"("\uD83D\uDE00")", R"("\n\t\"\\\/")",
                       "\"caf\xC3\xA9\""});
      case 3:
        return one_of({R"("text")", R"("tool_result")", R"("")"});
      case 8:
        return "[" + value(depth - 1) + blank() + "," + value(depth - 1) + "]";
      case 9:
        return "{" + key("type") + value(depth - 1) + "}";
      default:
        return R"("some words of a reply")";
    }
  }

  // A fixed seed makes every run generate the same lines, so a failing line can be found again.
  std::mt19937 random_{20240420};
};

TEST(EchoCommuneKeepLine, SameDecisionsAsTheOldReader) {
  constexpr int kLines = 20000;
  LineMaker maker;
  // A whole line is counted in kept[0], and each of its three damaged versions in kept[1].
  int kept[2] = {0, 0};  // of the whole lines, of the damaged ones
  for (int i = 0; i < kLines; ++i) {
    std::string line = maker.line();
    // The damage builds up: round 2 damages the line that round 1 already damaged.
    for (int round = 0; round < 4; ++round) {
      const bool old_decision = reference_keep_line(line, kNow);
      // ASSERT stops at the first disagreement, so the report shows one line and not thousands.
      ASSERT_EQ(keep_line(line, kNow), old_decision) << line;
      kept[round > 0 ? 1 : 0] += old_decision ? 1 : 0;
      line = maker.damaged(line);
    }
  }
  // Both outcomes come often enough to mean something.
  EXPECT_GT(kept[0], kLines / 10);
  // Whole lines must be kept often, but not almost always. Otherwise the drop paths would barely
  // be tested.
  EXPECT_LT(kept[0], kLines * 4 / 5);
  // The bound is over all 60000 damaged lines but is divided from kLines, so even a small rate of
  // damaged lines still kept is enough.
  EXPECT_GT(kept[1], kLines / 100);
}

// A line nested far beyond any real one is dropped as malformed, quickly and
// without running out of stack, wherever the nesting lies.
TEST(EchoCommuneKeepLine, DeeplyNestedLineIsDropped) {
  // A nesting depth of 200000 levels, built as both nested arrays and nested objects.
  constexpr std::size_t kDeep = 200000;
  std::string objects;
  // Each level opens an object whose only member "a" holds the next level. A 1 sits in the middle,
  // followed by all the closing braces.
  for (std::size_t i = 0; i < kDeep; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDeep, '}');
  const std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
  // Each shape is tried as the whole line, as user content, and before a text item in assistant
  // content. In the last form, a reader that skipped the nesting would find the text item and keep
  // the line.
  for (const std::string& deep : {arrays, objects}) {
    EXPECT_FALSE(keep_line(deep, kNow));
    EXPECT_FALSE(keep_line(line_of("user", deep), kNow));
    EXPECT_FALSE(keep_line(line_of("assistant", "[" + deep + R"(,{"type":"text"}])"), kNow));
  }
}

// An assistant text line of exactly `size` bytes.
std::string sized_line(std::size_t size, char fill) {
  // The base has empty text. Every fill byte adds exactly one byte, since the fill characters used
  // need no escaping. So the fill length is size minus the base length.
  std::string base = line_of("assistant", R"([{"type":"text","text":""}])");
  // Thrown when the requested size is below the base line's own length.
  if (base.size() > size) throw std::logic_error("line too short for its frame");
  std::string text(size - base.size(), fill);
  return line_of("assistant", fmt::format(R"([{{"type":"text","text":"{}"}}])", text));
}

struct Excerpt {
  platform::IoResult<ExcerptStats> stats;
  std::string written;
};

// Every call rewrites src.jsonl and targets dst.jsonl in the same directory, so the cases of one
// test run one after another on the same files.
Excerpt run(const selfcheck::ScratchDir& scratch, std::string_view source, std::size_t cap) {
  fs::path src = scratch.path() / "src.jsonl";
  fs::path dst = scratch.path() / "dst.jsonl";
  selfcheck::write_file(src, source);
  auto stats = extract_excerpt(src, dst, kNow, cap);
  return {stats, fs::exists(dst) ? selfcheck::read_file(dst) : std::string("<none>")};
}

// Lines are taken from the newest backwards while they fit, and each line's newline counts toward
// the cap.
TEST(EchoCommuneExtract, CapKeepsTheNewestWholeLines) {
  selfcheck::ScratchDir scratch;
  // With newlines these lines take 135, 136 and 134 bytes, 405 in all. That is the first count in
  // the expectations.
  std::string a = sized_line(134, 'a'), b = sized_line(135, 'b'), c = sized_line(133, 'c');
  ASSERT_EQ(a.size(), 134u);
  std::string source = a + "\n" + b + "\n" + c + "\n";

  struct Case {
    std::size_t cap;
    ExcerptStats stats;
    std::string written;
  };
  // Cap 404 holds b and c (136 + 134 = 270) but not a as well. Cap 150 holds only c, because c
  // with b would need 270. Cap 133 cannot fit c's 134 bytes, so nothing is written and the older
  // lines are not tried.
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

// The middle line holds bytes that are not UTF-8. It adds 1 to the third count, and only the two
// good lines are written: 121 + 122 = 243 bytes.
TEST(EchoCommuneExtract, InvalidUtf8LineIsCountedAndSkipped) {
  selfcheck::ScratchDir scratch;
  std::string first = sized_line(120, 'x'), last = sized_line(121, 'y');
  auto got =
      run(scratch, first + "\n" + line_of("user", "\"bad \xff\xfe\"") + "\n" + last + "\n", 65536);
  ASSERT_TRUE(got.stats.has_value());
  EXPECT_EQ(*got.stats, (ExcerptStats{243, 2, 1}));
  EXPECT_EQ(got.written, first + "\n" + last + "\n");
}

TEST(EchoCommuneExtract, BadSequencesAnywhereInALine) {
  selfcheck::ScratchDir scratch;
  std::string first = sized_line(120, 'x'), last = sized_line(121, 'y');
  // These are a stray byte, an overlong form, an encoded surrogate, a code point above U+10FFFF, a
  // cut sequence and a lone continuation byte.
  const std::string_view bad[] = {"\xFF",     "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                  "\xE2\x82", "\x80"};
  for (std::string_view sequence : bad) {
    // At every place within and around a run of sixteen ASCII bytes.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string text = "0123456789abcdef!";
      text.insert(at, sequence);
      auto got = run(
          scratch, first + "\n" + line_of("user", "\"" + text + "\"") + "\n" + last + "\n", 65536);
      ASSERT_TRUE(got.stats.has_value());
      EXPECT_EQ(*got.stats, (ExcerptStats{243, 2, 1})) << "at " << at << ": " << text;
    }
  }
}

// Hostile nesting costs one dropped line: the lines around it are judged as
// ever, and it counts neither as kept nor as unreadable.
TEST(EchoCommuneExtract, DeeplyNestedLineIsDropped) {
  selfcheck::ScratchDir scratch;
  // Opening and closing brackets of 10 MiB each make a 20 MiB content value.
  constexpr std::size_t kDeep = 10u * 1024 * 1024;  // a line of 20 MiB
  std::string first = sized_line(120, 'x'), last = sized_line(121, 'y');
  std::string deep = line_of("user", std::string(kDeep, '[') + std::string(kDeep, ']'));
  // A 64 MiB cap is far above the whole source, so only the line's own nesting can drop it. The
  // third count of 0 shows it was not counted as bad UTF-8.
  auto got = run(scratch, first + "\n" + deep + "\n" + last + "\n", 64u << 20);
  ASSERT_TRUE(got.stats.has_value());
  EXPECT_EQ(*got.stats, (ExcerptStats{243, 2, 0}));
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
  // One line of 300 KiB sits between two short ones. All three must come out whole and in order.
  std::string big = sized_line(300 * 1024, 'z');
  std::string small = sized_line(120, 's');
  std::string source = small + "\n" + big + "\n" + small + "\n";
  // The 1 MiB cap holds the whole source, so every line is kept.
  auto got = run(scratch, source, 1 << 20);
  ASSERT_TRUE(got.stats.has_value());
  EXPECT_EQ(got.stats->lines, 3u);
  EXPECT_EQ(got.written, source);
}

TEST(EchoCommuneExtract, ReplacesAnExistingDestination) {
  selfcheck::ScratchDir scratch;
  // A longer file is already at the destination. The result must contain only the new excerpt,
  // with none of the 1000 bytes left over.
  selfcheck::write_file(scratch.path() / "dst.jsonl", std::string(1000, 'o'));
  std::string a = sized_line(110, 'a');
  auto got = run(scratch, a + "\n", 65536);
  EXPECT_EQ(got.written, a + "\n");
}

TEST(EchoCommuneExtract, MissingSourceLeavesNoDestination) {
  selfcheck::ScratchDir scratch;
  fs::path dst = scratch.path() / "dst.jsonl";
  // The destination is not created, and the NotFound error maps to Missing, not to an I/O error.
  auto got = extract_excerpt(scratch.path() / "absent.jsonl", dst, kNow, 65536);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, platform::ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(excerpt_source_of(got), ExcerptSource(excerpt_source::Missing{}));
}

TEST(EchoCommuneExtract, UnreadableSourceIsAnIoError) {
  selfcheck::ScratchDir scratch;
  // A directory exists under the source's name, so it is present but cannot be read as a
  // transcript.
  fs::create_directory(scratch.path() / "dir.jsonl");
  fs::path dst = scratch.path() / "dst.jsonl";
  auto got = extract_excerpt(scratch.path() / "dir.jsonl", dst, kNow, 65536);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(fs::exists(dst));
  auto source = excerpt_source_of(got);
  ASSERT_TRUE(std::holds_alternative<excerpt_source::IoErr>(source)) << debug_text(source);
  // An I/O error moves the cursor on, and its fields carry zero counts and the io_err tag.
  EXPECT_TRUE(should_bump_cursor(source));
  EXPECT_EQ(excerpt_source_fields(source), (ExcerptFields{0, 0, 0, "io_err"}));
}

// Only a regular file is read, opened without waiting: a FIFO in the
// transcript's place is an I/O error at once, so the cursor moves on; a link
// to a transcript is followed. Each call runs in a child under a deadline, so
// that one that waits fails the case instead of holding the suite.
TEST(EchoCommuneExtract, OnlyARegularSourceIsRead) {
  selfcheck::ScratchDir scratch;
  const std::string line = sized_line(110, 'a');
  selfcheck::write_file(scratch.path() / "transcript.jsonl", line + "\n");
  // A FIFO would block a plain open for reading until a writer came. That is why each case runs in
  // a child process.
  ASSERT_EQ(::mkfifo((scratch.path() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink(scratch.path() / "transcript.jsonl", scratch.path() / "linked.jsonl");
  const struct {
    const char* source;
    std::string outcome;
  } cases[] = {
      {"fifo.jsonl", "io_err, no destination"},
      {"linked.jsonl", "ok, " + line + "\n"},
  };
  for (const auto& c : cases) {
    const fs::path dst = scratch.path() / (std::string(c.source) + ".out");
    // The child reports the tag and the destination's content as one string, so a single
    // comparison checks both.
    test_child::Child child([&] {
      auto got = extract_excerpt(scratch.path() / c.source, dst, kNow, 65536);
      const ExcerptFields fields = excerpt_source_fields(excerpt_source_of(got));
      return std::string(fields.tag) + ", " +
             (fs::exists(dst) ? selfcheck::read_file(dst) : "no destination");
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // "<hung>" stands in when the child gives no result by the deadline, which makes a blocked
    // open fail the case.
    EXPECT_EQ(child.result_by(deadline).value_or("<hung>"), c.outcome) << c.source;
  }
}

// The destination is replaced, never written through: a link there to a
// file elsewhere leaves that file as it was.
TEST(EchoCommuneExtract, LinkAtTheDestinationIsReplaced) {
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "elsewhere.txt", "keep");
  fs::create_symlink(scratch.path() / "elsewhere.txt", scratch.path() / "dst.jsonl");
  std::string a = sized_line(110, 'a');
  auto got = run(scratch, a + "\n", 65536);
  ASSERT_TRUE(got.stats.has_value()) << got.stats.error().message;
  EXPECT_EQ(selfcheck::read_file(scratch.path() / "elsewhere.txt"), "keep");
  // symlink_status does not follow links, so this shows that dst.jsonl itself is now a regular
  // file and not the old link.
  EXPECT_EQ(fs::symlink_status(scratch.path() / "dst.jsonl").type(), fs::file_type::regular);
  EXPECT_EQ(got.written, a + "\n");
  // No temporary sibling remains after a successful replace.
  EXPECT_FALSE(fs::exists(scratch.path() / "dst.jsonl.tmp"));
}

// Whatever keeps the destination from being created, the source was there:
// an I/O failure that moves the cursor on, never Missing.
TEST(EchoCommuneExtract, DestinationThatCannotBeCreated) {
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "src.jsonl", sized_line(110, 'a') + "\n");
  fs::create_directory(scratch.path() / "taken");
  // "taken" is a directory in the destination's place, and "no-such-dir" has no parent directory.
  // Both keep the destination from being created.
  for (const char* dst : {"taken", "no-such-dir/dst.jsonl"}) {
    SCOPED_TRACE(dst);
    auto got = extract_excerpt(scratch.path() / "src.jsonl", scratch.path() / dst, kNow, 65536);
    ASSERT_FALSE(got.has_value());
    auto source = excerpt_source_of(got);
    EXPECT_TRUE(std::holds_alternative<excerpt_source::IoErr>(source)) << debug_text(source);
    EXPECT_TRUE(should_bump_cursor(source));
    EXPECT_EQ(excerpt_source_fields(source), (ExcerptFields{0, 0, 0, "io_err"}));
    // A failed create leaves no temporary sibling behind either.
    EXPECT_FALSE(fs::exists(scratch.path() / (std::string(dst) + ".tmp")));
  }
}

TEST(EchoCommuneSource, OkCarriesItsCounts) {
  // A successful result maps to the ok tag with its three counts passed through unchanged, and it
  // also moves the cursor on.
  platform::IoResult<ExcerptStats> ok = ExcerptStats{7, 1, 2};
  auto source = excerpt_source_of(ok);
  EXPECT_TRUE(should_bump_cursor(source));
  EXPECT_EQ(excerpt_source_fields(source), (ExcerptFields{7, 1, 2, "ok"}));
}

}  // namespace

}  // namespace echo_commune_test
