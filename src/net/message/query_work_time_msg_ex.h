// Handler of the work-time query: answers the application's table of work
// items running at least the requested milliseconds. Stateless; runs on the
// thread that received the request (a worker or the UDP server).
#pragma once

#include <cstdint>

#include "net/message/request_msgs.h"

class QueryWorkTimeMsgEx : public QueryWorkTimeMsg {
 public:
  bool Process(RespCtx& ctx) override;

  // The seven column names the daemon's table carries, for an application
  // that cannot supply a table of its own.
  static const char* const kColumns[7];
};
