// Handler of DelKVMsg: deletes keys of one family in one local osd's store,
// or in every local osd's store (osd 0), and answers the first failure met
// (0 when every store succeeded). Accepted only from a mgr address; a
// family index that names no family answers InvalidArgument before any
// store is touched. Runs on a worker thread.
#pragma once

#include "net/message/kv_msgs.h"

class DelOsdKVMsgEx : public DelKVMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
