// Names of the wire opcodes for log lines. The table is built once, on the
// first call (thread-safe static initialisation), and only read afterwards,
// so any thread may call ToStr at any time.
#pragma once

#include <map>
#include <string>

class OpCodes {
 public:
  OpCodes();
  // The opcode's name, or its decimal number when it has none.
  static std::string ToStr(int opcode);
  const std::map<int, std::string>& names() const { return names_; }
  static const OpCodes& Table();

 private:
  std::map<int, std::string> names_;
};
