#include "vrel/echo_commune.hpp"

#include <fmt/format.h>

#include <deque>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/files.hpp"

namespace vrel::echo_commune {

namespace {

using common::json::Json;

// The value at "/message/content", or null when there is none.
const Json* message_content(const Json& top) {
  auto message = top.find("message");
  if (message == top.end() || !message->is_object()) {
    return nullptr;
  }
  auto content = message->find("content");
  return content == message->end() ? nullptr : &*content;
}

bool has_item_of_type(const Json& items, std::initializer_list<std::string_view> types) {
  for (const auto& item : items) {
    if (!item.is_object()) {
      continue;
    }
    auto type = item.find("type");
    if (type == item.end() || !type->is_string()) {
      continue;
    }
    const auto& text = type->get_ref<const std::string&>();
    for (std::string_view wanted : types) {
      if (text == wanted) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool keep_line(std::string_view line, std::int64_t since) {
  Json top = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (top.is_discarded() || !top.is_object()) {
    return false;
  }
  auto stamp = top.find("timestamp");
  if (stamp == top.end() || !stamp->is_string()) {
    return false;
  }
  auto when = common::time::parse_rfc3339(stamp->get_ref<const std::string&>());
  if (!when || when->epoch <= since) {
    return false;
  }
  auto type = top.find("type");
  std::string_view kind;
  if (type != top.end() && type->is_string()) {
    kind = type->get_ref<const std::string&>();
  }
  const Json* content = message_content(top);
  if (kind == "user") {
    if (content == nullptr) {
      return false;
    }
    if (content->is_string() || content->is_object()) {
      return true;
    }
    if (content->is_array()) {
      return !has_item_of_type(*content, {"tool_result"});
    }
    return false;
  }
  if (kind == "assistant") {
    return content != nullptr && content->is_array() && has_item_of_type(*content, {"text", "thinking"});
  }
  return false;
}

platform::IoResult<ExcerptStats> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                 const std::filesystem::path& dst, std::int64_t since,
                                                 std::size_t cap_bytes) {
  VREL_TRY_ASSIGN(auto reader, platform::files::LineReader::open(src_jsonl));
  ExcerptStats stats;
  // The newest kept lines that fit the cap; older ones are dropped as soon as
  // the total passes it, which leaves the same lines as cutting after the read.
  std::deque<std::string> kept;
  std::size_t total = 0;
  std::string line;
  for (;;) {
    auto got = reader.next_line(line);
    if (!got) {
      ++stats.unreadable;  // the reader stops after a failed read
      break;
    }
    if (!*got) {
      break;
    }
    if (!common::text::is_valid_utf8(line)) {
      ++stats.unreadable;
      continue;
    }
    if (!keep_line(line, since)) {
      continue;
    }
    total += line.size() + 1;
    kept.push_back(std::move(line));
    line.clear();
    while (total > cap_bytes && !kept.empty()) {
      total -= kept.front().size() + 1;
      kept.pop_front();
    }
  }
  VREL_TRY_ASSIGN(auto writer, platform::files::Writer::create(dst));
  for (auto& text : kept) {
    text.push_back('\n');
    VREL_TRY(writer.write_all(text));
    stats.bytes += text.size();
    stats.lines += 1;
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
    return fmt::format("Ok(ExcerptStats {{ bytes: {}, lines: {}, unreadable: {} }})", ok->stats.bytes,
                       ok->stats.lines, ok->stats.unreadable);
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
