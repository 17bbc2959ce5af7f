// Exception family of the daemon. Thrown by value, caught by reference.
// Socket failures, module start failures and configuration errors use these;
// the data path reports ZarnErr instead.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(const char* msg) : msg_(msg ? msg : "<unexpected nullptr>") {}
  explicit Exception(const std::string& msg) : msg_(msg) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

class NamedException : public std::exception {
 public:
  NamedException(const char* name, const char* msg)
      : name_(name ? name : ""), msg_(msg ? msg : "<unexpected nullptr>") {}
  NamedException(const char* name, const std::string& msg) : name_(name ? name : ""), msg_(msg) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
  std::string msg_;
};

#define ZARN_NAMED_EXCEPTION(Cls)                                       \
  class Cls : public NamedException {                                   \
   public:                                                              \
    explicit Cls(const char* msg) : NamedException(#Cls, msg) {}        \
    explicit Cls(const std::string& msg) : NamedException(#Cls, msg) {} \
  }

ZARN_NAMED_EXCEPTION(InvalidConfigException);
ZARN_NAMED_EXCEPTION(ModuleInitException);
ZARN_NAMED_EXCEPTION(SignalException);
