// A read transaction on an SQLite file held by another process: while it
// lasts, no checkpoint can empty the file's WAL, which grows with every
// write.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "child_process.hpp"

namespace held_reader {

// Starts a forked child that opens `file` on a plain connection (one that
// neither checkpoints nor removes the WAL when it closes), begins a read
// transaction and holds it until release().
class HeldReader {
 public:
  explicit HeldReader(const std::filesystem::path& file)
      : held_(file.string() + ".held"), release_(file.string() + ".release") {
    child_ = std::make_unique<test_child::Child>([file, this] { return hold(file); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(held_) && child_->running() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~HeldReader() { (void)release(); }
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  // Whether the child holds its read transaction.
  bool held() const { return std::filesystem::exists(held_); }

  // Ends the transaction and the child: "released" when it held to the end.
  std::string release() {
    std::ofstream(release_).put('\n');
    return child_->result();
  }

 private:
  std::string hold(const std::filesystem::path& file) const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "open failed";
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_busy_timeout(db, 5000);
    std::string outcome = "no read transaction";
    sqlite3_stmt* read = nullptr;
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master", -1, &read, nullptr) == SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW) {
      std::ofstream(held_).put('\n');
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(release_) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      outcome = std::filesystem::exists(release_) ? "released" : "never released";
    }
    sqlite3_finalize(read);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return outcome;
  }

  std::string held_;
  std::string release_;
  std::unique_ptr<test_child::Child> child_;
};

}  // namespace held_reader
