// The agent role's settings: the common table plus four dynamic task limits.
// Carried for the role; the storage daemon never builds one.
#pragma once

#include "common/config/abstract_config.h"

class AgentConfig : public AbstractConfig {
 public:
  // Every key at its default; reads no command line and no file.
  AgentConfig();
  ~AgentConfig() override;

  void LoadDefaults(bool dashKeys) override;
  void InitEtcdDefaults() override;

  DynamicConfig<unsigned> tiering_task_limit;
  DynamicConfig<unsigned> bucketlink_task_limit;
  DynamicConfig<unsigned> projectquota_task_limit;
  DynamicConfig<unsigned> nr_parallel_strips_per_file;
};
