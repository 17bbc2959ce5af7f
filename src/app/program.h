// Process entry of the storage daemon: builds the one App, runs it as the
// main thread and returns its exit code. Program::app is set once and read by
// any thread afterwards.
#pragma once

class App;

class Program {
 public:
  static int main(int argc, char** argv);
  static App* app;
};
