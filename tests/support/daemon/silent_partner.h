// A mirror partner that takes requests and leaves those of one opcode
// unanswered, for the tests of a daemon waiting on a group peer: a
// tools/fake_peer process as osd 102 of node 9 in the env's "peer" folder,
// and the env's mgr stand-in granting the daemon osd 101 in mirror group 7
// with it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/daemon/daemon_fixture.h"
#include "support/process/fake_peer_process.h"

struct SilentPartner {
  std::unique_ptr<FakePeerProcess> peer;
  // Null when the peer did not listen or the stand-in did not start.
  std::unique_ptr<Child> mgr;
};

// The partner silent for `opcode`, then the stand-in with the group's
// scenario and `more` after it; check peer->ready() and mgr before use.
SilentPartner StartSilentPartner(const DaemonEnv& env, const std::string& opcode,
                                 const std::vector<std::string>& more = {});
