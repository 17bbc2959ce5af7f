#include "support/process/port_retry.h"

#include <cstdio>

#include "support/process/child_process.h"

bool TellsPortTaken(const std::string& output) {
  // strerror(EADDRINUSE), as the daemon, the stand-in, the fake peer and
  // moto print it; etcd and Go's net package print the same text.
  return output.find("Address already in use") != std::string::npos ||
         output.find("address already in use") != std::string::npos;
}

std::string RepickPort(uint16_t* port) {
  const uint16_t old = *port;
  *port = FreePort();
  return "port " + std::to_string(old) + " -> " + std::to_string(*port);
}

StartOutcome StartRetryingPorts(const std::string& what, const std::function<StartOutcome()>& attempt,
                                const std::function<std::string()>& repick) {
  StartOutcome out = attempt();
  for (int tries = 1; out == StartOutcome::kPortTaken && tries < kPortTries; tries++) {
    const std::string moved = repick();
    fprintf(stderr, "%s: a port was taken before the bind; starting again (%s)\n", what.c_str(), moved.c_str());
    out = attempt();
  }
  if (out == StartOutcome::kPortTaken)
    fprintf(stderr, "%s: every one of %d starts found a port taken\n", what.c_str(), kPortTries);
  return out;
}
