// Server side of the set-project-id request (2175): the file system's
// project id of one chunk file on the local osd, after the mirror slave (or
// the standby gate) along the maintenance road; answered with the result
// only and never counted. The file is reached beneath the role's directory
// of the osd, never by an absolute path. One object per request, run by one
// worker thread.
#pragma once

#include "handlers/chunk/set_local_project_id_msg.h"

class SetLocalProjectIDMsgEx : public SetLocalProjectIDMsg {
 public:
  bool Process(RespCtx& ctx) override;
};
