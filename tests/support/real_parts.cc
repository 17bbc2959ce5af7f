#include "support/real_parts.h"

#include <cstdlib>
#include <sstream>

const char* RealPartName(RealPart part) {
  switch (part) {
    case RealPart::kMoto: return "moto";
    case RealPart::kS3Store: return "s3";
    case RealPart::kEtcd: return "etcd";
    case RealPart::kLoopDevices: return "loop";
    case RealPart::kNetNamespaces: return "netns";
  }
  return "?";
}

bool RealPartRequired(RealPart part) {
  const char* v = std::getenv("ZARN_REQUIRE_PARTS");
  if (v == nullptr) return false;
  std::istringstream words(v);
  for (std::string w; std::getline(words, w, ',');)
    if (w == RealPartName(part)) return true;
  return false;
}
