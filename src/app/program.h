// Process entry of the storage daemon: builds the one App, runs it as the
// main thread and returns its exit code. What the App's layers reach they
// find in the process registry, not here.
#pragma once

class Program {
 public:
  static int main(int argc, char** argv);
  // Set by main before the App is built; an App built without it refuses
  // to run.
  static inline bool did_runtime_check_ = false;
};
