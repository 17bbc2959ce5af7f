// What the layers below the application ask of its configured networks
// (cidrs): the name of a network id and the id of a name, for statistics
// texts and request counters. The application implements it; a thread finds
// it in the process registry, and one without an
// application answers the id's number and -1. Any thread may call it.
#pragma once

#include <string>

class CidrNames {
 public:
  virtual ~CidrNames() = default;
  // Empty for an id that is not configured.
  virtual std::string IdToCidr(int id) = 0;
  // -1 for a name that is not configured.
  virtual int CidrToId(const std::string& cidr) = 0;
};
