#include "conn_auth.h"

#include <sys/socket.h>

#include <exception>
#include <vector>

#include "answers.h"
#include "common/config/abstract_config.h"
#include "net/message/request_msgs.h"
#include "net/server/channel_setup_msgs.h"

namespace {
uint64_t g_conn_auth = 0;
}  // namespace

bool LoadStandInConnAuth(const std::string& path, std::string* why) {
  try {
    AbstractConfig::InitConnAuthHash(path, &g_conn_auth);
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
  return true;
}

uint64_t StandInConnAuth() { return g_conn_auth; }

bool StandInConnAuthMatches(uint64_t received) { return ConnAuthMatches(g_conn_auth, received); }

bool SendStandInConnAuth(int fd) {
  if (g_conn_auth == 0) return true;
  const std::vector<char> buf = EncodeStandInMsg(AuthenticateChannelMsg(static_cast<int64_t>(g_conn_auth)));
  return !buf.empty() && ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(buf.size());
}
