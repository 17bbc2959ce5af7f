#include "net/sock/verbs_api.h"

namespace {

// No devices yet: the stand-in's objects come with its own change.
ibv_device** NoDevices(int* num) {
  if (num != nullptr) *num = 0;
  return nullptr;
}

VerbsApi MakeLoopback() {
  VerbsApi v{};
  v.name = "loopback";
  v.ibv_get_device_list = NoDevices;
  return v;
}

}  // namespace

const VerbsApi& LoopbackVerbs() {
  static const VerbsApi table = MakeLoopback();
  return table;
}
