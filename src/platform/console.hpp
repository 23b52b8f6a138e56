// Standard output and error of the modules. Writes go to the process streams,
// or, while a Capture is alive on the calling thread, into that capture: the
// self-check runner captures each check's output this way, and a check can
// capture what a module prints.
#pragma once

#include <string>
#include <string_view>

namespace platform::console {

void out(std::string_view text);
void err(std::string_view text);

// Collects what this thread writes to out() and err() while it lives; the
// innermost capture of a thread takes the text.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  const std::string& out_text() const { return out_; }
  const std::string& err_text() const { return err_; }
  // Both streams in the order written.
  const std::string& combined() const { return combined_; }

 private:
  friend void out(std::string_view);
  friend void err(std::string_view);
  Capture* outer_;
  std::string out_;
  std::string err_;
  std::string combined_;
};

}  // namespace platform::console
