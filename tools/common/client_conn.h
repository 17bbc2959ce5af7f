// The connection a client tool opens to a storage server, as zarn-client,
// zarn-chunk and zarn-stress take it from their command lines: host and port, the
// channel's authentication value (raw, or derived from the daemon's
// conn_auth_file as the daemon derives it) and the peer it announces.
// Single-threaded tools; nothing here keeps state of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class NetMessage;
class Socket;
class StandardSocket;
namespace CLI {
class App;
}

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

// Adds the connection options to a tool's command line: --host H, --port P,
// --bind ADDR (an address), --auth V (a number), --auth-file PATH (not with
// --auth) and --peer TYPE:ID (two numbers). A bad value is a usage error.
void AddConnOptions(CLI::App& app, ClientConnOptions* o);

enum class AuthFile {
  kOk,  // no file named, or its value is now the auth value
  kConflict,  // both a value and a file: a usage error (the command line refuses it)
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
