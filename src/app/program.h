// Process entry of the storage daemon: builds the one App, runs it as the
// main thread and returns its exit code. Program::app is set once and read by
// any thread afterwards.
#pragma once

class App;

class Program {
 public:
  static int main(int argc, char** argv);
  static App* app;
  // Set by main before the App is built; an App built without it refuses
  // to run.
  static inline bool did_runtime_check_ = false;
};
