#include "tool_app.h"

#include <yaml-cpp/yaml.h>

#include "nic/network_card.h"

ToolApp::ToolApp(bool master, bool parallel, std::string user, std::string password)
    : master_(master), parallel_(parallel), user_(std::move(user)), password_(std::move(password)) {
  NetworkCard::FindAllNics(nics_, YAML::Node(), true);
  control_q_ = std::make_shared<MultiWorkQueue>(1, 1000);
  WorkerBufSizes sizes{64 * 1024, 64 * 1024, 0};
  for (int i = 0; i < kControlWorkers; i++)
    workers_.push_back(
        std::make_unique<Worker>("ctlw" + std::to_string(i), control_q_, QueueWorkType_General, sizes));
  for (auto& w : workers_) w->Start();
}

ToolApp::~ToolApp() {
  for (auto& w : workers_) w->TerminateSelf();
  for (size_t i = 0; i < workers_.size(); i++) control_q_->AddDirectWork(new DummyWork(), 0);
  for (auto& w : workers_) w->Join();
  password_.assign(password_.size(), '\0');
}

uint8_t ToolApp::CountMatchingBits(const std::string& a, const std::string& b) {
  return NetworkCard::CountMatchingBits(a, b);
}
