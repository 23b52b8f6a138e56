// Readers of a file that writers in other processes keep replacing: how many
// of the reads found something other than one of the whole texts.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "platform/files.hpp"

namespace torn_reads {

struct Reads {
  int reads = 0;
  int torn = 0;  // a missing file counts as torn
  std::vector<std::string> texts;  // the writers' texts
};

// Runs `write(i)` for i in [0, n) in n children and reads `target` until
// every child has ended.
inline Reads read_while_writing(const std::filesystem::path& target,
                                const std::set<std::string>& whole, int n,
                                const std::function<std::string(int)>& write) {
  std::vector<std::unique_ptr<test_child::Child>> children;
  for (int i = 0; i < n; ++i)
    children.push_back(std::make_unique<test_child::Child>([&write, i] { return write(i); }));
  Reads reads;
  while (std::any_of(children.begin(), children.end(), [](auto& c) { return c->running(); })) {
    auto text = platform::files::read(target);
    ++reads.reads;
    if (!text || !whole.contains(*text)) ++reads.torn;
  }
  for (auto& child : children) reads.texts.push_back(child->result());
  return reads;
}

}  // namespace torn_reads
