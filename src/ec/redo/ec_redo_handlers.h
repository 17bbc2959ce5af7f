// The handlers of the redo exchange on a member osd of an erasure-coded
// group: the prepared-write status query (2203) and the redo order (2205).
// Only a storage server (this daemon included) may send either; others are
// refused with a log line. Made by the message factory; one object per
// request on the worker that serves it, no state kept between requests.
#pragma once

#include "ec/ec_redo_msgs.h"

class NetMessageFactory;

class GetECRedoStatusMsgEx : public GetECRedoStatusMsg {
 public:
  // True after a regular answer, false after a refusal (the connection is
  // then dropped).
  bool Process(RespCtx& ctx) override;
};

class ECRedoPrepareDataMsgEx : public ECRedoPrepareDataMsg {
 public:
  // True when the order was carried out, whatever its result; false when
  // refused.
  bool Process(RespCtx& ctx) override;
};

// Start-up: the two handlers and their answers.
void RegisterECRedoHandlers(NetMessageFactory& factory);
