// Server side of the chunk attribute query (2017): stats the chunk file on
// the local osd under its counted path lock and answers the attributes with
// the lock's value as storage version. It forwards nothing and takes no
// chunk lock; forwarded requests read the slave side's copy and are counted
// too. One object per request, run by one worker thread.
#pragma once

#include <string>

#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/maint_frame.h"

class GetChunkFileAttribsMsgEx : public GetChunkFileAttribsMsg, private MaintFrame::Handler {
 public:
  bool Process(RespCtx& ctx) override;

 private:
  NetMessage& Request() override { return *this; }
  uint16_t TargetId() const override { return osd; }
  const std::string& ChunkId() const override { return eid; }
  ZarnErr ValidateRequest() override;
  ZarnErr LocalWork(MaintFrame& frame) override;
  ZarnErr SlaveResult(const NetMessage&) override { return ZarnErr_OK; }
  void SendResponse(RespCtx& ctx, ZarnErr r) override;
  void AfterAnswer(ZarnErr r) override;

  MaintFrame* frame_ = nullptr;
  DynamicFileAttribs attribs_;
};
