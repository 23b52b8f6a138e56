// Bounded waits for a file lock: they give up by their deadline while another
// open file holds the lock, and take it once that holder lets go.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "selfcheck/check.hpp"

namespace file_lock_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each `::open` creates its own open file description, so two calls on one path give two
// independent lock holders within this process.
platform::Fd open_file(const fs::path& path) {
  platform::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; an invalid
  // descriptor is still returned and fails the later assertions.
  EXPECT_TRUE(fd.valid()) << path;
  return fd;
}

TEST(FileLock, BoundedWaitGivesUpByItsDeadline) {
  const selfcheck::ScratchDir dir;
  const fs::path path = dir.path() / "lock";
  platform::Fd holder = open_file(path);
  ASSERT_EQ(platform::file_lock::lock_exclusive(holder.get()), 0);

  platform::Fd waiter = open_file(path);
  const auto start = Clock::now();
  // The second descriptor conflicts with `holder`'s lock, so the bounded wait must end with
  // `ETIMEDOUT` instead of blocking.
  EXPECT_EQ(platform::file_lock::lock_exclusive(waiter.get(), start + 100ms), ETIMEDOUT);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 100ms);
  // The upper bound is generous, so a loaded machine does not fail the test, but it still catches
  // a wait that ignores its deadline.
  EXPECT_LT(waited, 2s);

  // Taken without a deadline. A second attempt from this same process, 50 ms later, must still
  // time out, so each call holds its own lock.
  const auto directory = platform::file_lock::lock_directory(dir.path());
  ASSERT_TRUE(directory.has_value());
  const auto second = platform::file_lock::lock_directory(dir.path(), Clock::now() + 50ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().os_error, ETIMEDOUT);
}

TEST(FileLock, BoundedWaitTakesTheLockOnceReleased) {
  const selfcheck::ScratchDir dir;
  const fs::path path = dir.path() / "lock";
  platform::Fd holder = open_file(path);
  ASSERT_EQ(platform::file_lock::lock_exclusive(holder.get()), 0);
  // Releases the holder's lock after 50 ms while the main thread waits with a 5 s deadline, which
  // it must reach with 0 long before then.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    ::flock(holder.get(), LOCK_UN);
  });
  platform::Fd waiter = open_file(path);
  EXPECT_EQ(platform::file_lock::lock_exclusive(waiter.get(), Clock::now() + 5s), 0);
  // Joined before `holder` goes out of scope, since the thread uses it by reference.
  release.join();
}

}  // namespace

}  // namespace file_lock_test
