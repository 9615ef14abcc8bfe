#pragma once

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/TempFolder.h"

namespace osdflash::testing {

// What the JSON Schema validator says about output that should be JSON Lines
// of osdflash-cli --json (docs/result.schema.json); empty when every line
// is valid.
inline std::string SchemaComplaints(const std::string& lines) {
  const TempFolder folder;
  const std::string file = (folder.Path() / "lines.jsonl").string();
  std::ofstream(file, std::ios::binary) << lines;
  const std::string command = std::string("'") + OSDFLASH_PYTHON3 + "' '" + OSDFLASH_JSON_VALIDATOR + "' '" +
                              OSDFLASH_RESULT_SCHEMA + "' '" + file + "' 2>&1";
  FILE* validator = popen(command.c_str(), "r");
  if (!validator) return "the validator cannot be started: " + command;
  std::string said;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, validator)) > 0;) said.append(buffer, n);
  const int status = pclose(validator);
  if (status == 0) return "";
  return said.empty() ? "the validator failed without a word: " + command : said;
}

}  // namespace osdflash::testing
