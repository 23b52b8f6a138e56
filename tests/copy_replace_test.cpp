// Fork copies and log relocation when the copy fails part-way (a file-size
// limit in a child) or the target is a planted link: never a half-made or
// redirected file; and a sibling a killed copy left read-only blocks no one.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "child_process.hpp"
#include "common/vrelery.hpp"
#include "live/fork.hpp"
#include "live/start.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "selfcheck/check.hpp"

namespace copy_replace_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using live::fork::fork_files_only;

constexpr rlim_t kLimit = 64 * 1024;
const std::string kBig(256 * 1024, 'x');

// Runs `body` in a child whose files may not grow past kLimit bytes; a write
// past it fails with "File too large" instead of killing the child.
std::string with_file_size_limit(const std::function<std::string()>& body) {
  test_child::Child child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
      kLimit, kLimit
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("<setrlimit failed>");
    return body();
  });
  return child.result();
}

class CopyReplace : public ::testing::Test {
 protected:
  selfcheck::ScratchHome home_;
  fs::path dir_;
  selfcheck::ScratchDir outside_;
  void SetUp() override { dir_ = v::psyche_dir(); }

  // A directory of the user nobody's own, holding the read-only file source.md.
  fs::path nobody_dir() {
    const fs::path dir = outside_.path() / "nobody";
    fs::create_directories(dir);
    selfcheck::write_file(dir / "source.md", "read-only source");
    EXPECT_EQ(::chmod((dir / "source.md").c_str(), 0444), 0);
    EXPECT_EQ(::chown(dir.c_str(), test_child::kNobody, test_child::kNobody), 0);
    return dir;
  }
};

TEST_F(CopyReplace, ForkCopyFailingPartWayLeavesTheEarlierTarget) {
  selfcheck::write_file(dir_ / "src.md", kBig);
  selfcheck::write_file(dir_ / "dst.md", "earlier");
  const std::string result = with_file_size_limit([] {
    auto forked = fork_files_only("src", "dst");
    return forked ? std::string("<forked>") : forked.error();
  });
  EXPECT_EQ(result, "COPY_FAILED:" + (dir_ / "src.md").native() + " -> " +
                        (dir_ / "dst.md").native() + " (File too large)");
  EXPECT_EQ(selfcheck::read_file(dir_ / "dst.md"), "earlier");
  EXPECT_FALSE(fs::exists(dir_ / "dst.md.tmp"));

  // The memformat copy fails alone: the fork goes on and says why.
  selfcheck::write_file(dir_ / "src.md", "ctx");
  selfcheck::write_file(dir_ / "src-memformat.xml", kBig);
  const std::string memformat = with_file_size_limit([] {
    platform::console::Capture capture;
    auto forked = fork_files_only("src", "mem");
    return (forked ? std::string() : forked.error()) + capture.err_text();
  });
  EXPECT_EQ(memformat, "[fork] memformat copy failed (non-fatal): File too large\n");
  EXPECT_EQ(selfcheck::read_file(dir_ / "mem.md"), "ctx");
  EXPECT_FALSE(fs::exists(dir_ / "mem-memformat.xml"));
  EXPECT_FALSE(fs::exists(dir_ / "mem-memformat.xml.tmp"));
}

TEST_F(CopyReplace, RelocationFailingPartWayLeavesTheEarlierCopy) {
  const fs::path log = outside_.path() / "agent.log";
  const fs::path dst = outside_.path() / "logs";
  selfcheck::write_file(log, kBig);
  fs::create_directories(dst);
  selfcheck::write_file(dst / "agent.log", "earlier copy");
  EXPECT_EQ(with_file_size_limit([&] {
              live::start::relocate_log_file(log, dst, "agent.log");
              return std::string();
            }),
            "");
  EXPECT_EQ(selfcheck::read_file(dst / "agent.log"), "earlier copy");
  EXPECT_TRUE(selfcheck::read_file(log) == kBig) << "the log was changed";
  EXPECT_FALSE(fs::exists(dst / "agent.log.tmp"));
}

// A link planted at the target is replaced by the copy, never written
// through, whether it points at a file or at nothing.
TEST_F(CopyReplace, LinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path victim = outside_.path() / "victim";
  const fs::path nowhere = outside_.path() / "nowhere";
  selfcheck::write_file(victim, "victim");
  selfcheck::write_file(dir_ / "src.md", "ctx");
  selfcheck::write_file(dir_ / "src-memformat.xml", "<m/>");
  fs::create_symlink(victim, dir_ / "to-file.md");
  fs::create_symlink(victim, dir_ / "to-file-memformat.xml");
  fs::create_symlink(nowhere, dir_ / "dangling.md");

  ASSERT_TRUE(fork_files_only("src", "to-file").has_value());
  ASSERT_TRUE(fork_files_only("src", "dangling").has_value());
  const fs::path log = outside_.path() / "agent.log";
  selfcheck::write_file(log, "log text");
  fs::create_symlink(victim, dir_ / "agent.log");
  live::start::relocate_log_file(log, dir_, "agent.log");

  EXPECT_EQ(selfcheck::read_file(victim), "victim");
  EXPECT_FALSE(fs::exists(nowhere));
  for (const auto& [name, text] :
       {std::pair{"to-file.md", "ctx"}, std::pair{"to-file-memformat.xml", "<m/>"},
        std::pair{"dangling.md", "ctx"}, std::pair{"agent.log", "log text"}}) {
    EXPECT_FALSE(fs::is_symlink(dir_ / name)) << name;
    EXPECT_EQ(selfcheck::read_file(dir_ / name), text) << name;
  }
}

// A copy of a read-only file killed between giving the sibling the source's
// bits and the rename leaves a sibling its owner may not write to. The next
// writer of the target replaces that sibling and goes on.
TEST_F(CopyReplace, ReadOnlySiblingLeftBehindDoesNotBlockTheTarget) {
  const fs::path dir = nobody_dir();
  const std::string failures = test_child::as_nobody([&] {
    const fs::path source = dir / "source.md";
    const fs::path target = dir / "target.md";
    const fs::path sibling = v::atomic_temp_sibling(target);
    const struct {
      const char* name;
      std::function<platform::IoResult<void>()> write;
      const char* text;
    } writers[] = {
        {"atomic_write_string", [&] { return v::atomic_write_string(target, "written"); },
         "written"},
        {"atomic_copy_file", [&] { return v::atomic_copy_file(source, target); },
         "read-only source"},
        {"atomic_update_string",
         [&] {
           return v::atomic_update_string(target, 1 << 20, platform::files::FinalLink::Refuse,
                                          [](const std::optional<std::string>&) {
                                            return std::optional<std::string>("updated");
                                          });
         },
         "updated"},
    };
    std::string out;
    for (const auto& writer : writers) {
      fs::remove(sibling);
      selfcheck::write_file(sibling, "half a cop");
      ::chmod(sibling.c_str(), 0444);
      if (::access(sibling.c_str(), W_OK) == 0) {
        return std::string("<the sibling is writable: not unprivileged>");
      }
      auto written = writer.write();
      auto text = platform::files::read(target);
      if (!written) {
        out += fmt::format("{}: {}\n", writer.name, written.error().message);
      } else if (!text || *text != writer.text) {
        out += fmt::format("{}: the target reads {}\n", writer.name, text ? *text : "nothing");
      } else if (fs::exists(sibling)) {
        out += fmt::format("{}: a sibling is left\n", writer.name);
      }
    }
    return out;
  });
  EXPECT_EQ(failures, "");
}

// A FIFO its owner may not write to at the sibling is not the sibling a
// killed copy leaves behind: it is never waited on nor removed, and every
// writer of the target fails at once with the error of its open.
TEST_F(CopyReplace, FifoAtTheSiblingFailsTheWriteAtOnce) {
  const fs::path dir = nobody_dir();
  const fs::path target = dir / "info.json";
  const fs::path sibling = v::atomic_temp_sibling(target);
  ASSERT_EQ(::mkfifo(sibling.c_str(), 0444), 0);
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(2); };
  const std::string outcome = test_child::as_nobody(
      [&] {
        const struct {
          const char* name;
          std::function<platform::IoResult<void>()> write;
        } writers[] = {
            {"atomic_write_string", [&] { return v::atomic_write_string(target, "written", soon()); }},
            {"atomic_update_string",
             [&] {
               return v::atomic_update_string(
                   target, 1 << 20, platform::files::FinalLink::Refuse,
                   [](const std::optional<std::string>&) { return std::optional<std::string>("updated"); },
                   soon());
             }},
            {"atomic_copy_file", [&] { return v::atomic_copy_file(dir / "source.md", target); }},
            {"lock_atomic_writes",
             [&]() -> platform::IoResult<void> {
               auto held = v::lock_atomic_writes(target);
               if (!held) return std::unexpected(held.error());
               return {};
             }},
        };
        std::string out;
        for (const auto& writer : writers) {
          auto written = writer.write();
          out += fmt::format("{}: {}\n", writer.name, written ? "written" : written.error().message);
        }
        return out;
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(10));
  std::string expected;
  for (const char* name : {"atomic_write_string", "atomic_update_string", "atomic_copy_file", "lock_atomic_writes"}) {
    expected += fmt::format("{}: {}: Permission denied\n", name, sibling.native());
  }
  EXPECT_EQ(outcome, expected);
  EXPECT_EQ(fs::symlink_status(sibling).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(target));
}

// Copies of one read-only file by several writers at once: a writer finds the
// sibling read-only because another has just given it the source's bits, and
// gone once it looks again because that one has renamed it over the target.
// It opens a fresh sibling and goes on.
TEST_F(CopyReplace, ReadOnlySiblingRenamedAwayMeanwhileIsNoObstacle) {
  constexpr int kCopiers = 4;
  constexpr int kCopiesEach = 2000;
  const fs::path dir = nobody_dir();
  const std::string outcome = test_child::as_nobody([&] {
    const fs::path source = dir / "source.md";
    const fs::path target = dir / "dst.log";
    if (::access(source.c_str(), W_OK) == 0) {
      return std::string("<the source is writable: not unprivileged>");
    }
    const auto texts = test_child::run_all(kCopiers, [&](int) {
      int failed = 0;
      std::string first;
      for (int n = 0; n < kCopiesEach; ++n) {
        auto copied = v::atomic_copy_file(source, target);
        if (!copied && failed++ == 0) first = copied.error().message;
      }
      return fmt::format("{} {}", failed, first);
    });
    int failed = 0;
    std::string errors;
    for (const auto& text : texts) {
      int n = 0;
      const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (parsed != std::errc() || *end != ' ') {
        errors += "; a copier said " + text;
        continue;
      }
      failed += n;
      if (end + 1 != text.data() + text.size()) errors += fmt::format("; {}", end + 1);
    }
    std::string out =
        fmt::format("{} of {} copies failed{}", failed, kCopiers * kCopiesEach, errors);
    auto copy = platform::files::read(target);
    if (!copy || *copy != "read-only source") out += "; the target is not the source";
    if (fs::exists(v::atomic_temp_sibling(target))) out += "; a sibling is left";
    return out;
  });
  RecordProperty("copies", outcome);
  EXPECT_EQ(outcome, fmt::format("0 of {} copies failed", kCopiers * kCopiesEach));
}

}  // namespace

}  // namespace copy_replace_test
