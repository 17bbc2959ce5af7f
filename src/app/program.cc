#include "app/program.h"

#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "common/abstract_app.h"

App* Program::app = nullptr;

int Program::main(int argc, char** argv) {
  AbstractApp::did_runtime_check_ = true;
  AppHost host;
  // Tests run the daemon against a temporary host tree; see AppHost.
  if (const char* root = getenv("ZARN_HOST_ROOT")) host.root = root;
  auto app_obj = std::make_unique<App>(argc, argv, host);
  Program::app = app_obj.get();
  Thread::SetCurrentApp(app_obj.get());
  app_obj->set_app(app_obj.get());
  // Names the thread "main", applies its nice delta and runs App::Run here.
  app_obj->RunInPlace();
  int code = app_obj->exit_code();
  app_obj.reset();
  return code;
}
