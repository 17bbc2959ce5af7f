// One request-response exchange with the master mgr, behind an interface:
// the daemon's implementation looks the master mgr up and sends through the
// request library; tests put a scripted mgr in its place. Called from the
// start-up, coresync, osd-state and timer threads at once; implementations
// are safe for that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/zarn_err.h"
#include "net/message/net_message.h"

class MgrRequester {
 public:
  virtual ~MgrRequester() = default;
  // The master mgr's text for log lines; empty when no master mgr is known.
  virtual std::string MasterMgrText() = 0;
  // Sends `req` and waits (default RPC time-out) for an answer of `resp_op`.
  // True with the decoded answer in *answer; false when there is no master
  // mgr or no usable answer came.
  virtual bool Request(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer) = 0;

  // Sends `req` to the master mgr over every usable client network at once
  // and sets *result to the combined answer (3 when none came). False when
  // this requester has no networks to fan out over; callers then use Request.
  virtual bool FanOut(const NetMessage& req, uint16_t resp_op, ZarnErr* result) {
    (void)req;
    (void)resp_op;
    (void)result;
    return false;
  }

  // Request with the answer as its class; null on failure or another class.
  template <class Resp>
  std::unique_ptr<Resp> Call(const NetMessage& req) {
    std::unique_ptr<NetMessage> a;
    if (!Request(req, Resp::kOpcode, &a)) return nullptr;
    if (auto* r = dynamic_cast<Resp*>(a.get())) {
      a.release();
      return std::unique_ptr<Resp>(r);
    }
    return nullptr;
  }
};
