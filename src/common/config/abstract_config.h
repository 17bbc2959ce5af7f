// The loading machinery of every role's configuration: the key-to-item map,
// the load sequence (command line, the file named by cfg_file, the command
// line again), the common key table, the settings files (network planes,
// general YAML, connection authentication) and the printout.
// Loading runs once on the main thread; DynamicSetConfig runs on the update
// thread while others read the items (their values are atomic).
#pragma once

#include <map>
#include <string>

#include "common/config/i_common_config.h"

class AbstractConfig : public ICommonConfig {
 public:
  AbstractConfig() = default;
  AbstractConfig(int argc, char** argv) {
    (void)argc;
    (void)argv;
  }
  ~AbstractConfig() override = default;
  AbstractConfig(const AbstractConfig&) = delete;
  AbstractConfig& operator=(const AbstractConfig&) = delete;

  // The load sequence. `strict` makes unknown keys, refused values and a
  // left-over "<cfg_file>.tmpfile" fatal (InvalidConfigException).
  void Init(int argc, char** argv, bool strict, bool dashKeys);

  virtual void LoadDefaults(bool dashKeys);
  virtual void InitEtcdDefaults() {}
  virtual void InitImplicitValues() {}
  virtual void InitDynamicValues() {}
  // Applies a downloaded key/value map to the items; values are logged with
  // secrets masked. Refused keys and values are skipped.
  virtual void DynamicSetConfig(std::map<std::string, std::string>& kv);
  // Whether a key/value pair could be applied, without applying it.
  virtual ZarnErr DynamicCheck(const std::string& key, std::string& value, bool strict) const;

  void LoadFromArgs(int argc, char** argv);
  void LoadFromFile(const char* path, bool dashKeys);
  void ApplyKVMap(bool strict);

  // Logs every item in key order, secrets masked.
  void PrintConfig() const;
  // The value text of an item as it may appear in logs and answers.
  static std::string DisplayValue(const std::string& key, const ConfigItem& item);
  static bool IsSecretKey(const std::string& key);
  static constexpr const char* kSecretMask = "******";

  ConfigItem* FindItem(const std::string& key) const {
    auto it = items.find(key);
    return it == items.end() ? nullptr : it->second;
  }
  const std::map<std::string, ConfigItem*>& Items() const { return items; }

  // Settings files.
  static void InitCidrInfo(const std::string& path,
                           std::map<std::string, std::pair<std::string, std::string>>& networks,
                           std::string& text);
  static void InitYamlCfgFile(const std::string& path, YAML::Node& node);
  // The connection-authentication value of the file at `path`: one read of
  // at most its first 1024 bytes, split into a first half (the shorter one
  // for an odd count) and a second half; SuperFastHash of the first half in
  // the upper 32 bits, of the second in the lower. 0 for an empty path.
  // Throws InvalidConfigException when the file cannot be opened or read or
  // holds fewer than 4 bytes. The daemon and the tools that connect to it
  // call this one function, so both ends of a connection agree.
  static void InitConnAuthHash(const std::string& path, uint64_t* value);
  void SaveChangeToFile(const std::string& key, const std::string& value) const;
  static std::string ReplaceValue(const std::string& line, const std::string& key, const std::string& newValue,
                                  bool& changed);
  static void InitNics(const std::string& listFile, std::string& listText);

  StaticConfig<std::string> cfg_file;

 protected:
  // One registration: build the item (converting its default), move or copy
  // it into the member, enter the member in the key map.
  template <typename Item>
  void Register(Item& member, const std::string& key, const char* def, CfgInType type = Plain,
                typename Item::Converter conv = {}, const std::string& prefix = "") {
    member = Item(key, def, type, std::move(conv));
    items[prefix + key] = &member;
  }

  std::map<std::string, std::string> key_values;
  std::map<std::string, ConfigItem*> items;
  bool secret_on_command_line = false;  // PrintConfig warns about it
};
