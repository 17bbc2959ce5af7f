#include "net/server/udp_socket.h"

#include <cstdlib>

UdpSocket::~UdpSocket() {
  delete sock;
  free(send_buf);
  free(recv_buf);
}
