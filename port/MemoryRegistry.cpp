/*
 * Keeps a tree of shared Nodes under root_ and serves the Registry calls from it. OpenKey walks a
 * path ignoring case and hands out a numbered handle that maps to the node and its full path. The
 * query and enumerate calls look that handle up, and kLocalMachine always means the current root.
 * An index in EnumKey or EnumValue is a position in insertion order.
 */
#include "port/MemoryRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace osdflash {

std::vector<std::string_view> SplitRegistryPath(std::string_view path) {
  std::vector<std::string_view> names;
  // Example: "\A\\B\" gives A and B; leading, doubled and trailing separators yield empty names,
  // which are dropped.
  while (!path.empty()) {
    const size_t cut = path.find('\\');
    const std::string_view name = path.substr(0, cut);
    if (!name.empty()) names.push_back(name);
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 1);
  }
  return names;
}

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
  // Lengths must match as well. tolower gets unsigned char, so bytes above 127 stay within its
  // range.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::shared_ptr<MemoryRegistry::Node> MemoryRegistry::Node::FindSubkey(std::string_view name) const {
  for (const auto& subkey : subkeys_) {
    if (NamesEqualIgnoringCase(subkey->name_, name)) return subkey;
  }
  return nullptr;
}

MemoryRegistry::Node& MemoryRegistry::Node::AddKey(std::string_view path) {
  Node* node = this;
  for (const std::string_view name : SplitRegistryPath(path)) {
    std::shared_ptr<Node> next = node->FindSubkey(name);
    // An existing name is reused whatever its case, so AddKey("usb") under a "USB" key returns
    // that key with its spelling kept.
    if (!next) {
      next = std::make_shared<Node>(std::string(name));
      node->subkeys_.push_back(next);
    }
    node = next.get();
  }
  return *node;
}

MemoryRegistry::Node& MemoryRegistry::Node::SetValue(std::string_view name, std::string_view text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  data.push_back(0);
  return SetValue(name, std::move(data));
}

MemoryRegistry::Node& MemoryRegistry::Node::SetValue(std::string_view name, std::vector<uint8_t> data) {
  // A name already present, in any case, has its data replaced in place, keeping its position and
  // its first spelling.
  for (Value& value : values_) {
    if (NamesEqualIgnoringCase(value.name, name)) {
      value.data = std::move(data);
      return *this;
    }
  }
  values_.push_back(Value{std::string(name), std::move(data)});
  return *this;
}

MemoryRegistry::MemoryRegistry() : root_(std::make_shared<Node>("")) {}

MemoryRegistry::Node& MemoryRegistry::AddKey(std::string_view path) { return root_->AddKey(path); }

MemoryRegistry::Node& MemoryRegistry::ResetKey(std::string_view path) {
  std::vector<std::string_view> names = SplitRegistryPath(path);
  if (names.empty()) {
    // An empty path replaces the root itself, which kLocalMachine then shows.
    root_ = std::make_shared<Node>("");
    return *root_;
  }
  const std::string_view last = names.back();
  names.pop_back();
  Node* parent = root_.get();
  for (const std::string_view name : names) parent = &parent->AddKey(name);
  auto fresh = std::make_shared<Node>(std::string(last));
  for (auto& subkey : parent->subkeys_) {
    if (NamesEqualIgnoringCase(subkey->name_, last)) {
      // The old key's spelling is kept, not the spelling in path.
      fresh->name_ = subkey->name_;
      subkey = fresh;
      return *fresh;
    }
  }
  parent->subkeys_.push_back(fresh);
  return *fresh;
}

MemoryRegistry::Node* MemoryRegistry::Lookup(Key key) const {
  if (key == kLocalMachine) return root_.get();
  const auto it = open_.find(key);
  return it == open_.end() ? nullptr : it->second.node.get();
}

std::optional<std::string> MemoryRegistry::KeyPath(Key key) const {
  if (key == kLocalMachine) return std::string();
  const auto it = open_.find(key);
  if (it == open_.end()) return std::nullopt;
  return it->second.path;
}

int MemoryRegistry::OpenKey(Key parent, std::string_view path, Key& opened) {
  std::shared_ptr<Node> node;
  std::string full_path;
  if (parent == kLocalMachine) {
    node = root_;
  } else {
    const auto it = open_.find(parent);
    if (it == open_.end()) return kInvalidKey;
    node = it->second.node;
    full_path = it->second.path;
  }
  for (const std::string_view name : SplitRegistryPath(path)) {
    node = node->FindSubkey(name);
    if (!node) return kNotFound;
    if (!full_path.empty()) full_path += '\\';
    full_path += node->name_;
  }
  // Lookup and KeyPath check kLocalMachine before open_, so a handle with that value would never
  // reach its own entry.
  if (next_handle_ == kLocalMachine || next_handle_ == 0) next_handle_ = 1;
  opened = next_handle_++;
  // The log keeps every successful open, even after CloseKey, in the stored spelling of each name
  // rather than the requested one.
  open_log_.push_back(full_path);
  open_.emplace(opened, OpenKeyEntry{std::move(node), std::move(full_path)});
  return kSuccess;
}

int MemoryRegistry::QueryInfoKey(Key key, uint32_t& subkeys, uint32_t& values) {
  const Node* node = Lookup(key);
  if (!node) return kInvalidKey;
  subkeys = static_cast<uint32_t>(node->subkeys_.size());
  values = static_cast<uint32_t>(node->values_.size());
  return kSuccess;
}

namespace {

// Copies name with its NUL when it fits a buffer of name_chars characters.
int CopyName(const std::string& source, char* name, uint32_t& name_chars) {
  // Needs room for the NUL; on success name_chars becomes the length without it.
  if (source.size() + 1 > name_chars) return Registry::kMoreData;
  std::memcpy(name, source.c_str(), source.size() + 1);
  name_chars = static_cast<uint32_t>(source.size());
  return Registry::kSuccess;
}

}  // namespace

int MemoryRegistry::EnumKey(Key key, uint32_t index, char* name, uint32_t& name_chars) {
  const Node* node = Lookup(key);
  if (!node) return kInvalidKey;
  if (index >= node->subkeys_.size()) return kNoMoreItems;
  return CopyName(node->subkeys_[index]->name_, name, name_chars);
}

int MemoryRegistry::EnumValue(Key key, uint32_t index, char* name, uint32_t& name_chars, uint8_t* data,
                              uint32_t& data_bytes) {
  const Node* node = Lookup(key);
  if (!node) return kInvalidKey;
  if (index >= node->values_.size()) return kNoMoreItems;
  const Node::Value& value = node->values_[index];
  // Both sizes are checked before anything is copied, so on kMoreData neither buffer nor any count
  // changes.
  if (value.name.size() + 1 > name_chars || value.data.size() > data_bytes) return kMoreData;
  CopyName(value.name, name, name_chars);
  // An empty value copies nothing, so data may then be null.
  if (!value.data.empty()) std::memcpy(data, value.data.data(), value.data.size());
  data_bytes = static_cast<uint32_t>(value.data.size());
  return kSuccess;
}

// An unknown or already closed handle returns kInvalidKey.
int MemoryRegistry::CloseKey(Key key) { return open_.erase(key) == 1 ? kSuccess : kInvalidKey; }

}  // namespace osdflash
