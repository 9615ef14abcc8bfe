/*
 * Checks MemoryRegistry, an in-memory tree that answers the Registry interface: open, enumerate,
 * query and close calls on numbered handles. Trees are built with AddKey, SetValue and ResetKey.
 * They are read back both through the interface and through DumpRegistry, and OpenKeyCount shows
 * whether every handle opened was closed again. The tests cover string values stored with their
 * NUL, the fixed name and data buffer sizes, paths matched without regard to letter case,
 * insertion order, dead handles being refused, the RegistryKey wrapper, and keys left open across
 * ResetKey.
 */
#include "port/MemoryRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/port/RegistryDump.h"

namespace osdflash {
namespace {

using testing::DumpRegistry;

constexpr const char* kDevicePath = "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005";

// Opens path below parent and returns the handle; if the open fails, the test is marked failed and
// 0 is returned.
Registry::Key Open(MemoryRegistry& registry, Registry::Key parent, const std::string& path) {
  Registry::Key key = 0;
  EXPECT_EQ(registry.OpenKey(parent, path, key), Registry::kSuccess) << path;
  return key;
}

TEST(MemoryRegistry, StringValueKeepsItsNulAndTreeReadsBackThroughTheInterface) {
  MemoryRegistry registry;
  // AddKey creates every missing key along the path and returns the last one, and SetValue stores
  // the string on it.
  registry.AddKey(std::string(kDevicePath) + "\\5&2f3a&0&1\\Device Parameters").SetValue("PortName", "COM7");

  const Registry::Key key =
      Open(registry, Registry::kLocalMachine, std::string(kDevicePath) + "\\5&2f3a&0&1\\Device Parameters");
  char name[Registry::kNameBufferChars];
  uint8_t data[Registry::kDataBufferBytes];
  // Both sizes go in as buffer capacities and come back holding how much was written.
  uint32_t name_chars = Registry::kNameBufferChars, data_bytes = Registry::kDataBufferBytes;
  ASSERT_EQ(registry.EnumValue(key, 0, name, name_chars, data, data_bytes), Registry::kSuccess);
  EXPECT_STREQ(name, "PortName");
  // name_chars comes back as the name's length without its NUL, 8 for PortName, while the data
  // counts COM7 with its NUL, 5 bytes.
  EXPECT_EQ(name_chars, 8u);
  EXPECT_EQ(std::vector<uint8_t>(data, data + data_bytes), (std::vector<uint8_t>{'C', 'O', 'M', '7', 0}));
  registry.CloseKey(key);

  // DumpRegistry lists every key below the path relative to it, and each value as key: name=value.
  // It must close whatever it opens, or the count below would not be 0.
  EXPECT_EQ(DumpRegistry(registry, kDevicePath),
            (std::vector<std::string>{"5&2f3a&0&1", "5&2f3a&0&1\\Device Parameters",
                                      "5&2f3a&0&1\\Device Parameters: PortName=COM7"}));
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

TEST(MemoryRegistry, NamesAndDataMustFitTheCallersBuffers) {
  struct Case {
    const char* label;
    size_t name_length;  // of both the subkey and its value
    size_t data_length;
    int key_result;
    int value_result;
  };
  // Names are limited by kNameBufferChars, NUL included, and data by kDataBufferBytes. Per the
  // labels these are 260 and 256, so 259 characters and 256 bytes just fit, and one more returns
  // kMoreData.
  const Case cases[] = {
      {"259-character name fits 260 chars with its NUL", 259, 4, Registry::kSuccess, Registry::kSuccess},
      {"260-character name leaves no room for the NUL", 260, 4, Registry::kMoreData, Registry::kMoreData},
      {"256 data bytes fill the buffer", 8, 256, Registry::kSuccess, Registry::kSuccess},
      {"257 data bytes do not fit", 8, 257, Registry::kSuccess, Registry::kMoreData},
      {"empty data", 8, 0, Registry::kSuccess, Registry::kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MemoryRegistry registry;
    const std::string key_name(c.name_length, 'k');
    const std::string value_name(c.name_length, 'v');
    // The subkey and its value share one name length, so a name that is too long fails both
    // EnumKey and EnumValue, while data that is too long fails only EnumValue.
    registry.AddKey("Root\\" + key_name).SetValue(value_name, std::vector<uint8_t>(c.data_length, 0x41));
    const Registry::Key root = Open(registry, Registry::kLocalMachine, "Root");
    // Opening by name works even for a 260-character name; only enumeration into the fixed buffer
    // is limited.
    const Registry::Key key = Open(registry, root, key_name);

    char name[Registry::kNameBufferChars];
    uint8_t data[Registry::kDataBufferBytes];
    uint32_t name_chars = Registry::kNameBufferChars;
    ASSERT_EQ(registry.EnumKey(root, 0, name, name_chars), c.key_result);
    if (c.key_result == Registry::kSuccess) {
      EXPECT_EQ(std::string(name), key_name);
      EXPECT_EQ(name_chars, c.name_length);
    }
    // EnumKey replaced name_chars with the name's length, so the capacity must be set again before
    // the next call.
    name_chars = Registry::kNameBufferChars;
    uint32_t data_bytes = Registry::kDataBufferBytes;
    ASSERT_EQ(registry.EnumValue(key, 0, name, name_chars, data, data_bytes), c.value_result);
    if (c.value_result == Registry::kSuccess) {
      EXPECT_EQ(std::string(name), value_name);
      EXPECT_EQ(std::vector<uint8_t>(data, data + data_bytes), std::vector<uint8_t>(c.data_length, 0x41));
    }
    registry.CloseKey(key);
    registry.CloseKey(root);
  }
}

TEST(MemoryRegistry, OpenAndAddIgnoreLetterCaseAndKeepTheFirstSpelling) {
  MemoryRegistry registry;
  registry.AddKey(kDevicePath).SetValue("PortName", "COM3");
  // This path differs only in letter case, so it reaches the same keys. portname replaces the data
  // of PortName, but the first spelling stays, as the dump shows.
  registry.AddKey("system\\CURRENTCONTROLSET\\enum\\usb\\vid_b6f2&pid_0005").SetValue("portname", "COM4");

  EXPECT_EQ(DumpRegistry(registry, "system\\currentcontrolset\\enum\\usb"),
            (std::vector<std::string>{"VID_B6F2&PID_0005", "VID_B6F2&PID_0005: PortName=COM4"}));

  Registry::Key key = 0;
  // Path parts are compared whole: a longer name and a shorter prefix of VID_B6F2&PID_0005 both
  // fail to open.
  EXPECT_EQ(
      registry.OpenKey(Registry::kLocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2&PID_0005&MI_00", key),
      Registry::kNotFound);
  EXPECT_EQ(registry.OpenKey(Registry::kLocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_B6F2", key),
            Registry::kNotFound);
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

TEST(MemoryRegistry, SubkeysAndValuesEnumerateInTheOrderTheyWereAdded) {
  MemoryRegistry registry;
  MemoryRegistry::Node& top = registry.AddKey("Top");
  top.AddKey("zeta");
  top.AddKey("Alpha\\inner");
  top.AddKey("mid");
  // SetValue returns the node, so calls chain. B matches b regardless of case, so b keeps its
  // place and spelling and takes the value 3.
  top.SetValue("b", "2").SetValue("a", "1").SetValue("B", "3");  // replaces "b" in place

  // The dump lists a key's values before its subkeys, and each subkey before its own children.
  // Alpha was created by the path Alpha\inner, so it sits between zeta and mid.
  EXPECT_EQ(DumpRegistry(registry, "Top"),
            (std::vector<std::string>{"b=3", "a=1", "zeta", "Alpha", "Alpha\\inner", "mid"}));
}

TEST(MemoryRegistry, HandlesAreCountedAndDeadOnesRefused) {
  MemoryRegistry registry;
  registry.AddKey("A\\B").SetValue("v", "x");

  const Registry::Key a = Open(registry, Registry::kLocalMachine, "A");
  const Registry::Key b = Open(registry, a, "b");
  // Each OpenKey gives a new handle, even for a key that is already open, so the count tracks
  // handles, not keys.
  const Registry::Key again = Open(registry, Registry::kLocalMachine, "a\\B");
  EXPECT_NE(b, again);
  EXPECT_EQ(registry.OpenKeyCount(), 3u);
  // OpenLog records each opened key in its stored spelling, whatever case the caller used.
  EXPECT_EQ(registry.OpenLog(), (std::vector<std::string>{"A", "A\\B", "A\\B"}));
  EXPECT_EQ(registry.KeyPath(b), "A\\B");

  char name[Registry::kNameBufferChars];
  uint8_t data[Registry::kDataBufferBytes];
  uint32_t name_chars = Registry::kNameBufferChars, data_bytes = Registry::kDataBufferBytes;
  // Both start at 9 so the test can see QueryInfoKey overwrite them.
  uint32_t subkeys = 9, values = 9;
  EXPECT_EQ(registry.QueryInfoKey(b, subkeys, values), Registry::kSuccess);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 1u);
  // Index 1 is one past the only subkey of A and one past the only value of B.
  EXPECT_EQ(registry.EnumKey(a, 1, name, name_chars), Registry::kNoMoreItems);
  EXPECT_EQ(registry.EnumValue(b, 1, name, name_chars, data, data_bytes), Registry::kNoMoreItems);
  Registry::Key missing = 0;
  EXPECT_EQ(registry.OpenKey(a, "C", missing), Registry::kNotFound);

  EXPECT_EQ(registry.CloseKey(b), Registry::kSuccess);
  // Once closed, a handle is refused by every call, including a second close.
  EXPECT_EQ(registry.CloseKey(b), Registry::kInvalidKey);
  EXPECT_EQ(registry.QueryInfoKey(b, subkeys, values), Registry::kInvalidKey);
  EXPECT_EQ(registry.EnumKey(b, 0, name, name_chars), Registry::kInvalidKey);
  EXPECT_EQ(registry.EnumValue(b, 0, name, name_chars, data, data_bytes), Registry::kInvalidKey);
  EXPECT_EQ(registry.OpenKey(b, "", missing), Registry::kInvalidKey);
  EXPECT_EQ(registry.KeyPath(b), std::nullopt);
  // The predefined root is not an opened handle, so it cannot be closed.
  EXPECT_EQ(registry.CloseKey(Registry::kLocalMachine), Registry::kInvalidKey);
  EXPECT_EQ(registry.CloseKey(a), Registry::kSuccess);
  EXPECT_EQ(registry.CloseKey(again), Registry::kSuccess);
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

TEST(MemoryRegistry, RegistryKeyClosesWhatItOpenedOnEveryPath) {
  MemoryRegistry registry;
  registry.AddKey("A");
  {
    // RegistryKey closes its handle when it leaves scope; a failed open leaves it not open and
    // adds nothing to the count.
    RegistryKey opened(registry, Registry::kLocalMachine, "A");
    RegistryKey missing(registry, Registry::kLocalMachine, "Nope");
    EXPECT_TRUE(opened.IsOpen());
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(registry.OpenKeyCount(), 1u);
  }
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

TEST(MemoryRegistry, ResetKeyLeavesKeysAlreadyOpenOnTheOldContents) {
  MemoryRegistry registry;
  registry.AddKey("Enum\\USB\\Old");
  registry.AddKey("Enum\\Later");
  const Registry::Key usb = Open(registry, Registry::kLocalMachine, "Enum\\USB");

  // ResetKey finds Enum\USB regardless of case, replaces its contents and returns the emptied key
  // for refilling; its sibling Later is left alone.
  registry.ResetKey("ENUM\\usb").AddKey("New");

  char name[Registry::kNameBufferChars];
  uint32_t name_chars = Registry::kNameBufferChars;
  // The handle opened before the reset still enumerates the old contents and can still open the
  // old child.
  ASSERT_EQ(registry.EnumKey(usb, 0, name, name_chars), Registry::kSuccess);
  EXPECT_STREQ(name, "Old");
  const Registry::Key old_child = Open(registry, usb, "Old");
  registry.CloseKey(old_child);
  registry.CloseKey(usb);

  // A fresh dump sees only the new contents, alongside the untouched Later.
  EXPECT_EQ(DumpRegistry(registry, "Enum"), (std::vector<std::string>{"USB", "USB\\New", "Later"}));
  EXPECT_EQ(registry.OpenKeyCount(), 0u);
}

}  // namespace
}  // namespace osdflash
