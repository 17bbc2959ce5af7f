#include "common/config/agent_config.h"

AgentConfig::AgentConfig() {
  AbstractConfig::LoadDefaults(false);
  InitEtcdDefaults();
}

// Out of line, as MetaConfig's: the four task limits go, then the common part.
AgentConfig::~AgentConfig() = default;

void AgentConfig::LoadDefaults(bool dashKeys) {
  (void)dashKeys;
  AbstractConfig::LoadDefaults(false);
}

void AgentConfig::InitEtcdDefaults() {
  Register(tiering_task_limit, "tiering_task_limit", "1");
  Register(bucketlink_task_limit, "bucketlink_task_limit", "1");
  Register(projectquota_task_limit, "projectquota_task_limit", "1");
  Register(nr_parallel_strips_per_file, "nr_parallel_strips_per_file", "16");
}
