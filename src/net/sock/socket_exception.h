// Exceptions through which every socket failure travels. Each carries its
// class name as its name and a message; callers that react differently catch
// the most specific class first. Thrown by value, caught by reference.
#pragma once

#include <string>

#include "common/exceptions.h"

#define ZARN_SOCKET_EXCEPTION(Cls, Base)                               \
  class Cls : public Base {                                            \
   public:                                                             \
    explicit Cls(const std::string& msg) : Base(#Cls, msg) {}          \
                                                                       \
   protected:                                                          \
    Cls(const char* name, const std::string& msg) : Base(name, msg) {} \
  }

class SocketException : public NamedException {
 public:
  explicit SocketException(const std::string& msg) : NamedException("SocketException", msg) {}

 protected:
  SocketException(const char* name, const std::string& msg) : NamedException(name, msg) {}
};

// An outgoing connection could not be made.
ZARN_SOCKET_EXCEPTION(SocketConnectException, SocketException);
// The peer rejected an RDMA connection.
ZARN_SOCKET_EXCEPTION(SocketConnectRejectException, SocketConnectException);
// Every connection a pool may hold stayed in use for the whole wait: the
// peer is not at fault, so it is no failed connect of that peer.
ZARN_SOCKET_EXCEPTION(SocketPoolBusyException, SocketConnectException);
// A receive found the connection closed or broken.
ZARN_SOCKET_EXCEPTION(SocketDisconnectException, SocketException);
// A receive found no data within its time-out.
ZARN_SOCKET_EXCEPTION(SocketTimeoutException, SocketException);
// The process or the system ran out of descriptors or socket memory; the
// failed call succeeds again only once some are released.
ZARN_SOCKET_EXCEPTION(SocketExhaustedException, SocketException);
// A wait for incoming data was interrupted by a signal.
ZARN_SOCKET_EXCEPTION(SocketInterruptedPollException, SocketException);

#undef ZARN_SOCKET_EXCEPTION
