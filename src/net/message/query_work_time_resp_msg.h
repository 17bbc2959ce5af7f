// Answer of the work-time query: a row of column names and one row of texts
// per work item in progress. Wire order: [prefix u32] columns as a string
// collection, then rows as a sized collection whose elements are string
// collections. Same threading as NetMessage.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "net/message/net_message.h"
#include "net/message/op_codes.h"

class QueryWorkTimeRespMsg : public NetMessageEncDec<QueryWorkTimeRespMsg> {
 public:
  static constexpr uint16_t kOpcode = OpCodes::kQueryWorkTimeResp;
  QueryWorkTimeRespMsg() : NetMessageEncDec(kOpcode) {}

  template <class This, class Coder>
  static void Encode(This obj, Coder& c) {
    c % obj->columns % obj->rows;
  }

  std::vector<std::string> columns;
  std::list<std::vector<std::string>> rows;
};
