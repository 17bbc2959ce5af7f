// Which directory descriptor of an osd a chunk path is relative to. The
// numbers are those of the session file types kept in the sessions file and
// of the request roles, so they never change. Plain value; any thread.
#pragma once

#include <cstdint>

enum class OsdFDType : int32_t {
  kChunkFD = 0,  // "chunks": chunks outside any group
  kReplicaFD = 1,  // "replica": mirror groups, master and slave alike
  kStandbyFD = 2,  // the mounted standby copy's chunk directory
  kEcFD = 3,  // "ec": erasure-coded blocks
};

// Keeps 0 to 3; any other value is reported (Assert) and gives kReplicaFD.
OsdFDType OsdFDTypeFromInt(int value);
