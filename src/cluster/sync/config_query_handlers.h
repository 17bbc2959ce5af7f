// Handlers of the configuration query (ConfigMsg 1088) and the mgr's
// refresh notice (RefreshConfigMsg 1090). A query reveals any setting, so
// only the cluster's own servers (a mgr, a storage server the oss node store
// knows by address) may ask; each accepted notice costs one download from
// the master mgr, so only a mgr may send it. A refused request gets no
// answer. They keep no state and reach the settings and the dynamic
// configuration job through the environment the application lends (none
// lent: both are refused). Any worker or UDP thread.
#pragma once

#include <memory>

#include "net/message/net_message.h"

class Config;
class DynamicConfigHost;
class MgrGate;
class NetMessageFactory;
class NodeStoreServers;

struct ConfigQueryEnv {
  Config* config = nullptr;
  // Who is a mgr and which storage servers are known; null knows none.
  const MgrGate* gate = nullptr;
  NodeStoreServers* oss = nullptr;
  // Where a refresh runs: one download and apply on its config queue (no
  // queue: the notice is dropped unanswered).
  DynamicConfigHost* host = nullptr;

  // The one the App lent (ProcessRegistry::config_queries); null without one.
  static std::shared_ptr<const ConfigQueryEnv> Current();
};

// The environment over the live objects.
std::shared_ptr<ConfigQueryEnv> MakeLiveConfigQueryEnv(Config* config, const MgrGate* gate, NodeStoreServers* oss,
                                                       DynamicConfigHost* host);

// Whether the request came from a mgr of `gate` or from a storage server of
// `oss`, by the datagram's source or the stream peer's address.
bool FromKnownServer(const MgrGate* gate, NodeStoreServers* oss, const NetMessage::RespCtx& ctx);

void RegisterConfigQueryHandlers(NetMessageFactory& f);
