#include "net/message/op_codes.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>

namespace {

struct OpName {
  int opcode;
  const char* name;
};

#define ZARN_OP_NAME(name, value, text) {value, text},
#define ZARN_OP_NO_NAME(name, value)
constexpr OpName kOpNames[] = {ZARN_OPCODE_LIST(ZARN_OP_NAME, ZARN_OP_NO_NAME)};
#undef ZARN_OP_NAME
#undef ZARN_OP_NO_NAME

#define ZARN_OP_VALUE(name, value, ...) value,
constexpr int kAllOpcodes[] = {ZARN_OPCODE_LIST(ZARN_OP_VALUE, ZARN_OP_VALUE)};
#undef ZARN_OP_VALUE

// Strictly ascending rows: no opcode has two enumerators (or two log texts).
constexpr bool StrictlyAscending() {
  for (size_t i = 1; i < std::size(kAllOpcodes); i++)
    if (kAllOpcodes[i - 1] >= kAllOpcodes[i]) return false;
  return true;
}
static_assert(StrictlyAscending(), "ZARN_OPCODE_LIST must be strictly ascending");

}  // namespace

OpCodes::OpCodes() {
  for (const auto& e : kOpNames) names_.emplace(e.opcode, e.name);
}

const OpCodes& OpCodes::Table() {
  static const OpCodes g_opcodes;
  return g_opcodes;
}

std::string_view OpCodes::Name(int opcode) {
  const auto& names = Table().names_;
  auto it = names.find(opcode);
  return it == names.end() ? std::string_view() : std::string_view(it->second);
}

std::string OpCodes::ToStr(int opcode) {
  std::string_view name = Name(opcode);
  if (!name.empty()) return std::string(name);
  return fmt::format("{}", opcode);
}
