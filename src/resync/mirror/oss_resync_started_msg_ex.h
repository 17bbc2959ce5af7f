// Handler of the resync start notice (2087) on the host of the osd to be
// resynced: probes the osd's disk, closes the client sessions' open files
// of the osd's mirror (or, from an EC job, erasure-coded) type and raises
// the osd's epoch, which the set-consistency-states handler requires before
// it takes a state. Runs on a worker thread; keeps no state.
#pragma once

#include <cstdint>

#include "net/message/resync_msgs.h"

class OssResyncStartedMsgEx : public OssResyncStartedMsg {
 public:
  // Answers one OssResyncStartedRespMsg: 0, IoError (31) when the disk fails
  // the probe, UnknownOsd (15) for an osd that is not local, and
  // PermissionDenied (24) for a sender that is not the group's master.
  bool Process(RespCtx& ctx) override;

 private:
  int32_t Run(RespCtx& ctx);
};
