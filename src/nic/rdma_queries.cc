#include "nic/rdma_queries.h"

#include <atomic>

namespace {

class NoRdmaDevice : public RdmaQueries {
 public:
  bool DevicesExist() override { return false; }
  bool QueryLinkLayer(const IpAddr&, int*, std::string* err) override {
    *err = "no RDMA device";
    return false;
  }
  bool QueryPortActive(const IpAddr&, bool*, std::string* err) override {
    *err = "no RDMA device";
    return false;
  }
};

NoRdmaDevice g_none;
std::atomic<RdmaQueries*> g_installed{&g_none};

}  // namespace

RdmaQueries& RdmaQueries::Get() { return *g_installed.load(std::memory_order_acquire); }

void RdmaQueries::Install(RdmaQueries* queries) {
  g_installed.store(queries != nullptr ? queries : &g_none, std::memory_order_release);
}
