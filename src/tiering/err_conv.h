// The table from a result code to a system error number that the tiered
// chunk's record and lifecycle operations answer with (their callers turn
// the number back with SysErrToZarnErr). Stateless.
#pragma once

#include "common/zarn_err.h"

namespace tiering {

// Codes above 42 give 1.
int ZarnErrToSysErr(ZarnErr err) noexcept;

}  // namespace tiering
