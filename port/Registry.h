#pragma once

#include <cstdint>
#include <string_view>

namespace osdflash {

// A read-only tree of named keys, each with subkeys and named values that are
// counted and listed by index in a stable order: the device registry the
// connect stage searches. Results are 0 on success, a non-zero code otherwise.
class Registry {
 public:
  using Key = uint32_t;

  // The predefined root key; it is never opened or closed.
  static constexpr Key kLocalMachine = 0x80000002u;

  static constexpr int kSuccess = 0;
  static constexpr int kNotFound = 2;
  static constexpr int kInvalidKey = 6;
  static constexpr int kMoreData = 234;     // the name or data does not fit the caller's buffer
  static constexpr int kNoMoreItems = 259;  // index past the last subkey or value

  // Buffer sizes the connect stage enumerates with.
  static constexpr uint32_t kNameBufferChars = 260;  // including the terminating NUL
  static constexpr uint32_t kDataBufferBytes = 256;

  virtual ~Registry() = default;

  // Opens path (one or more names joined by '\', compared ignoring case) below parent.
  virtual int OpenKey(Key parent, std::string_view path, Key& opened) = 0;
  virtual int QueryInfoKey(Key key, uint32_t& subkeys, uint32_t& values) = 0;
  // name_chars: in, the buffer's size in characters including the NUL; out,
  // the name's length without it. A name that does not fit gives kMoreData.
  virtual int EnumKey(Key key, uint32_t index, char* name, uint32_t& name_chars) = 0;
  // As EnumKey for the value's name; data_bytes: in, the data buffer's size;
  // out, the data's size. Data that does not fit gives kMoreData.
  virtual int EnumValue(Key key, uint32_t index, char* name, uint32_t& name_chars, uint8_t* data,
                        uint32_t& data_bytes) = 0;
  virtual int CloseKey(Key key) = 0;
};

// One open key, closed by the scope that opened it on every path out.
class RegistryKey {
 public:
  RegistryKey(Registry& registry, Registry::Key parent, std::string_view path) : registry_(registry) {
    open_ = registry_.OpenKey(parent, path, key_) == Registry::kSuccess;
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (open_) registry_.CloseKey(key_);
  }

  bool IsOpen() const { return open_; }
  Registry::Key Handle() const { return key_; }

 private:
  Registry& registry_;
  Registry::Key key_ = 0;
  bool open_ = false;
};

}  // namespace osdflash
