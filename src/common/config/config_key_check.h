// The management role's check of a key and value before it stores them for a
// node type and pushes them to the nodes: does the role know the key, may it
// change at run time, is the value in range. The storage daemon carries the
// check for the roles that share this code; it never calls it itself.
// Stateless: each check builds the role's configuration afresh, so any thread
// may call it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/zarn_err.h"

namespace ConfigTk {

// `type` is the node type number: 1 mds, 2 oss, 3 client, 4 mgr, 5 agent.
// The answer's text is empty when the pair is accepted, else it says why;
// a secret value never appears in it. `value` may be normalised in place.
std::pair<ZarnErr, std::string> CheckKeyValueValid(uint32_t type, const std::string& key, std::string& value,
                                                   bool strict);

// OK when low <= value <= high; else InvalidArgument with the range message.
template <typename T>
ZarnErr RangeCheck(T value, T low, T high, std::string& msg) {
  if (low <= value && value <= high) return ZarnErr_OK;
  msg = fmt::format("Value must in [{}, {}], but curr is {}", low, high, value);
  return ZarnErr_InvalidArgument;
}

}  // namespace ConfigTk
