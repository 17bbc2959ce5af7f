// Start-up registration of the mirror ping and work-time query classes in
// the daemon's factory. Called once before any receiver runs.
#pragma once

class NetMessageFactory;

// The ping (1105) sits in the answer table, which the factory tries first,
// so its handler replaces the stand-in there; the query (1222) is a request
// and its answer (1223) an answer class.
void RegisterProbeHandlers(NetMessageFactory& factory);
