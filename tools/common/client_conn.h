// The connection a client tool opens to a storage server, as zarn-client and
// zarn-chunk both take it from their command lines: host and port, the
// channel's authentication value (raw, or derived from the daemon's
// conn_auth_file as the daemon derives it) and the peer it announces.
// Single-threaded tools; nothing here keeps state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class NetMessage;
class Socket;
class StandardSocket;

struct ClientConnOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 7002;
  // The source address of the connection; empty: the kernel's choice.
  std::string bind;
  uint64_t auth = 0;
  bool has_auth = false;
  std::string auth_file;
  bool has_peer = false;
  uint32_t peer_type = 3, peer_id = 0;
};

// The tool's own arguments: `a` is the word at hand, `next()` takes the word
// after it as its value (null when there is none). False: a usage error.
using ToolArgFn = std::function<bool(const std::string& a, const std::function<const char*()>& next)>;

// Walks argv[1..]: the connection options into *conn, every other word to
// `own`. False on a usage error (a connection option without its value, a
// bad --peer, or a word `own` refused).
bool ParseClientArgs(int argc, char** argv, ClientConnOptions* conn, const ToolArgFn& own);

enum class ConnOption {
  kNotMine,  // not a connection option: the tool looks at it
  kTaken,  // taken, with its value; *i is at the value
  kBad,  // a connection option without its value, or a bad --peer
};

// Looks at argv[*i]: --host H, --port P, --bind ADDR, --auth V,
// --auth-file PATH or --peer TYPE:ID.
ConnOption TakeConnOption(int argc, char** argv, int* i, ClientConnOptions* o);

enum class AuthFile {
  kOk,  // no file named, or its value is now the auth value
  kConflict,  // both --auth and --auth-file: a usage error
  kUnreadable,  // the reason is on stderr (it names the file, never its contents)
};

AuthFile ResolveAuthFile(ClientConnOptions* o);

// Connects (an address, or a name to resolve; from the --bind address when
// given) and sends the authentication
// and the peer announcement when given; throws SocketException.
std::unique_ptr<StandardSocket> OpenChannel(const ClientConnOptions& o, bool tcp_no_delay);

// Encodes `m` whole and sends it; throws SocketException.
void SendMsg(Socket& s, const NetMessage& m);

// One whole message (header and payload) from the stream, each part within
// `timeout_ms`; empty when the header's length is out of bounds. Throws
// SocketException.
std::string RecvWholeMessage(StandardSocket& s, int timeout_ms);
