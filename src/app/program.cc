#include "app/program.h"

#include <cstdlib>
#include <list>
#include <memory>
#include <string>

#include "app/app.h"
#include "common/abstract_app.h"
#include "common/socket_tk.h"

namespace {

// ZARN_HOST_NICS="name=ip,name=ip": the interfaces this daemon takes as its
// own instead of the host's. Tests run several daemons on one host, each with
// its own loopback address (127.0.0.x), so that peers see distinct senders.
// An entry that is not name=ip is skipped.
AppHost::NicFinder NicsFromText(const std::string& text) {
  std::list<NicAddress> nics;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t eq = item.find('=');
    NicAddress n;
    if (eq != std::string::npos && eq > 0 && SocketTk::IpstrToAddr(item.substr(eq + 1), &n.ip)) {
      n.name = item.substr(0, eq);
      n.prefix_len = n.ip.type == IpAddrType_V4 ? 8 : 128;
      nics.push_back(n);
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return [nics](std::list<NicAddress>& out) {
    out.insert(out.end(), nics.begin(), nics.end());
    return true;
  };
}

}  // namespace

int Program::main(int argc, char** argv) {
  Program::did_runtime_check_ = true;
  AppHost host;
  // Tests run the daemon against a temporary host tree; see AppHost.
  if (const char* root = getenv("ZARN_HOST_ROOT")) host.root = root;
  if (const char* nics = getenv("ZARN_HOST_NICS")) host.find_nics = NicsFromText(nics);
  auto app_obj = std::make_unique<App>(argc, argv, host);
  Thread::SetCurrentApp(app_obj.get());
  app_obj->set_app(app_obj.get());
  // Names the thread "main", applies its nice delta and runs App::Run here.
  app_obj->RunInPlace();
  int code = app_obj->exit_code();
  app_obj.reset();
  return code;
}
