// Log helpers of the chunk store: the caller backtrace that goes with the
// "this should not happen" warnings. Any thread may call them.
#pragma once

#include "common/backtrace.h"
#include "common/logger.h"
