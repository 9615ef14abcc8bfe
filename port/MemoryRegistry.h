#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "port/Registry.h"

namespace osdflash {

// A registry tree held in memory and built in code: the device tree of tests
// and the demo, and the snapshot the sysfs provider presents. Names compare
// ignoring case; subkeys and values enumerate in the order they were added.
class MemoryRegistry : public Registry {
 public:
  class Node {
   public:
    explicit Node(std::string name) : name_(std::move(name)) {}

    const std::string& Name() const { return name_; }

    // The key at path ('\'-separated) below this one, made where missing.
    Node& AddKey(std::string_view path);
    // A text value, stored with its terminating NUL as a registry string is.
    Node& SetValue(std::string_view name, std::string_view text);
    // A value of raw bytes, stored as given.
    Node& SetValue(std::string_view name, std::vector<uint8_t> data);

   private:
    friend class MemoryRegistry;
    struct Value {
      std::string name;
      std::vector<uint8_t> data;
    };

    std::shared_ptr<Node> FindSubkey(std::string_view name) const;

    std::string name_;
    // Shared so that a key still open keeps its contents when its place in
    // the tree is rebuilt.
    std::vector<std::shared_ptr<Node>> subkeys_;
    std::vector<Value> values_;
  };

  MemoryRegistry();

  // The key at path below kLocalMachine, made where missing.
  Node& AddKey(std::string_view path);
  // Puts an empty key in place of the one at path (made where missing), in
  // the same place among its siblings. Keys already open below the old one
  // keep showing the old contents until they are closed.
  Node& ResetKey(std::string_view path);

  int OpenKey(Key parent, std::string_view path, Key& opened) override;
  int QueryInfoKey(Key key, uint32_t& subkeys, uint32_t& values) override;
  int EnumKey(Key key, uint32_t index, char* name, uint32_t& name_chars) override;
  int EnumValue(Key key, uint32_t index, char* name, uint32_t& name_chars, uint8_t* data,
                uint32_t& data_bytes) override;
  int CloseKey(Key key) override;

  // Keys opened and not yet closed.
  size_t OpenKeyCount() const { return open_.size(); }
  // The full path of every key opened, in order.
  const std::vector<std::string>& OpenLog() const { return open_log_; }
  // The full path below kLocalMachine of an open key or of kLocalMachine
  // itself (""); nothing for an unknown handle.
  std::optional<std::string> KeyPath(Key key) const;

 private:
  struct OpenKeyEntry {
    std::shared_ptr<Node> node;
    std::string path;
  };

  // The node behind a handle, or nullptr.
  Node* Lookup(Key key) const;

  std::shared_ptr<Node> root_;
  std::map<Key, OpenKeyEntry> open_;
  Key next_handle_ = 1;
  std::vector<std::string> open_log_;
};

// The '\'-separated names of path, empty names dropped.
std::vector<std::string_view> SplitRegistryPath(std::string_view path);
bool NamesEqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace osdflash
