/*
 * Keeps the fuzz targets in a list that add fills during static initialization, and decides how a
 * broken rule fails. expect either throws Failure or writes a line to the report descriptor and
 * aborts, depending on the mode set beforehand. scratch_dir makes one temporary directory on its
 * first call and removes it at exit. split_at_nul and valid_utf8 are helpers for targets' input.
 */
#include "fuzz_target.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "platform/env.hpp"

namespace fuzz {

namespace {

// A function-local static, so add, run from other files' static initializers, never meets an
// unconstructed vector.
std::vector<Registered>& registry() {
  static std::vector<Registered> all;
  return all;
}

OnFailure on_failure = OnFailure::Abort;
int report_fd = 2;

}  // namespace

const std::vector<Registered>& targets() { return registry(); }

bool add(std::string name, Target run) {
  registry().push_back({std::move(name), run});
  return true;
}

void set_on_failure(OnFailure mode) { on_failure = mode; }

void set_report_fd(int fd) { report_fd = fd; }

void expect(bool ok, std::string_view what) {
  if (ok) {
    return;
  }
  if (on_failure == OnFailure::Throw) {
    throw Failure(std::string(what));
  }
  const std::string line = "fuzz rule broken: " + std::string(what) + "\n";
  // A raw write to the descriptor, not a stream, so the line reaches the copy of standard error
  // just before the abort.
  [[maybe_unused]] const auto written = ::write(report_fd, line.data(), line.size());
  std::abort();
}

const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (platform::env::temp_dir() / "vrel-fuzz-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the directory's path.
    expect(::mkdtemp(pattern.data()) != nullptr, "cannot make a scratch directory");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratch_dir(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

std::vector<std::string> split_at_nul(std::string_view input) {
  std::vector<std::string> pieces;
  while (true) {
    // Example: "a\0\0b" yields "a", "", "b"; at npos the substring is the whole rest.
    const auto nul = input.find('\0');
    pieces.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) {
      return pieces;
    }
    input.remove_prefix(nul + 1);
  }
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length; a code below its length's minimum is overlong, e.g. E0 80 80
    // decodes to 0, under 0x800.
    const unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace fuzz
