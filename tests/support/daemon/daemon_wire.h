// Raw message exchanges with a daemon under test: a loopback stream
// connection, one encoded message out, one whole message back. For tests
// that must see the exact bytes (or their absence) on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/message/net_message_header.h"

class NetMessage;
class Socket;
class StandardSocket;

std::unique_ptr<StandardSocket> ConnectLoopback(uint16_t port);
// The same from a chosen loopback source address (127.0.0.99 stands for a
// host outside the cluster map); null when that address cannot be bound.
std::unique_ptr<StandardSocket> ConnectLoopbackFrom(const std::string& from, uint16_t port);
// A client's stream to `to`:port, from the source address `from` when one
// is given, with Nagle's delay off as the daemons' own clients have it. A
// bind or connect that fails throws, which fails the test.
std::unique_ptr<StandardSocket> ConnectClient(uint16_t port, const std::string& from = {},
                                              const std::string& to = "127.0.0.1");
// A plain descriptor connected to 127.0.0.1:port; -1 when refused.
int ConnectLoopbackFd(uint16_t port);
// The peer closed the connection (end of file or reset), without waiting.
bool PeerClosed(int fd);
// The whole of `bytes` out on the descriptor, as raw frames go (no
// exception, no SIGPIPE); false once a send fails or the peer is gone.
bool SendAll(int fd, const std::string& bytes);
// The message as it goes on the wire; a failed encode fails the test.
std::string EncodeMessage(const NetMessage& m);
// A message of `opcode` and `features` whose header is the default one
// otherwise, with `payload` as it stands (which need not decode).
std::string RawMessage(uint16_t opcode, uint16_t features, const std::string& payload);
// Encodes `m` into one buffer and sends it; a failed encode fails the test.
void SendMessage(Socket& s, const NetMessage& m);
// The header, then what its length says (10 s per receive).
std::string RecvMessage(Socket& s);
// `wire` as an answer of type T (its header and payload); false when it is
// another message or does not decode. A request that a fake peer recorded
// decodes the same way.
template <class T>
bool DecodeAnswer(const std::string& wire, T* out) {
  NetMessageHeader h;
  if (!NetMessageHeader::Parse(wire.data(), wire.size(), &h) || h.opcode != T::kOpcode) return false;
  out->header = h;
  return out->DecodePayload(wire.data() + NetMessageHeader::kLength, wire.size() - NetMessageHeader::kLength);
}
// A 4 KiB write of chunk `fh` (owner 0x10, parent "P") to `osd`, its data
// right after the request; the 8-byte value of the answer, 0 when the
// answer is too short to hold one.
int64_t Write4KiB(Socket& s, uint16_t osd, const std::string& fh);
