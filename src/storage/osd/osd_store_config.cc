#include "storage/osd/osd_store_config.h"

#include "common/config/config.h"

OsdStoreSettings OsdStoreSettingsOf(const Config& c, const std::string& host_root) {
  OsdStoreSettings s;
  s.osd_data_dirs = c.osd_data_dirs.Val();
  s.space_full_ratio = c.space_full_ratio.Val();
  s.inode_full_ratio = c.inode_full_ratio.Val();
  s.sys_root = host_root + "/sys";
  s.mount_args_file = c.mount_args_file.Val();
  s.host_root = host_root;
  const Config* cfg = &c;
  s.down_wait.interval_update_osd_states = [cfg] { return cfg->interval_update_osd_states.Val(); };
  s.down_wait.osd_down_timeout_sec = [cfg] { return cfg->osd_down_timeout_sec.Val(); };
  return s;
}
