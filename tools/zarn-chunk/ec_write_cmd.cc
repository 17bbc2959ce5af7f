#include "tools/zarn-chunk/ec_write_cmd.h"

#include <cstdio>
#include <memory>
#include <string>

#include "net/sock/standard_socket.h"
#include "tools/common/client_conn.h"
#include "tools/common/ec_write_client.h"
#include "tools/common/tool_cli.h"
#include "tools/zarn-chunk/write_data.h"

int RunECWrite(const ClientConnOptions& conn, const ECWriteCall& call) {
  if (call.group < 0 || call.group > UINT16_MAX || call.block_size < 0 || call.block_size > UINT32_MAX ||
      call.start_index < 0 || call.start_index > UINT32_MAX || call.offset < 0 ||
      (call.gen < 0) == call.in.empty())
    return 2;
  std::string data;
  if (!call.in.empty()) {
    if (!ReadWholeFile(call.in, &data)) {
      fprintf(stderr, "cannot read %s\n", call.in.c_str());
      return 1;
    }
  } else {
    data = Generated(call.gen);
  }
  ECWriteTarget t;
  t.group = static_cast<uint16_t>(call.group);
  t.block_size = static_cast<uint32_t>(call.block_size);
  t.start_index = static_cast<uint32_t>(call.start_index);
  t.session = call.session;
  t.path_info = call.path_info;
  try {
    std::unique_ptr<StandardSocket> s = OpenChannel(conn, true);
    ECWriteClient c(s.get());
    int64_t r = c.Write(t, call.chunk, call.offset, data.data(), static_cast<int64_t>(data.size()));
    printf("%s\n", toolcli::AnswerText(r).c_str());
    return r == static_cast<int64_t>(data.size()) ? 0 : 1;
  } catch (const SocketException& e) {
    fprintf(stderr, "%s: %s\n", e.name().c_str(), e.what());
    return 1;
  }
}
