// Server side of the chunk close (3007): takes the file out of the client's
// session and closes its descriptors, stats the chunk and answers
// CloseChunkRespMsg with the attributes after the close. It takes the
// maintenance road in its older form: its own state checks, no osd
// directory step, no osd guard and a mirror fold of its own. One object per
// request, run by one worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/zarn_err.h"
#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/maint_frame.h"

class CloseChunkMsgEx : public CloseChunkMsg, private MaintFrame::Handler {
 public:
  bool Process(RespCtx& ctx) override;

  // The stat after the close: true with `out` filled (a tiered chunk from
  // its cache, whose metadata the close saves; a chunk without attributes
  // wanted leaves it zero); false with `err` set. A tiered chunk never
  // fails here.
  bool StatAndDealChunk(uint16_t local_osd, DynamicFileAttribs& out, ZarnErr& err);

 private:
  NetMessage& Request() override { return *this; }
  uint16_t TargetId() const override { return osd; }
  const std::string& ChunkId() const override { return chunk_id_; }
  ZarnErr ValidateRequest() override;
  ZarnErr LocalWork(MaintFrame& frame) override;
  ZarnErr SlaveResult(const NetMessage& answer) override;
  void SendResponse(RespCtx& ctx, ZarnErr r) override;

  // The local osd and the state checks; false has set the frame's result.
  bool ResolveLocalOsd(MaintFrame& frame);
  // The older forwarders: the result, with the frame marked answered where
  // the requester has been answered.
  ZarnErr executeSlave(MaintFrame& frame);
  ZarnErr ExecuteECSlave(MaintFrame& frame);
  uint32_t FileType() const;

  ChunkHandlerEnv* env_ = nullptr;
  MaintFrame* frame_ = nullptr;
  std::string chunk_id_;
  DynamicFileAttribs attribs_;
  int64_t figure_ = -1;
};
