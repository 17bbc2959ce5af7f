// A scripted master mgr: per answer opcode a function from the request to
// the answer the mgr would send. Answers travel through their real payload
// codec (encoded, then decoded into a fresh object), as over the wire.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "cluster/sync/mgr_requester.h"

class FakeMgrRequester : public MgrRequester {
 public:
  using Script = std::function<std::unique_ptr<NetMessage>(const NetMessage& req)>;

  std::string MasterMgrText() override { return present ? "mgr.m1.1" : ""; }
  bool Request(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer) override {
    Script script;
    std::function<std::unique_ptr<NetMessage>()> fresh;
    {
      // The daemon's sync threads and its config job ask at the same time.
      std::lock_guard<std::mutex> lk(mu);
      requests.push_back(req.opcode());
      auto it = scripts.find(resp_op);
      auto mk = make.find(resp_op);
      if (!present || it == scripts.end() || mk == make.end()) return false;
      script = it->second;
      fresh = mk->second;
    }
    std::unique_ptr<NetMessage> sent = script(req);
    if (!sent) return false;
    std::vector<char> buf(1 << 16);
    Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
    sent->EncodePayload(enc);
    if (enc.Failed()) return false;
    std::unique_ptr<NetMessage> got = fresh();
    got->header = sent->header;
    if (!got->DecodePayload(buf.data(), enc.length())) return false;
    *answer = std::move(got);
    return true;
  }

  template <class Resp>
  void On(std::function<std::unique_ptr<Resp>(const NetMessage&)> f) {
    scripts[Resp::kOpcode] = [f](const NetMessage& r) { return std::unique_ptr<NetMessage>(f(r).release()); };
    make[Resp::kOpcode] = [] { return std::unique_ptr<NetMessage>(new Resp()); };
  }

  std::mutex mu;
  bool present = true;
  std::vector<uint16_t> requests;
  std::map<uint16_t, Script> scripts;
  std::map<uint16_t, std::function<std::unique_ptr<NetMessage>()>> make;
};
