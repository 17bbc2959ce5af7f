// The commit words of an erasure-coded write and the commit states a write
// goes through. On the wire a word is a bare signed 64-bit little-endian
// integer on the connection that carried the slave's head; besides these
// five values a slave answers the commit order with its `lcnt` or a negated
// ZarnErr. Plain values; any thread.
#pragma once

#include <cstdint>

struct WriteStatus {
  static constexpr int64_t kStart = 0;  // the slave's word once its data arrived
  static constexpr int64_t kPreCommit = 1;  // a state name only; never sent
  static constexpr int64_t kDoCommit = 2;
  static constexpr int64_t kCommited = 3;
  static constexpr int64_t kAbort = 4;

  // "Start" … "Abort"; "<Invalid>" for any other value, negative ones too.
  static const char* ToStr(int64_t status);
};
