// Soft assertion: logs "Unexpected condition <description>" at INFO when the
// condition fails and the caller goes on. Never aborts, never throws.
// A condition a peer's request can break (a short chunk key, a zero group)
// fails as often as the peer sends it, so each calling line has its own
// limit: a burst per window, then " unlogged=N" on the next line written.
#pragma once

#include <string>

// `file` and `line` name the calling line (the defaults take the caller's).
void Assert(bool condition, const std::string& description, const char* file = __builtin_FILE(),
            int line = __builtin_LINE());
