/*
 * Self-checks that validate_agent_id rejects empty, traversal, over-long and punctuation-bearing
 * ids and accepts ordinary ones.
 */
#include "common/id_validate.hpp"
#include "common/text.hpp"
#include "selfcheck/check.hpp"

namespace id_validate_checks {

namespace {

using common::id_validate::validate_agent_id;
constexpr const char* kGroup = "common::id_validate::tests";

SELFCHECK(kGroup, rejects_hostile_ids) {
  std::vector<std::string> hostile = {"", "../x"};
  // Each entry becomes "a" + middle + "b", so only the middle character can cause the failure; the
  // NUL is given length one so that it is not lost.
  const std::string_view middles[] = {"/", "\\", " ", ";", "|", "&", "$",
                                      "`", "\"", "'", ".", "\n", std::string_view("\0", 1)};
  for (std::string_view middle : middles) {
    std::string id = "a";
    id += middle;
    id += 'b';
    hostile.push_back(std::move(id));
  }
  for (const auto& id : hostile) {
    SC_ASSERT_MSG(!validate_agent_id(id), "{} should fail", common::text::quoted(id));
  }
  // One character past the 64-character limit.
  SC_ASSERT_MSG(!validate_agent_id(std::string(65, 'x')), "65 chars should fail");
}

SELFCHECK(kGroup, accepts_reasonable_ids) {
  for (std::string_view id : {"alpha", "alpha-1", "a_b_c", "A1", "shiptora", "X-Y-Z-9"}) {
    SC_ASSERT_MSG(validate_agent_id(id).has_value(), "{} should pass", id);
  }
}

}  // namespace

}  // namespace id_validate_checks
