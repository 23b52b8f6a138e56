#include "common/wrapper_state.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/replace.hpp"

namespace common::wrapper_state {

namespace {

constexpr std::array<std::string_view, 3> kMembers = {"session_uuid", "gen",
                                                      "last_fresh_launch_epoch"};

// The record from its three values, whatever form held them.
std::expected<WrapperHandoffState, std::string> from_values(const json::Json& uuid,
                                                            const json::Json& gen,
                                                            const json::Json& epoch) {
  if (!uuid.is_string()) {
    return std::unexpected("session_uuid: expected a string");
  }
  auto gen_value = json::as_u32(gen);
  if (!gen_value) {
    return std::unexpected("gen: expected an integer from 0 to 4294967295");
  }
  auto epoch_value = json::as_u64(epoch);
  if (!epoch_value) {
    return std::unexpected(
        "last_fresh_launch_epoch: expected an integer from 0 to 18446744073709551615");
  }
  return WrapperHandoffState{uuid.get<std::string>(), *gen_value, *epoch_value};
}

}  // namespace

std::string debug_text(const WrapperHandoffState& state) {
  return fmt::format("WrapperHandoffState {{ session_uuid: {}, gen: {}, last_fresh_launch_epoch: {} }}",
                     text::quoted(state.session_uuid), state.gen, state.last_fresh_launch_epoch);
}

std::string to_text(const WrapperHandoffState& state) {
  json::Json doc = json::Json::object();
  doc["session_uuid"] = state.session_uuid;
  doc["gen"] = state.gen;
  doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
  return json::pretty(doc);
}

std::expected<WrapperHandoffState, std::string> from_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  const json::Json& doc = parsed->value;
  if (doc.is_array()) {
    if (doc.size() != kMembers.size()) {
      return std::unexpected(fmt::format("expected an array of 3 values, found {}", doc.size()));
    }
    return from_values(doc[0], doc[1], doc[2]);
  }
  if (!doc.is_object()) {
    return std::unexpected("expected an object or an array");
  }
  for (const auto& key : parsed->duplicate_keys) {
    for (auto member : kMembers) {
      if (key == member) {
        return std::unexpected(fmt::format("duplicate member {}", key));
      }
    }
  }
  for (auto member : kMembers) {
    if (!doc.contains(member)) {
      return std::unexpected(fmt::format("missing member {}", member));
    }
  }
  return from_values(doc.at(kMembers[0]), doc.at(kMembers[1]), doc.at(kMembers[2]));
}

fs::path temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension(".json.tmp");
  return temp;
}

platform::IoResult<void> write_atomic(const fs::path& path, const WrapperHandoffState& state) {
  return platform::replace::write_through(path, temp_path(path), to_text(state));
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path) {
  std::optional<WrapperHandoffState> taken;
  const auto take = [&] {
    auto text =
        platform::files::read_regular(path, kRecordMaxBytes, platform::files::FinalLink::Refuse);
    if (!text || !text::is_valid_utf8(*text)) {
      return;
    }
    auto state = from_text(*text);
    std::error_code ignored;
    fs::remove(path, ignored);
    if (state) {
      taken = *std::move(state);
    }
  };
  // Taken under the writers' lock on the temporary: no record can land
  // between the read and the removal, and only one reader takes a record.
  // Nothing is renamed: the temporary goes as the lock is given up.
  auto locked = platform::replace::through_sibling(
      path, temp_path(path), [&](platform::replace::Sibling&) -> platform::IoResult<bool> {
        take();
        return false;
      });
  // The fill never fails, so a failure came before it ran. Where the
  // directory may not be written there is no lock to be had, and no record
  // can be removed either: it is read all the same.
  if (!locked && platform::replace::cannot_write_directory(locked.error())) {
    take();
  }
  return taken;
}

}  // namespace common::wrapper_state
