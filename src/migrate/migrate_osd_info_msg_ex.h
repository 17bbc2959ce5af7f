// The migration progress query (2211): the remaining bytes of the
// migration job states this server holds, summed per osd, answered as
// MigrateOsdInfoRespMsg (2212). Taken only from a mgr. Worker thread; reads
// the application's job table under its mutex.
#pragma once

#include "net/message/request_msgs.h"

class MigrateOsdInfoMsgEx : public MigrateOsdInfoMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
