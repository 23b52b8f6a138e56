/*
 * Reads ZYK_TRACE on each call, so a change made while the program runs takes effect.
 */
#include "common/trace.hpp"

#include "platform/env.hpp"

namespace common::trace {

bool enabled() {
  auto value = platform::env::get("ZYK_TRACE");
  return value && !value->empty() && *value != "0";
}

}  // namespace common::trace
