/*
 * Turns a golden file into cases and holds a tokenizer to them. read_golden loads the whole file
 * and parses it as a JSON array of objects with "text", "ids" and "special"; expect_golden then
 * encodes each text and compares ids and flags exactly. A missing key or malformed JSON throws, so
 * a broken golden file fails the calling test instead of yielding fewer cases.
 */
#pragma once

// Golden files: for each text, the ids and special-token flags that the reference
// implementation produced for a definition.

#include "service/tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::cortex::service::tokenizer::testing {

struct GoldenCase {
  std::string text;
  std::vector<std::uint32_t> ids;
  std::vector<bool> special;
};

inline std::vector<GoldenCase> read_golden(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<GoldenCase> cases;
  for (const auto& entry : nlohmann::json::parse(buffer.str())) {
    GoldenCase c;
    c.text = entry.at("text").get<std::string>();
    c.ids = entry.at("ids").get<std::vector<std::uint32_t>>();
    // The file holds the flags as numbers, so [1, 0, 1] becomes {true, false, true}.
    for (const int flag : entry.at("special").get<std::vector<int>>())
      c.special.push_back(flag != 0);
    cases.push_back(std::move(c));
  }
  return cases;
}

// A readable label for a text in failure messages.
inline std::string describe(const std::string& text) {
  std::string shown = nlohmann::json(text.substr(0, 60)).dump();
  if (text.size() > 60) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

inline void expect_golden(const Tokenizer& tokenizer, const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    const auto encoded = tokenizer.encode(c.text);
    // A refused text ends this helper at once, leaving later cases unchecked, while a mismatch
    // below lets the loop go on.
    ASSERT_TRUE(encoded.ok()) << describe(c.text) << ": " << encoded.error().message;
    EXPECT_EQ(encoded.value().ids, c.ids) << describe(c.text);
    EXPECT_EQ(encoded.value().special, c.special) << describe(c.text);
  }
}

}  // namespace orvane::cortex::service::tokenizer::testing
