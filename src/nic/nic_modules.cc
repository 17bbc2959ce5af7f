#include "nic/nic_modules.h"

#include <utility>

#include "nic/nic_detector_v2.h"
#include "nic/nic_reporter.h"

NicModules MakeNicModules(AbstractApp* app, uint32_t node_type, uint32_t node_id,
                          std::function<std::shared_ptr<Node>()> master, const NicModules::Periods& p) {
  NicModules m;
  NicDetectorV2::Periods probe;
  if (p.local_ms != 0) probe.local_ms = static_cast<int>(p.local_ms);
  if (p.pool_ms != 0) probe.pool_ms = static_cast<int>(p.pool_ms);
  if (p.tick_ms != 0) probe.tick_ms = static_cast<int>(p.tick_ms);
  m.detector = std::make_unique<NicDetectorV2>(8, probe);
  m.detector->set_node_type(node_type);
  m.detector->set_app(app);

  NicReporter::Env env;
  env.master = std::move(master);
  env.node_id = node_id;
  env.node_type = node_type;
  if (p.report_ms != 0) env.period_ms = static_cast<int>(p.report_ms);
  if (p.settle_ms != 0) env.settle_ms = static_cast<int>(p.settle_ms);
  m.reporter = std::make_unique<NicReporter>(std::move(env));
  m.reporter->set_app(app);
  return m;
}
