/*
 * Checks the trace switch for set, zero, empty, unset and arbitrary values of ZYK_TRACE. Each
 * check holds the module's environment lock while it changes the variable.
 */
#include "common/trace.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace trace_checks {

namespace {

using common::trace::enabled;
constexpr const char* kGroup = "common::trace::tests";

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("common::trace"); }

// A marked lock fails these checks at once: a failed trace check poisons the rest.
selfcheck::Held take_lock() { return selfcheck::hold(env_lock(), selfcheck::OnAbandoned::Fail); }

SELFCHECK(kGroup, enabled_true_when_one) {
  auto held = take_lock();
  platform::env::set("ZYK_TRACE", "1");
  SC_ASSERT(enabled());
  platform::env::unset("ZYK_TRACE");
}

SELFCHECK(kGroup, enabled_false_when_zero) {
  auto held = take_lock();
  platform::env::set("ZYK_TRACE", "0");
  // The result is taken and the variable unset before the assertion, so a failing check still
  // leaves ZYK_TRACE cleared.
  const bool on = enabled();
  platform::env::unset("ZYK_TRACE");
  SC_ASSERT_MSG(!on, "assertion failed: !enabled()");
}

SELFCHECK(kGroup, enabled_false_when_empty) {
  auto held = take_lock();
  platform::env::set("ZYK_TRACE", "");
  const bool on = enabled();
  platform::env::unset("ZYK_TRACE");
  SC_ASSERT_MSG(!on, "assertion failed: !enabled()");
}

SELFCHECK(kGroup, enabled_false_when_unset) {
  auto held = take_lock();
  // Unsets first, so the check does not depend on the environment the runner started with.
  platform::env::unset("ZYK_TRACE");
  SC_ASSERT(!enabled());
}

SELFCHECK(kGroup, enabled_true_for_arbitrary_truthy_string) {
  auto held = take_lock();
  // Any non-empty value other than "0" turns tracing on.
  platform::env::set("ZYK_TRACE", "yes");
  SC_ASSERT(enabled());
  platform::env::unset("ZYK_TRACE");
}

}  // namespace

}  // namespace trace_checks
