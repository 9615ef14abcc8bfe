// The udev rule shipped for the transmitter, read as udev reads it: every
// line a list of KEY[{attribute}] operator "value" pairs. Where udevadm can
// verify rule files, CTest runs that too.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// One KEY[{attribute}] operator "value" triple from a rule line; the value is stored without its
// quotes.
struct Pair {
  std::string key;  // with its {attribute}: "ATTRS{idVendor}"
  std::string op;
  std::string value;
};

using Rule = std::vector<Pair>;

const std::set<std::string> kMatchOps = {"==", "!="};
const std::set<std::string> kAssignOps = {"=", "+=", "-=", ":="};
const std::set<std::string> kMatchKeys = {"ACTION", "SUBSYSTEM", "ATTR", "ATTRS", "ENV"};
const std::set<std::string> kAssignKeys = {"GROUP", "MODE", "TAG", "ENV", "GOTO", "LABEL"};

// Strips the {attribute} part: ATTRS{idVendor} gives ATTRS, and a key with no brace comes back
// whole.
std::string BaseKey(const std::string& key) { return key.substr(0, key.find('{')); }

// The rules of the file; a line that does not parse fails the test.
std::vector<Rule> ReadRules(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  // Matches one pair at the very start of what is left of the line, followed by a comma or the end
  // of the line; a value may not contain a double quote.
  const std::regex pair(R"re(^\s*([A-Z_]+(\{[A-Za-z0-9_]+\})?)\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
  std::vector<Rule> rules;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Blank lines are skipped. A line counts as a comment only when # is its first character; an
    // indented # goes to the parser and fails it.
    if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') continue;
    Rule rule;
    std::smatch match;
    std::string rest = line;
    // Pairs are taken from the front one at a time, and the loop stops at the first text that is
    // not a pair. Whatever is left must be blank.
    while (!rest.empty() && std::regex_search(rest, match, pair)) {
      rule.push_back({match[1], match[3], match[4]});
      rest = match.suffix();
    }
    EXPECT_TRUE(rest.find_first_not_of(" \t") == std::string::npos) << "line " << number << ": " << line;
    // A rule is kept even when no pair was read, and EveryPairIsWellFormed then fails on it as
    // empty.
    rules.push_back(rule);
  }
  return rules;
}

bool Has(const Rule& rule, const std::string& key, const std::string& op, const std::string& value) {
  return std::ranges::any_of(rule, [&](const Pair& p) { return p.key == key && p.op == op && p.value == value; });
}

TEST(UdevRule, EveryPairIsWellFormed) {
  const std::vector<Rule> rules = ReadRules(OSDFLASH_UDEV_RULE);
  ASSERT_FALSE(rules.empty());
  std::set<std::string> labels;
  std::set<std::string> gotos;
  for (const Rule& rule : rules) {
    ASSERT_FALSE(rule.empty());
    for (const Pair& p : rule) {
      const std::string key = BaseKey(p.key);
      const bool match = kMatchOps.contains(p.op);
      // Match operators must go with match keys, and every other operator with assignment keys;
      // ENV is in both sets.
      EXPECT_TRUE(match ? kMatchKeys.contains(key) : kAssignKeys.contains(key)) << p.key << p.op;
      // ATTR, ATTRS and ENV must carry an {attribute}, and no other key may.
      EXPECT_EQ(p.key.find('{') != std::string::npos, key == "ATTR" || key == "ATTRS" || key == "ENV") << p.key;
      if (key == "MODE") {
        // MODE must be an octal permission with a leading 0, such as 0660.
        EXPECT_TRUE(std::regex_match(p.value, std::regex("0[0-7]{3}"))) << p.value;
      }
      if (key == "LABEL") labels.insert(p.value);
      if (key == "GOTO") gotos.insert(p.value);
    }
  }
  // Comparing the two sets fails both on a GOTO with no LABEL and on a LABEL that no GOTO names.
  EXPECT_EQ(gotos, labels) << "every GOTO lands on a LABEL of the file";
}

TEST(UdevRule, GivesTheTransmitterToTheUserAndKeepsModemManagerAway) {
  const std::vector<Rule> rules = ReadRules(OSDFLASH_UDEV_RULE);
  // The tty rule uses ATTRS, which udev checks on the device and all its parents, so it can match
  // the vendor and product of the USB device above the tty.
  const auto tty = std::ranges::find_if(rules, [](const Rule& rule) {
    return Has(rule, "SUBSYSTEM", "==", "tty") && Has(rule, "ATTRS{idVendor}", "==", "b6f2") &&
           Has(rule, "ATTRS{idProduct}", "==", "0005");
  });
  ASSERT_NE(tty, rules.end());
  EXPECT_TRUE(Has(*tty, "TAG", "+=", "uaccess"));
  EXPECT_TRUE(Has(*tty, "GROUP", "=", "dialout"));
  EXPECT_TRUE(Has(*tty, "MODE", "=", "0660"));
  EXPECT_TRUE(Has(*tty, "ENV{ID_MM_DEVICE_IGNORE}", "=", "1"));

  // ModemManager also looks at the USB device the port belongs to.
  const auto usb = std::ranges::find_if(rules, [](const Rule& rule) {
    // This rule matches the USB device itself, so it uses ATTR rather than ATTRS.
    return Has(rule, "SUBSYSTEM", "==", "usb") && Has(rule, "ATTR{idVendor}", "==", "b6f2") &&
           Has(rule, "ATTR{idProduct}", "==", "0005");
  });
  ASSERT_NE(usb, rules.end());
  EXPECT_TRUE(Has(*usb, "ENV{ID_MM_DEVICE_IGNORE}", "=", "1"));
}

}  // namespace
