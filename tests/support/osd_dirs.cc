#include "support/osd_dirs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/storage_tk_osd.h"

std::vector<std::string> NewOsdDirs(const TestDir& dir, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) {
    std::string p = dir / name;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    EXPECT_FALSE(ec) << p << ": " << ec.message();
    EXPECT_TRUE(StorageTk::CreateOsdFormatFile(p, 3, nullptr)) << p;
    out.push_back(p);
  }
  return out;
}
