// Echo-commune excerpts: the conversational lines of a Claude Code transcript
// written after a given instant, cut from the oldest end to a byte cap, and
// the outcome of one extraction as the caller reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

namespace vrel::echo_commune {

// Counts of one extraction.
struct ExcerptStats {
  std::size_t bytes = 0;       // written, one "\n" per line included
  std::size_t lines = 0;       // written
  std::size_t unreadable = 0;  // source lines that were not UTF-8 or failed to read

  bool operator==(const ExcerptStats&) const = default;
};

// The outcome of one extraction as the caller sees it.
namespace excerpt_source {
struct Ok {
  ExcerptStats stats;
  bool operator==(const Ok&) const = default;
};
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct IoErr {
  std::string message;
  bool operator==(const IoErr&) const = default;
};
}  // namespace excerpt_source

using ExcerptSource = std::variant<excerpt_source::Ok, excerpt_source::Missing, excerpt_source::IoErr>;

// Ok with the statistics; a not-found error is Missing; any other error IoErr
// with the error's text.
ExcerptSource excerpt_source_of(const platform::IoResult<ExcerptStats>& result);

std::string debug_text(const ExcerptSource& source);

// Whether one transcript line belongs in an excerpt whose window starts after
// `since`: stamped later than `since`, and user text or assistant text/thinking.
bool keep_line(std::string_view line, std::int64_t since);

// Reads `src_jsonl` once, keeps the lines keep_line accepts, drops the oldest
// until the rest fits `cap_bytes`, and replaces `dst` with them (through a
// ".tmp" sibling renamed over it, only after the source was read to its end:
// a link at `dst` is replaced, not written through). The source is read only
// when it is a regular file, opened without blocking (a final link is
// followed); a FIFO, a device or a directory there is an error of kind
// Other. The error is that of opening the source, making the destination or
// writing to it; only a missing source is NotFound.
platform::IoResult<ExcerptStats> extract_excerpt(const std::filesystem::path& src_jsonl,
                                                 const std::filesystem::path& dst, std::int64_t since,
                                                 std::size_t cap_bytes);

// True for Ok and IoErr (the window counts as consumed), false for Missing.
bool should_bump_cursor(const ExcerptSource& source);

// The counts and tag that the caller reports.
struct ExcerptFields {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::size_t unreadable = 0;
  std::string_view tag;  // "ok", "missing" or "io_err"

  bool operator==(const ExcerptFields&) const = default;
};

std::string debug_text(const ExcerptFields& fields);

// Ok gives its statistics and "ok"; Missing (0, 0, 0, "missing"); IoErr
// (0, 0, 0, "io_err").
ExcerptFields excerpt_source_fields(const ExcerptSource& source);

}  // namespace vrel::echo_commune
