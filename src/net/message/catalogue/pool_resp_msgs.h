// The mgr's pool answer and two capacity answers of the shared catalogue.
// Decoding builds fresh pools that nobody else sees until the download hands
// them to the pool store. One thread per message object.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cluster/maps/pool.h"
#include "net/message/enc_dec.h"
#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// Opcode 1067. With feature bit 0x1 (the full form the daemon asks for):
// u32 count, u32 0, then each pool as a format-6 record padded to 8 bytes
// from its start. Without: a sized collection of format-5 records.
class GetPoolRespMsg : public NetMessageEncDec<GetPoolRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetPoolResp;
  static constexpr uint16_t kFeatureFull = 0x1;
  GetPoolRespMsg() : NetMessageEncDec(kOpcode) {}
  explicit GetPoolRespMsg(const std::vector<std::shared_ptr<Pool>>* pools)
      : NetMessageEncDec(kOpcode), poolsRef(pools) {}
  uint16_t GetFeatureMask() const override { return 0x1; }

  const std::vector<std::shared_ptr<Pool>>& pools() const { return poolsRef ? *poolsRef : ownPools; }
  // For the download function: moves the decoded pools out.
  std::vector<std::shared_ptr<Pool>>& ownedPools() { return ownPools; }

  static void Encode(const GetPoolRespMsg* m, Encoder& enc);
  static void Encode(GetPoolRespMsg* m, Decoder& dec);

 private:
  const std::vector<std::shared_ptr<Pool>>* poolsRef = nullptr;
  std::vector<std::shared_ptr<Pool>> ownPools;
};

// Opcode 1022: a counted map from a u16 id to four layers of u16 ids.
class GetNodeCapacityPoolsRespMsg : public NetMessageEncDec<GetNodeCapacityPoolsRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetNodeCapacityPoolsResp;
  GetNodeCapacityPoolsRespMsg() : NetMessageEncDec(kOpcode) {}
  std::map<uint16_t, std::vector<std::set<uint16_t>>> layers;
  // True when every entry holds exactly one set per layer.
  bool ShapeOk() const;
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    c % m->layers;
  }
};

// Opcode 1164: four u64 of a capacity report.
class GetOsdCapacityReportRespMsg : public NetMessageEncDec<GetOsdCapacityReportRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kGetOsdCapacityReportResp;
  GetOsdCapacityReportRespMsg() : NetMessageEncDec(kOpcode) {}
  std::array<uint64_t, 4> values{};
  template <class This, class Coder>
  static void Encode(This m, Coder& c) {
    for (auto& v : m->values) c % v;
  }
};
