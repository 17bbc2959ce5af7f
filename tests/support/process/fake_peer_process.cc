#include "support/process/fake_peer_process.h"

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/process/port_retry.h"

FakePeerProcess::FakePeerProcess(const std::string& binary, const std::string& dir,
                                 const std::vector<std::string>& args)
    : FakePeerProcess(binary, dir, args, 0) {}

FakePeerProcess::FakePeerProcess(const std::string& binary, const std::string& dir,
                                 const std::vector<std::string>& args, uint16_t port)
    : rec_(dir + "/rec") {
  std::string out = dir + "/out";
  // A peer started again in the same directory starts a fresh record.
  std::remove((rec_ + "/log").c_str());
  std::remove(out.c_str());
  port_ = port != 0 ? port : FreePort();
  auto attempt = [&] {
    std::vector<std::string> all = {"--port", std::to_string(port_), "--record", rec_};
    all.insert(all.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(binary, all, std::vector<std::string>{}, out);
    // It prints its port once it listens.
    auto listening = [&] {
      std::ifstream in(out);
      std::string first;
      return std::getline(in, first) && first == std::to_string(port_);
    };
    WaitFor([&] { return listening() || !child_->Running(); }, std::chrono::milliseconds(5000));
    if (listening()) return StartOutcome::kUp;
    const bool ended = !child_->Running();
    std::ifstream in(out);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    child_.reset();
    return ended && TellsPortTaken(text) ? StartOutcome::kPortTaken : StartOutcome::kFailed;
  };
  // A peer that must come back on its port gets that one try.
  if (port != 0) {
    ready_ = attempt() == StartOutcome::kUp;
    return;
  }
  auto repick = [&] { return RepickPort(&port_); };
  ready_ = StartRetryingPorts("zarn-fake-peer in " + dir, attempt, repick) == StartOutcome::kUp;
}

std::vector<FakePeerProcess::Line> FakePeerProcess::Lines() const {
  std::vector<Line> out;
  std::ifstream in(rec_ + "/log");
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream ws(text);
    Line l;
    ws >> l.kind;
    std::string kv;
    while (ws >> kv) {
      size_t eq = kv.find('=');
      if (eq != std::string::npos) l.f[kv.substr(0, eq)] = std::stoll(kv.substr(eq + 1));
    }
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<FakePeerProcess::Line> FakePeerProcess::Lines(const std::string& kind) const {
  std::vector<Line> out;
  for (auto& l : Lines())
    if (l.kind == kind) out.push_back(l);
  return out;
}

bool FakePeerProcess::WaitForLines(const std::string& kind, size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Lines(kind).size() >= n; }, timeout);
}

std::string FakePeerProcess::Recorded(int64_t seq, const std::string& what) const {
  std::ifstream in(rec_ + "/" + std::to_string(seq) + "." + what, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FakePeerProcess::Release() {
  if (child_) child_->Signal(SIGUSR1);
}

void FakePeerProcess::Kill() { child_.reset(); }
