// Handler of FlushKVMsg: flushes one family, or all of them (cf 5), of one
// local osd's store and answers the result. Accepted only from a mgr
// address; an index that names no family (and is not 5) answers
// InvalidArgument before the store is touched. Runs on a worker thread.
#pragma once

#include "net/message/kv_msgs.h"

class FlushOsdKVMsgEx : public FlushKVMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
