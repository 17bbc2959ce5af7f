// The scripted erasure-coded slave of the daemon tests: the shared peer,
// listening where the mgr stand-in lists an oss node.
#pragma once

#include "support/peers/ec_slave_peer.h"

using ECScriptedSlave = ECSlavePeer;
