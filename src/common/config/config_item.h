// Typed configuration items: each setting knows its key, default text, how its
// text is read, an optional converter and its value. Items are members of the
// configuration object, which owns them; the key map holds plain pointers.
// Static items change only while loading (one thread); dynamic items hold
// atomic values that any thread reads while the update cycle writes them.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/config/config_convert.h"
#include "common/exceptions.h"
#include "common/unit_tools.h"
#include "common/zarn_err.h"

class ConfigItem {
 public:
  ConfigItem() = default;
  ConfigItem(std::string key_text, std::string default_value, CfgInType type)
      : key(std::move(key_text)), default_text(std::move(default_value)), in_type(type) {}

  virtual std::string Key() const = 0;
  virtual std::string Default() const = 0;
  virtual std::string StrVal() const = 0;
  // The value's type as an operator writes it: "bool", "unsigned", "string",
  // "size" (a number with an optional unit letter) and so on.
  virtual std::string TypeText() const = 0;
  // Converts and stores. A converter refusal throws InvalidConfigException when
  // `strict`, else answers InvalidArgument; the item then keeps its values.
  virtual ZarnErr InitStr(std::string text, bool strict, bool* changed) = 0;
  // Tests the form of a text for this item; may normalise it in place.
  virtual bool FormatCheck(std::string& text) const = 0;
  // The run-time change: static items refuse it.
  virtual ZarnErr SetStr(std::string text, bool* changed) {
    (void)text;
    (void)changed;
    return ZarnErr_NotSupported;
  }
  virtual bool IsChanging() const { return false; }
  virtual bool IsDynamic() const { return false; }
  virtual void Sync() {}

  CfgInType InType() const { return in_type; }

 protected:
  // Never deleted through this type: items are destroyed as members.
  ~ConfigItem() = default;
  ConfigItem(const ConfigItem&) = default;
  ConfigItem& operator=(const ConfigItem&) = default;

  static std::string InvalidValueText(const std::string& key_text) {
    return "The value of cfg argument '" + key_text + "' is invalid";
  }

  std::string key;
  std::string default_text;
  CfgInType in_type = Plain;
};

namespace cfg {

template <typename T>
inline constexpr bool kIsSet = std::is_same_v<T, std::set<int>>;

// The reading of a text by an item without converter. False only for a set
// text that names a range beyond the bound.
template <typename T>
bool ReadItemText(const std::string& text, T& out, CfgInType type) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
    return true;
  } else if constexpr (kIsSet<T>) {
    return ConvertIntSet(text, out);
  } else {
    Convert(text, out, type);
    return true;
  }
}

template <typename T>
std::string PlainText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (kIsSet<T>) {
    return fmt::format("{}", fmt::join(v, ","));
  } else {
    return fmt::format("{}", v);
  }
}

inline std::string HumanText(const std::string& plain) {
  return UnitTools::Int64ToHumanStr(strtoll(plain.c_str(), nullptr, 10));
}

template <typename T>
std::string ValueText(const T& v, CfgInType type) {
  if (type != Human) return PlainText(v);
  if constexpr (kIsSet<T>) {
    std::string out;
    for (int e : v) {
      if (!out.empty()) out += ",";
      out += HumanText(std::to_string(e));
    }
    return out;
  } else {
    return HumanText(PlainText(v));
  }
}

template <typename T>
const char* TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (kIsSet<T>) {
    return "int list";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "double";
  } else if constexpr (std::is_unsigned_v<T>) {
    return sizeof(T) > 4 ? "unsigned 64-bit" : "unsigned";
  } else {
    return sizeof(T) > 4 ? "int 64-bit" : "int";
  }
}

template <typename T>
bool FormTest(const std::string& text, CfgInType type) {
  if (type == Human) return UnitTools::IsValidHumanStr(text);
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || kIsSet<T>) {
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatCheckDouble(text);
  } else if constexpr (std::is_unsigned_v<T>) {
    return FormatCheckUnsigned(text, type);
  } else {
    return FormatCheckSigned(text);
  }
}

// Bools compare as truth values; doubles with != so NaN counts as differing.
template <typename T>
bool Differs(const T& a, const T& b) {
  return a != b;
}

}  // namespace cfg

template <typename T>
class BaseConfig : public ConfigItem {
 public:
  using ValueType = T;
  using Converter = std::function<bool(std::string&, T&)>;

  BaseConfig() = default;
  BaseConfig(std::string key_text, std::string default_value, CfgInType type, Converter conv)
      : ConfigItem(std::move(key_text), std::move(default_value), type), converter(std::move(conv)) {}

  std::string Key() const override { return key; }
  std::string Default() const override { return default_text; }
  std::string StrVal() const override { return cfg::ValueText(Val(), in_type); }
  std::string TypeText() const override { return in_type == Human ? "size" : cfg::TypeName<T>(); }
  bool FormatCheck(std::string& text) const override {
    if (!cfg::FormTest<T>(text, in_type)) return false;
    if (converter) {
      T tmp{};
      try {
        if (!converter(text, tmp)) return false;
      } catch (const std::exception&) {
        return false;
      }
    }
    if constexpr (std::is_same_v<T, bool> || std::is_unsigned_v<T>) cfg::RemovePrefixZero(text);
    return true;
  }
  virtual T Val() const = 0;

 protected:
  ~BaseConfig() = default;
  BaseConfig(const BaseConfig&) = default;
  BaseConfig& operator=(const BaseConfig&) = default;

  // The text into `out`, by the converter when there is one. A converter that
  // refuses, or throws, is InvalidArgument at run time so a bad value from the
  // mgr can never escape into the thread that applies it; when `strict` (start
  // -up), the refusal is thrown and a converter's own exception passes through.
  ZarnErr Convert(T& out, std::string& text, bool strict) const {
    bool ok = true;
    if (converter) {
      if (strict) {
        ok = converter(text, out);
      } else {
        try {
          ok = converter(text, out);
        } catch (const std::exception&) {
          ok = false;
        }
      }
    } else {
      ok = cfg::ReadItemText(text, out, in_type);
    }
    if (ok) return ZarnErr_OK;
    if (strict) throw InvalidConfigException(InvalidValueText(key));
    return ZarnErr_InvalidArgument;
  }

  Converter converter;
};

template <typename T>
class StaticConfig : public BaseConfig<T> {
 public:
  using typename BaseConfig<T>::Converter;

  StaticConfig() = default;
  StaticConfig(std::string key_text, std::string default_value, CfgInType type, Converter conv)
      : BaseConfig<T>(std::move(key_text), std::move(default_value), type, std::move(conv)) {
    std::string text = this->default_text;
    // Strict: a default that does not convert throws, so only OK comes back.
    (void)this->Convert(value, text, true);
  }
  ~StaticConfig() = default;
  StaticConfig(const StaticConfig&) = delete;
  StaticConfig& operator=(const StaticConfig&) = delete;
  StaticConfig& operator=(StaticConfig&& other) noexcept {
    std::swap(this->key, other.key);
    std::swap(this->default_text, other.default_text);
    this->in_type = other.in_type;
    this->converter = std::move(other.converter);
    other.converter = nullptr;
    value = std::move(other.value);
    return *this;
  }

  ZarnErr InitStr(std::string text, bool strict, bool* changed) override {
    (void)changed;
    T tmp{};
    ZarnErr err = this->Convert(tmp, text, strict);
    if (err != ZarnErr_OK) return err;
    value = std::move(tmp);
    return ZarnErr_OK;
  }
  T Val() const override { return value; }
  // Replaces the value without any check; start-up only (one thread).
  virtual void SetUnlocked(T v) { value = std::move(v); }

 private:
  T value{};
};

template <typename T>
class DynamicConfig : public BaseConfig<T> {
  static_assert(std::is_arithmetic_v<T>, "dynamic items hold atomic numbers");

 public:
  using typename BaseConfig<T>::Converter;

  DynamicConfig() = default;
  DynamicConfig(std::string key_text, std::string default_value, CfgInType type, Converter conv)
      : BaseConfig<T>(std::move(key_text), std::move(default_value), type, std::move(conv)) {
    std::string text = this->default_text;
    T tmp{};
    // Strict: a default that does not convert throws, so only OK comes back.
    (void)this->Convert(tmp, text, true);
    value.store(tmp);
    last_set_value.store(tmp);
  }
  ~DynamicConfig() = default;
  DynamicConfig(const DynamicConfig&) = delete;
  DynamicConfig& operator=(const DynamicConfig& other) {
    if (this == &other) return *this;
    ConfigItem::operator=(other);
    this->converter = other.converter;
    value.store(other.value.load());
    synced_value.store(other.synced_value.load());
    last_set_value.store(other.last_set_value.load());
    delay_display = other.delay_display;
    return *this;
  }

  ZarnErr InitStr(std::string text, bool strict, bool* changed) override {
    T tmp{};
    ZarnErr err = this->Convert(tmp, text, strict);
    if (err != ZarnErr_OK) return err;
    if (changed) *changed = cfg::Differs(last_set_value.load(), tmp);
    value.store(tmp);
    last_set_value.store(tmp);
    return ZarnErr_OK;
  }
  ZarnErr SetStr(std::string text, bool* changed) override { return InitStr(std::move(text), false, changed); }
  bool IsChanging() const override {
    if (!delay_display) return false;
    return cfg::Differs(synced_value.load(), value.load());
  }
  bool IsDynamic() const override { return true; }
  void Sync() override {
    if (delay_display) synced_value.store(value.load());
  }
  T Val() const override { return value.load(); }

  // Derived values: replaces `value` only, so the text's own value stays the
  // basis of the changed flag (an automatic worker count given again as "0"
  // from the mgr is not a change).
  void StoreDerived(T v) { value.store(v); }
  T LastSetVal() const { return last_set_value.load(); }
  // Turns on the synced copy that IsChanging compares; loading only.
  void EnableDelayDisplay() {
    delay_display = true;
    synced_value.store(value.load());
  }

 private:
  std::atomic<T> value{};
  std::atomic<T> synced_value{};
  std::atomic<T> last_set_value{};
  bool delay_display = false;
};
