// The configuration query and download (ConfigMsg 1088) and its answer
// (ConfigRespMsg 1089). The daemon sends op 0 with an empty key to fetch its
// whole map from the master mgr, and answers other nodes' op-0 queries for one
// key. A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/message/net_message.h"
#include "net/message/op_codes.h"

// op i32, key and value as 4-aligned strings, node_type i32, node_id u32.
class ConfigMsg : public NetMessageEncDec<ConfigMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kConfig;
  static constexpr int32_t kOpQuery = 0;
  ConfigMsg() : NetMessageEncDec(kOpcode) {}
  uint16_t GetFeatureMask() const override { return 0x3; }

  int32_t op = kOpQuery;
  std::string key;
  std::string value;
  int32_t node_type = 0;
  uint32_t node_id = 0;

  static void Encode(const ConfigMsg* m, Encoder& enc);
  static void Encode(ConfigMsg* m, Decoder& dec);
};

// result i32; feature 0x1 item_info (u32 key -> unpadded string); feature
// 0x2 kv_map (unpadded string -> unpadded string). A repeated key on the wire
// keeps its last value.
class ConfigRespMsg : public NetMessageEncDec<ConfigRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kConfigResp;
  static constexpr uint16_t kFeatureItemInfo = 0x1;
  static constexpr uint16_t kFeatureKvMap = 0x2;
  // item_info keys.
  static constexpr uint32_t kItemValue = 2;
  static constexpr uint32_t kItemChanging = 4;
  static constexpr const char* kChangingText = "setting";

  ConfigRespMsg() : NetMessageEncDec(kOpcode) {}
  explicit ConfigRespMsg(int32_t r) : NetMessageEncDec(kOpcode), result(r) {}
  uint16_t GetFeatureMask() const override { return 0x3; }

  int32_t result = 0;
  std::map<uint32_t, std::string> item_info;
  std::map<std::string, std::string> kv_map;

  static void Encode(const ConfigRespMsg* m, Encoder& enc);
  static void Encode(ConfigRespMsg* m, Decoder& dec);
};
