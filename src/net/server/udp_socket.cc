#include "net/server/udp_socket.h"

#include <cstdlib>

#include "common/log_rate_limit.h"
#include "common/logger.h"

void UdpSocket::Sendto(const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
  if (len > answer_limit) {
    static LogRateLimit dropped(10000, 10);
    uint64_t held_back = 0;
    if (dropped.Allow(&held_back))
      ZLOG_WARN(
          LogTopic::General,
          "Not answering an unknown sender with more than it sent. answer={} request={} dropped_unlogged={}", len,
          answer_limit, held_back);
    return;
  }
  sock->Sendto(buf, len, flags, to, to ? tolen : 0);
}

UdpSocket::~UdpSocket() {
  delete sock;
  free(send_buf);
  free(recv_buf);
}
