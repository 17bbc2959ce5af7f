// Logs the calling thread's stack (at most 11 symbol lines, INFO on the
// general topic) next to a failure that should never happen. Any thread.
#pragma once

void DumpStack();
