// The two loggers of the calling thread's stack, for the "this should not
// happen" paths that go on running. Any thread may call them; they allocate,
// so the fatal-signal path (Thread::SignalHandler) writes its frames itself.
#pragma once

// Writes the calling thread's stack (up to 32 frames) to the log, or the
// "no symbols" note when none can be had. Only when the general topic logs ERR.
void LogCallerBacktrace();

// Logs the calling thread's stack (at most 11 symbol lines, INFO on the
// general topic) next to a failure that should never happen.
void DumpStack();
