// Roles of cluster nodes, as peers announce them and logs print them.
#pragma once

#include <cstdint>
#include <string>

enum NodeType : uint32_t {
  NODETYPE_Invalid = 0,
  NODETYPE_Mds = 1,
  NODETYPE_Oss = 2,
  NODETYPE_Client = 3,
  NODETYPE_Mgr = 4,
  NODETYPE_Agent = 5,
};

// "mds", "oss", "client", "mgr", "agent"; any other value its decimal text.
std::string NodeTypeToStr(NodeType type);
inline std::string NodeTypeToStr(int64_t type) {
  if (type >= 1 && type <= 5) return NodeTypeToStr(static_cast<NodeType>(type));
  return std::to_string(type);
}
