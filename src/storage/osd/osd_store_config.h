// The osd store's settings from the configuration: the directories, the full
// ratios, the mount arguments file, and the start-up wait's dynamic values,
// read afresh at each use from `c`, which outlives the store. The key-value
// environment stays the default (the caller may replace it).
#pragma once

#include <string>

#include "storage/osd/osd_store.h"

class Config;

// `host_root`: where the host files are found ("" for the real host); the
// block-device attributes are read under its "/sys".
OsdStoreSettings OsdStoreSettingsOf(const Config& c, const std::string& host_root);
