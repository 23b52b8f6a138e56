// The trace switch: ZYK_TRACE set, valid text, non-empty and not "0".
#pragma once

namespace common::trace {

bool enabled();

}  // namespace common::trace
