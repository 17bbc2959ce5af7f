// Server side of the set-attributes request (2033): times and owner of one
// chunk file on the local osd, forwarded first to the mirror slave or the EC
// members along the maintenance road, then answered with the file's attributes after the
// change. The owner and group come from the request as sent: the requester
// (the mds, or a master forwarding) is trusted to send only ids the file
// system's users may have, as for a created chunk. One object per request,
// run by one worker thread.
#pragma once

#include <cstdint>

#include "common/zarn_err.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "net/message/catalogue/dynamic_file_attribs.h"

struct ChunkHandlerEnv;

class SetLocalAttrMsgEx : public SetLocalAttrMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // The times under the counted path lock, with the stat after them (a
  // tiered chunk's from its cache, after the lock), then the owner outside
  // it. Links at the last level are never followed.
  [[nodiscard]] ZarnErr LocalWork(int dir_fd, uint16_t local_osd, const ChunkHandlerEnv& env,
                                  DynamicFileAttribs& out);

 private:
  // The tiered chunk's attributes from its cache; all zero when it has no
  // record or its cache gives no size.
  DynamicFileAttribs TieredAttribs(const ChunkHandlerEnv& env, uint16_t local_osd);
};
