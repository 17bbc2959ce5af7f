#include "cluster/groups/group_creator_link.h"

namespace {
// Placeholder until the message classes are in: every exchange fails.
class FailingLink : public GroupCreatorLink {
 public:
  ZarnErr StatOsdPath(Node&, uint16_t, int64_t*, int64_t*, int64_t*, int64_t*, bool, RpcTimeoutCfg) override {
    return ZarnErr_RpcSendFailed;
  }
  bool SetGroup(Node&, const SetGroupCommand&, RpcTimeoutCfg, ZarnErr*, uint16_t*) override { return false; }
};
}  // namespace

GroupCreatorLink& MessageGroupCreatorLink() {
  static FailingLink link;
  return link;
}
