// Server side of the chunk unlink (2011), on the unlink work queue: removes
// the chunk file on the local osd after the slave (or the members) of its
// group, answers UnlinkLocalFileRespMsg and, after the answer, removes the
// directories the removal emptied. The full maintenance road (MaintFrame),
// with the osd guard on the master side. One object per request, run by
// one worker thread.
#pragma once

#include <string>

#include "common/path.h"
#include "handlers/chunk/maint_frame.h"
#include "handlers/chunk/unlink_local_file_msg.h"

class UnlinkLocalFileMsgEx : public UnlinkLocalFileMsg, private MaintFrame::Handler {
 public:
  bool Process(RespCtx& ctx) override;

 private:
  NetMessage& Request() override { return *this; }
  uint16_t TargetId() const override { return osd; }
  const std::string& ChunkId() const override { return eid; }
  ZarnErr ValidateRequest() override;
  ZarnErr LocalWork(MaintFrame& frame) override;
  ZarnErr SlaveResult(const NetMessage& answer) override;
  void SendResponse(RespCtx& ctx, ZarnErr r) override;
  void AfterAnswer(ZarnErr r) override;

  MaintFrame* frame_ = nullptr;
  Path dir_path_;
  // Set when unlinkat itself removed the file: only then can directories
  // have been emptied.
  bool removed_ = false;
};
