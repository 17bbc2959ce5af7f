// Server side of the chunk fsync (3013): syncs the session's open write
// descriptor of the chunk and reports a possible cache loss after a server
// crash. It forwards nothing and takes no lock; it shares the role bits, the
// local osd, the standby gate, the disk-error rule and the counting of the
// maintenance road (MaintFrame). One object per request, one worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "handlers/chunk/fsync_local_file_msg.h"
#include "handlers/chunk/maint_frame.h"

class FSyncLocalFileMsgEx : public FSyncLocalFileMsg, private MaintFrame::Handler {
 public:
  bool Process(RespCtx& ctx) override;

 private:
  NetMessage& Request() override { return *this; }
  uint16_t TargetId() const override { return osd; }
  const std::string& ChunkId() const override { return fh; }
  ZarnErr LocalWork(MaintFrame& frame) override;
  ZarnErr SlaveResult(const NetMessage&) override { return ZarnErr_OK; }
  void SendResponse(RespCtx& ctx, ZarnErr r) override;

  // The local osd by role; false has set the result (UnknownOsd) or
  // answered (the standby gate).
  bool ResolveLocalOsd(MaintFrame& frame);
  uint32_t type_ = 0;
  bool crash_check_ = false;
};
