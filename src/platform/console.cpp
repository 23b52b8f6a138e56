/*
 * Routes module output either to the process streams or to the innermost live Capture of the
 * calling thread. Stream writes are made whole under a shared mutex and flushed. Captures form a
 * per-thread stack: each links to the one it shadows and restores it when destroyed, so nested
 * captures must end in reverse order.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <mutex>

namespace platform::console {

namespace {

thread_local Capture* innermost = nullptr;

std::mutex& stream_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_stream(std::FILE* stream, std::string_view text) {
  std::lock_guard held(stream_mutex());
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Capture::Capture() : outer_(innermost) { innermost = this; }

Capture::~Capture() { innermost = outer_; }

void out(std::string_view text) {
  if (Capture* capture = innermost) {
    capture->out_.append(text);
    capture->combined_.append(text);
    return;
  }
  write_stream(stdout, text);
}

void err(std::string_view text) {
  if (Capture* capture = innermost) {
    capture->err_.append(text);
    capture->combined_.append(text);
    return;
  }
  write_stream(stderr, text);
}

}  // namespace platform::console
