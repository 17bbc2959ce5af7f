// The configuration values the transport layers read at each use: socket
// time-outs and keep-alive, the connection pools' limits and time-outs, and
// the work queues' thresholds. Those layers keep their own records of
// atomics, so they need no configuration object; the caller fills the
// records on the main thread before the first socket, pool or queue exists,
// and again after each refresh of the configuration.
#pragma once

#include <cstdint>

#include "net/server/udp_server_settings.h"

class Config;
struct ConnPoolSettings;
struct SockSettings;
struct WorkSettings;

// `rdma_credit_wait_ms` 0 leaves the socket record's credit wait as it is
// (only test runs shorten it).
// The UDP server's settings (read once, when it is made).
UdpServerSettings UdpServerSettingsOf(const Config& c);

void ApplyTransportSettings(const Config& c, uint32_t rdma_credit_wait_ms, SockSettings& sock,
                            ConnPoolSettings& pool, WorkSettings& work);
