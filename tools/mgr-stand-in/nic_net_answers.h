// The stand-in's side of the NIC tests over several networks: the NIC list
// it advertises as the mgr, and the records of a daemon's own NICs it serves
// in the oss node list. Both come from scenario keys (nic_net_answers.cc).
#pragma once

#include <list>

#include "mgr_stand_in.h"
#include "net/sock/nic_address.h"

namespace standin {

// mgr_nics=ADDR,...: the mgr's IPv4 addresses, in order; empty without it.
std::list<NicAddress> MgrNics(const StandInScenario& sc);
// self_nics=ADDR/STATE,... (STATE 0 up, else down; IPv4 or IPv6): the NIC
// records of every registered daemon in the oss node list; false without it.
bool SelfNics(const StandInScenario& sc, std::list<NicAddress>* out);

}  // namespace standin
