// Handler of KvOpMsg: operation 1 compacts every family of one local osd's
// store and answers the compaction's first failure (0 when all succeeded);
// any other operation, and an osd that is not local, answer NotSupported.
// Accepted only from a mgr address. Runs on a worker thread, which the
// compaction blocks until it ends.
#pragma once

#include "net/message/kv_msgs.h"

class KvOpMsgEx : public KvOpMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
