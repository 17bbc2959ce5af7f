// Raw message exchanges with a daemon under test: a loopback stream
// connection, one encoded message out, one whole message back. For tests
// that must see the exact bytes (or their absence) on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class NetMessage;
class Socket;
class StandardSocket;

std::unique_ptr<StandardSocket> ConnectLoopback(uint16_t port);
// The same from a chosen loopback source address (127.0.0.99 stands for a
// host outside the cluster map); null when that address cannot be bound.
std::unique_ptr<StandardSocket> ConnectLoopbackFrom(const std::string& from, uint16_t port);
// A plain descriptor connected to 127.0.0.1:port; -1 when refused.
int ConnectLoopbackFd(uint16_t port);
// The peer closed the connection (end of file or reset), without waiting.
bool PeerClosed(int fd);
// The message as it goes on the wire; a failed encode fails the test.
std::string EncodeMessage(const NetMessage& m);
// A message of `opcode` and `features` whose header is the default one
// otherwise, with `payload` as it stands (which need not decode).
std::string RawMessage(uint16_t opcode, uint16_t features, const std::string& payload);
// Encodes `m` into one buffer and sends it; a failed encode fails the test.
void SendMessage(Socket& s, const NetMessage& m);
// The header, then what its length says (10 s per receive).
std::string RecvMessage(Socket& s);
