#include "etcd_tool.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include <fmt/format.h>

namespace {

std::map<std::string, EtcdCommand>& Table() {
  static std::map<std::string, EtcdCommand> table;
  return table;
}

}  // namespace

EtcdCommandRegistrar::EtcdCommandRegistrar(std::initializer_list<EtcdCommand> commands) {
  for (const auto& c : commands) Table()[c.name] = c;
}

const std::map<std::string, EtcdCommand>& EtcdCommands() { return Table(); }

EtcdTool::EtcdTool(EtcdToolOptions o) : opts(std::move(o)) {
  app = std::make_unique<ToolApp>(opts.master, !opts.sequential, opts.user, opts.password);
  opts.password.assign(opts.password.size(), '\0');
  client = std::make_shared<etcd::Client>(opts.endpoints, opts.timeout_sec, opts.max_retry, app.get(),
                                          opts.master_key, opts.master_value, opts.max_value_bytes);
  handle = std::make_shared<etcd::ETCDClient>(client);
  for (const auto& [name, value] : opts.keys) handle->SetKey(name, value);
  // The tool is the owner that builds the channel, as a master's main loop
  // would; a failure leaves the client broken for the commands to meet.
  client->Init();
  if (opts.repair_ms < 0) opts.repair_ms = opts.master ? kMasterRepairMs : 0;
  if (opts.repair_ms > 0) repair_ = std::thread([this] { RepairLoop(); });
}

EtcdTool::~EtcdTool() {
  stop_.store(true);
  if (repair_.joinable()) repair_.join();
  handle.reset();
  client.reset();
  app.reset();
}

// Another caller that may rebuild the channel, as a master's main loop would
// be: a Set never repairs it itself.
void EtcdTool::RepairLoop() {
  while (!stop_.load()) {
    if (client->chan_broken()) client->Init();
    for (int waited = 0; waited < opts.repair_ms && !stop_.load(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool UnescapeArg(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out.push_back('\\');
      i++;
      continue;
    }
    if (i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

std::string EscapeBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void PrintStatus(const etcd::EtcdStatus& st) {
  std::cout << "status=" << st.code << " message=" << st.message << std::endl;
}

int ExitFor(const etcd::EtcdStatus& st) { return st.ok() ? 0 : 1; }
