// Log helpers of the chunk store: the caller backtrace that goes with the
// "this should not happen" warnings. Any thread may call them.
#pragma once

#include "common/logger.h"

// Writes the calling thread's stack (up to 32 frames) to the log, or the
// "no symbols" note when none can be had.
void LogCallerBacktrace();
