#include "vrel/echo_commune.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/files.hpp"
#include "platform/replace.hpp"

namespace vrel::echo_commune {

namespace {

// The deepest nesting a transcript line may have: the one limit of every JSON
// reader. Real lines are a few levels deep; a deeper line is dropped as
// malformed as soon as it passes the limit.
constexpr std::size_t kMaxDepth = common::json::kMaxDepth;

// Where a value lies, as far as the rules care.
enum class Role : std::uint8_t {
  Other,      // only checked for form
  Top,        // the line's object
  Timestamp,  // its "timestamp"
  Kind,       // its "type"
  Message,    // its "message"
  Content,    // "content" of the message object; as a container, the content array
  Item,       // an item of the content array; as a container, an item object
  ItemType,   // "type" of an item object
};

enum class Container : std::uint8_t { Object, Array };

struct Frame {
  Container container;
  Role role;
};

enum class Kind : std::uint8_t { None, User, Assistant };
enum class Shape : std::uint8_t { Absent, Text, Object, Array, Scalar };
enum class ItemKind : std::uint8_t { None, ToolResult, Conversation };

// What the rules take from one line. Of a key that occurs twice in one object
// the last value counts, so each value overwrites what an earlier one set.
struct Facts {
  bool stamp_after = false;  // a valid time stamp later than `since`
  Kind kind = Kind::None;
  Shape content = Shape::Absent;   // of the value at "/message/content"
  bool tool_result_item = false;   // the content array has an item of type "tool_result"
  bool conversation_item = false;  // ... of type "text" or "thinking"
  ItemKind item = ItemKind::None;  // the type of the item object being read

  void set_content(Shape shape) {
    content = shape;
    tool_result_item = false;
    conversation_item = false;
  }

  bool keep() const {
    if (!stamp_after) {
      return false;
    }
    switch (kind) {
      case Kind::User:
        return content == Shape::Text || content == Shape::Object ||
               (content == Shape::Array && !tool_result_item);
      case Kind::Assistant:
        return content == Shape::Array && conversation_item;
      case Kind::None:
        break;
    }
    return false;
  }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A byte that ends a run of plain string bytes: a quote, a backslash or a
// control character.
bool ends_plain_run(char c) {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first byte from `p` that ends a run of plain string bytes, or `end`.
// Eight bytes at a time while none of them does.
const char* skip_plain(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    if ((has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\')) |
         below_space) != 0) {
      break;
    }
    p += 8;
  }
  while (p < end && !ends_plain_run(*p)) {
    ++p;
  }
  return p;
}

// The value of four hex digits at `p`, or -1.
int hex4(const char* p, const char* end) {
  if (end - p < 4) {
    return -1;
  }
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

bool is_high_surrogate(int cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(int cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

// The text of a string body whose escapes were checked.
void unescape(std::string_view raw, std::string& out) {
  out.clear();
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    if (*p != '\\') {
      out.push_back(*p++);
      continue;
    }
    const char c = p[1];
    p += 2;
    if (c == 'u') {
      auto cp = static_cast<char32_t>(hex4(p, end));
      p += 4;
      if (is_high_surrogate(static_cast<int>(cp))) {
        const auto low = static_cast<char32_t>(hex4(p + 2, end));
        p += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      common::text::append_utf8(out, cp);
      continue;
    }
    // \b \f \n \r \t stand for control characters, \" \\ \/ for themselves.
    constexpr std::string_view kNames = "bfnrt";
    constexpr std::string_view kControls = "\b\f\n\r\t";
    const std::size_t at = kNames.find(c);
    out.push_back(at == std::string_view::npos ? c : kControls[at]);
  }
}

// Reads one transcript line as strict JSON (RFC 8259, after an optional
// byte order mark) without building it, iteratively and to a bounded depth,
// and gathers the facts the rules need on the way. The line must be valid
// UTF-8; bytes above 0x7F are then only passed over inside strings.
class LineScan {
 public:
  LineScan(std::string_view line, std::int64_t since)
      : p_(line.data()), end_(line.data() + line.size()), since_(since) {}

  // Whether the line is a JSON object that the rules keep.
  bool keep() {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(kBom)) {
      p_ += kBom.size();
    }
    skip_space();
    // Only an object can pass, so nothing else needs reading.
    return p_ < end_ && *p_ == '{' && read_document() && facts_.keep();
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
      ++p_;
    }
  }

  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool read_document() {
    Role role = Role::Top;
    for (;;) {
      // A value of `role` is due.
      skip_space();
      if (p_ == end_) {
        return false;
      }
      if (*p_ == '{' || *p_ == '[') {
        const Container container = *p_ == '{' ? Container::Object : Container::Array;
        ++p_;
        if (depth_ == kMaxDepth) {
          return false;
        }
        open(role, container);
        skip_space();
        if (!eat(container == Container::Object ? '}' : ']')) {
          if (!next_member(role)) {
            return false;
          }
          continue;
        }
        close();
      } else if (!read_scalar(role)) {
        return false;
      }
      // A value is complete: close the containers it completes, up to the
      // next member or the end of the line.
      for (;;) {
        skip_space();
        if (depth_ == 0) {
          return p_ == end_;
        }
        if (eat(',')) {
          if (!next_member(role)) {
            return false;
          }
          break;
        }
        if (!eat(stack_[depth_ - 1].container == Container::Object ? '}' : ']')) {
          return false;
        }
        close();
      }
    }
  }

  // Moves to the next value of the innermost container: past its key in an
  // object. `role` becomes the value's.
  bool next_member(Role& role) {
    const Frame& frame = stack_[depth_ - 1];
    if (frame.container == Container::Array) {
      role = frame.role == Role::Content ? Role::Item : Role::Other;
      return true;
    }
    skip_space();
    const bool named =
        frame.role == Role::Top || frame.role == Role::Message || frame.role == Role::Item;
    std::string_view key;
    if (!read_string(named ? &key : nullptr)) {
      return false;
    }
    skip_space();
    if (!eat(':')) {
      return false;
    }
    role = Role::Other;
    if (frame.role == Role::Top) {
      if (key == "timestamp") {
        role = Role::Timestamp;
      } else if (key == "type") {
        role = Role::Kind;
      } else if (key == "message") {
        role = Role::Message;
      }
    } else if (frame.role == Role::Message) {
      role = key == "content" ? Role::Content : Role::Other;
    } else if (frame.role == Role::Item) {
      role = key == "type" ? Role::ItemType : Role::Other;
    }
    return true;
  }

  // Notes a container value of `role` and enters it.
  void open(Role role, Container container) {
    const bool object = container == Container::Object;
    Role inner = Role::Other;
    switch (role) {
      case Role::Top:
        inner = Role::Top;
        break;
      case Role::Message:
        facts_.set_content(Shape::Absent);
        inner = object ? Role::Message : Role::Other;
        break;
      case Role::Content:
        facts_.set_content(object ? Shape::Object : Shape::Array);
        inner = object ? Role::Other : Role::Content;
        break;
      case Role::Item:
        facts_.item = ItemKind::None;
        inner = object ? Role::Item : Role::Other;
        break;
      default:
        note_other(role);
        break;
    }
    stack_[depth_++] = Frame{container, inner};
  }

  void close() {
    if (stack_[--depth_].role == Role::Item) {
      facts_.tool_result_item |= facts_.item == ItemKind::ToolResult;
      facts_.conversation_item |= facts_.item == ItemKind::Conversation;
    }
  }

  // Notes a value of `role` that is not what the role looks for.
  void note_other(Role role) {
    switch (role) {
      case Role::Timestamp:
        facts_.stamp_after = false;
        break;
      case Role::Kind:
        facts_.kind = Kind::None;
        break;
      case Role::Message:
        facts_.set_content(Shape::Absent);
        break;
      case Role::Content:
        facts_.set_content(Shape::Scalar);
        break;
      case Role::ItemType:
        facts_.item = ItemKind::None;
        break;
      default:
        break;
    }
  }

  bool read_scalar(Role role) {
    if (*p_ == '"') {
      const bool wanted = role == Role::Timestamp || role == Role::Kind || role == Role::ItemType;
      std::string_view text;
      if (!read_string(wanted ? &text : nullptr)) {
        return false;
      }
      note_text(role, text);
      return true;
    }
    note_other(role);
    switch (*p_) {
      case 't':
        return read_word("true");
      case 'f':
        return read_word("false");
      case 'n':
        return read_word("null");
      default:
        return read_number();
    }
  }

  void note_text(Role role, std::string_view text) {
    switch (role) {
      case Role::Timestamp: {
        auto when = common::time::parse_rfc3339(text);
        facts_.stamp_after = when && when->epoch > since_;
        break;
      }
      case Role::Kind:
        facts_.kind = text == "user"        ? Kind::User
                      : text == "assistant" ? Kind::Assistant
                                            : Kind::None;
        break;
      case Role::Content:
        facts_.set_content(Shape::Text);
        break;
      case Role::ItemType:
        facts_.item = text == "tool_result"                  ? ItemKind::ToolResult
                      : text == "text" || text == "thinking" ? ItemKind::Conversation
                                                             : ItemKind::None;
        break;
      default:
        note_other(role);
        break;
    }
  }

  // A string at p_; `text`, when given, receives its value (a view of the
  // line, or of scratch_ when it holds escapes).
  bool read_string(std::string_view* text) {
    if (!eat('"')) {
      return false;
    }
    const char* start = p_;
    bool escaped = false;
    for (;;) {
      p_ = skip_plain(p_, end_);
      if (p_ == end_) {
        return false;
      }
      if (*p_ == '"') {
        break;
      }
      if (*p_ != '\\' || !read_escape()) {
        return false;  // a control character, or a bad escape
      }
      escaped = true;
    }
    std::string_view raw(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (text != nullptr) {
      if (escaped) {
        unescape(raw, scratch_);
        *text = scratch_;
      } else {
        *text = raw;
      }
    }
    return true;
  }

  // An escape at p_ (its backslash). A \u escape of a high surrogate must be
  // followed by one of a low surrogate; a low surrogate alone is refused.
  bool read_escape() {
    ++p_;
    if (p_ == end_) {
      return false;
    }
    switch (*p_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int cp = hex4(p_, end_);
        if (cp < 0) {
          return false;
        }
        p_ += 4;
        if (is_high_surrogate(cp)) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return false;
          }
          const int low = hex4(p_ + 2, end_);
          if (!is_low_surrogate(low)) {
            return false;
          }
          p_ += 6;
          return true;
        }
        return !is_low_surrogate(cp);
      }
      default:
        return false;
    }
  }

  bool read_word(std::string_view word) {
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(word)) {
      p_ += word.size();
      return true;
    }
    return false;
  }

  // A number at p_. Its form is JSON's; a number too large for a double
  // (rounding to infinity) is refused, one too small for it is zero.
  bool read_number() {
    const char* start = p_;
    eat('-');
    const char* int_begin = p_;
    if (p_ == end_ || !is_digit(*p_)) {
      return false;
    }
    if (!eat('0')) {
      while (p_ < end_ && is_digit(*p_)) {
        ++p_;
      }
    }
    const char* int_end = p_;
    const char* frac_begin = p_;
    if (eat('.')) {
      frac_begin = p_;
      if (p_ == end_ || !is_digit(*p_)) {
        return false;
      }
      while (p_ < end_ && is_digit(*p_)) {
        ++p_;
      }
    }
    const char* frac_end = p_;
    std::int64_t exponent = 0;
    if (eat('e') || eat('E')) {
      const bool negative = eat('-');
      if (!negative) {
        eat('+');
      }
      if (p_ == end_ || !is_digit(*p_)) {
        return false;
      }
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        if (exponent < 1'000'000'000) {
          exponent = exponent * 10 + (*p_ - '0');
        }
      }
      exponent = negative ? -exponent : exponent;
    }
    // The power of ten of the first digit that is not 0; a zero is finite.
    std::int64_t power = 0;
    if (const char* lead = std::find_if(int_begin, int_end, [](char c) { return c != '0'; });
        lead != int_end) {
      power = (int_end - lead - 1) + exponent;
    } else if (lead = std::find_if(frac_begin, frac_end, [](char c) { return c != '0'; });
               lead != frac_end) {
      power = -(lead - frac_begin + 1) + exponent;
    } else {
      return true;
    }
    // DBL_MAX is 1.797...e308: below 1e308 all is finite, from 1e309 nothing.
    if (power != 308) {
      return power < 308;
    }
    double value = 0;
    return std::from_chars(start, p_, value).ec == std::errc{};
  }

  const char* p_;
  const char* end_;
  std::int64_t since_;
  Facts facts_;
  std::array<Frame, kMaxDepth> stack_;
  std::size_t depth_ = 0;
  std::string scratch_;  // the text of an escaped string
};

// keep_line for a line known to be valid UTF-8.
bool keep_utf8_line(std::string_view line, std::int64_t since) {
  return LineScan(line, since).keep();
}

}  // namespace

bool keep_line(std::string_view line, std::int64_t since) {
  return common::text::is_valid_utf8(line) && keep_utf8_line(line, since);
}

platform::IoResult<ExcerptStats> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                 const std::filesystem::path& dst,
                                                 std::int64_t since, std::size_t cap_bytes) {
  // The transcript is Claude Code's file at the path it names, which may be
  // reached through a link of the user's: a final link is followed, but only
  // a regular file is read, so a FIFO or a device there never holds the read.
  VREL_TRY_ASSIGN(auto reader,
                  platform::files::LineReader::open(src_jsonl, platform::files::FinalLink::Follow));
  ExcerptStats stats;
  // The newest kept lines that fit the cap. Older ones are dropped before a
  // newer one is added, which leaves the same lines as cutting after the
  // read and never holds more than the cap.
  std::deque<std::string> kept;
  std::size_t total = 0;
  for (;;) {
    auto got = reader.next_line_view();
    if (!got) {
      ++stats.unreadable;  // the reader stops after a failed read
      break;
    }
    if (!*got) {
      break;
    }
    std::string_view line = **got;
    if (!common::text::is_valid_utf8(line)) {
      ++stats.unreadable;
      continue;
    }
    if (!keep_utf8_line(line, since)) {
      continue;
    }
    const std::size_t size = line.size() + 1;
    while (!kept.empty() && total + size > cap_bytes) {
      total -= kept.front().size() + 1;
      kept.pop_front();
    }
    if (size <= cap_bytes) {
      total += size;
      kept.emplace_back(line);
    }
  }
  // The destination is replaced whole, never written through: a link in its
  // place is replaced, and a failed write leaves the earlier file as it was.
  auto replaced = platform::replace::through_sibling(
      dst, common::vrelery::atomic_temp_sibling(dst),
      [&](platform::replace::Sibling& sibling) -> platform::IoResult<bool> {
        for (auto& text : kept) {
          text.push_back('\n');
          VREL_TRY(sibling.write_all(text));
          stats.bytes += text.size();
          stats.lines += 1;
        }
        return true;
      },
      platform::replace::OnFailedRename::RemoveSibling);
  if (!replaced) {
    // Only a missing source is Missing: a destination that cannot be made
    // (its directory gone, say) is an I/O failure the caller moves past.
    platform::IoError error = std::move(replaced).error();
    if (error.kind == platform::ErrorKind::NotFound) {
      error.kind = platform::ErrorKind::Other;
    }
    return std::unexpected(std::move(error));
  }
  return stats;
}

ExcerptSource excerpt_source_of(const platform::IoResult<ExcerptStats>& result) {
  if (result) {
    return excerpt_source::Ok{*result};
  }
  if (result.error().kind == platform::ErrorKind::NotFound) {
    return excerpt_source::Missing{};
  }
  return excerpt_source::IoErr{result.error().message};
}

bool should_bump_cursor(const ExcerptSource& source) {
  return !std::holds_alternative<excerpt_source::Missing>(source);
}

ExcerptFields excerpt_source_fields(const ExcerptSource& source) {
  if (const auto* ok = std::get_if<excerpt_source::Ok>(&source)) {
    return {ok->stats.bytes, ok->stats.lines, ok->stats.unreadable, "ok"};
  }
  if (std::holds_alternative<excerpt_source::Missing>(source)) {
    return {0, 0, 0, "missing"};
  }
  return {0, 0, 0, "io_err"};
}

std::string debug_text(const ExcerptSource& source) {
  if (const auto* ok = std::get_if<excerpt_source::Ok>(&source)) {
    return fmt::format("Ok(ExcerptStats {{ bytes: {}, lines: {}, unreadable: {} }})",
                       ok->stats.bytes, ok->stats.lines, ok->stats.unreadable);
  }
  if (const auto* err = std::get_if<excerpt_source::IoErr>(&source)) {
    return "IoErr(" + common::text::quoted(err->message) + ")";
  }
  return "Missing";
}

std::string debug_text(const ExcerptFields& fields) {
  return fmt::format("({}, {}, {}, {})", fields.bytes, fields.lines, fields.unreadable,
                     common::text::quoted(fields.tag));
}

}  // namespace vrel::echo_commune
