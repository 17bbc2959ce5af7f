#include "app/app_modules.h"

#include <gtest/gtest.h>

#include "storage/osd/osd_store.h"

AppModules::AppModules(int nr_osds, std::vector<std::string> extra, AppHost::NicFinder find_nics)
    : env_(nr_osds) {
  args_ = {"zarn-oss"};
  for (auto& a : env_.Args(extra)) args_.push_back(a);
  for (auto& a : args_) argv_.push_back(a.data());
  app_ = std::make_unique<App>(static_cast<int>(argv_.size()), argv_.data(),
                               AppHost(env_.host_root(), std::move(find_nics)));
  app_->initConfig();
  app_->preinitStorage();
  app_->initDataObjects();
  app_->initBasicNetwork();
  app_->InitCidrSubnet();
  app_->osd_store()->prepareOsdDirs();
  for (int i = 1; i <= nr_osds; i++) {
    std::string old;
    bool replaced = false;
    EXPECT_TRUE(app_->osd_store()->addOsdDir(static_cast<uint16_t>(i), env_.osd(i), &old, &replaced));
  }
  app_->initPostOsdRegistration();
}

AppModules::~AppModules() {
  if (started_) {
    app_->StopModules();
    app_->joinModules();
  }
}

void AppModules::Start() {
  app_->initModules();
  app_->startModules();
  started_ = true;
}
