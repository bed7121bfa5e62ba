// The typed read of a profile document: defaults of absent keys, the array form, null rules,
// unknown and repeated keys, and the exact text of every kind of failure.

#include "service/provider_config/config_reader.h"

#include "tests/service/provider_config/profile_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::cortex::service::provider_config {
namespace {

using testing::changed_profile;
using testing::minimal_profile;
using testing::profile_with_model;

// Checks how a JSON profile becomes a ProviderConfig, and which message comes back when it cannot.
// The tests take a fixture profile, alter a few keys, and compare either the fields read or the
// error text. Reads that should succeed go through read_ok, which records a failure with its error
// text but does not stop the test, handing back a default-constructed config so that the later
// expectations still run. Reads that should fail are rows of the ReadErrors table, except where
// the input has to be JSON text because a Json value built in code could not express it.
ProviderConfig read_ok(const Json& document) {
  auto config = read_provider_config(document);
  EXPECT_TRUE(config) << config.error();
  return config ? *config : ProviderConfig{};
}

TEST(ReadProviderConfig, AbsentOptionalKeysTakeTheirDefaults) {
  const auto config = read_ok(minimal_profile());
  EXPECT_EQ(config.schema_version, 1u);
  EXPECT_EQ(config.provider_id, "acme");
  EXPECT_FALSE(config.models_endpoint);
  EXPECT_FALSE(config.models_response.data_json_pointer);
  EXPECT_FALSE(config.models_response.id_json_pointer);
  EXPECT_FALSE(config.models_response.display_name_json_pointer);
  EXPECT_TRUE(config.attribution_headers.empty());
  EXPECT_TRUE(config.models.empty());
  EXPECT_FALSE(config.defaults.stream);
  EXPECT_EQ(config.defaults.temperature, 0.0);
  EXPECT_FALSE(config.structured_output.strict);
  EXPECT_FALSE(config.structured_output.provider_require_parameters);
  EXPECT_FALSE(config.response.content_json_pointer);
  EXPECT_FALSE(config.response.provider_request_id_header);
  EXPECT_EQ(config.limits.max_image_bytes, 4194304u);
}

TEST(ReadProviderConfig, EveryCatalogueFieldIsRead) {
  // The costs are written once as the integer 1 and once as 2.5, so both number kinds pass through
  // the same optional double type.
  const auto config = read_ok(profile_with_model([](Json& m) {
    m.update({{"supports_vision", true}, {"supports_structured_output", true}, {"live_confirmed", true},
              {"max_image_bytes", 1000}, {"recommended_rendition", "preview"}, {"cost_per_million_input_usd", 1},
              {"cost_per_million_output_usd", 2.5}, {"data_collection", "deny"}});
  }));
  // This has to be an ASSERT: the next line indexes element 0, which must not be touched when the
  // catalogue came back empty.
  ASSERT_EQ(config.models.size(), 1u);
  // The fields are compared on a clone, so a field that clone() failed to carry over would fail
  // here just like one the reader skipped.
  const auto model = config.models[0].clone();
  EXPECT_EQ(model.slug, "acme-vision");
  EXPECT_EQ(model.display_name, "Acme Vision");
  EXPECT_TRUE(model.supports_vision && model.supports_structured_output && model.live_confirmed);
  EXPECT_EQ(model.max_image_bytes, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(model.recommended_rendition, std::optional<std::string>("preview"));
  EXPECT_EQ(model.cost_per_million_input_usd, std::optional<double>(1.0));
  EXPECT_EQ(model.cost_per_million_output_usd, std::optional<double>(2.5));
  EXPECT_EQ(model.data_collection, std::optional<std::string>("deny"));
}

TEST(ReadProviderConfig, NullLeavesOptionalTextsAndNumbersUnset) {
  const auto config = read_ok(changed_profile([](Json& p) {
    p["models_endpoint"] = nullptr;
    // Assigning a whole object replaces the fixture's response. The null leaves only its own key
    // unset, while the pointer next to it is still read.
    p["response"] = {{"provider_request_id_header", nullptr}, {"usage_json_pointer", "/usage"}};
    p["models"] = Json::array({{{"slug", "s"}, {"display_name", "d"}, {"max_image_bytes", nullptr},
                                {"cost_per_million_input_usd", nullptr}}});
  }));
  EXPECT_FALSE(config.models_endpoint);
  EXPECT_FALSE(config.response.provider_request_id_header);
  EXPECT_EQ(config.response.usage_json_pointer, std::optional<std::string>("/usage"));
  EXPECT_FALSE(config.models[0].max_image_bytes);
  EXPECT_FALSE(config.models[0].cost_per_million_input_usd);
}

// The reader judges the kind of a value, not its meaning. A timeout of 0, schema version 2 and
// empty strings all come through unchanged, so code that uses a config cannot take a successful
// read as proof that its values are usable.
TEST(ReadProviderConfig, IntegersConvertToFloatsAndEmptyTextsAreLeftToValidation) {
  const auto config = read_ok(changed_profile([](Json& p) {
    p["defaults"]["temperature"] = 1;
    p["limits"]["timeout_ms"] = 0;
    p["schema_version"] = 2;
    p["provider_id"] = "";
    p["base_url"] = "";
  }));
  EXPECT_EQ(config.defaults.temperature, 1.0);
  EXPECT_EQ(config.limits.timeout_ms, 0u);
  EXPECT_EQ(config.schema_version, 2u);
  EXPECT_EQ(config.provider_id, "");
  // A negative integer takes the signed path of the JSON library, unlike the 1 above, so the
  // conversion to double is checked for both signs.
  EXPECT_EQ(read_ok(changed_profile([](Json& p) { p["defaults"]["temperature"] = -3; })).defaults.temperature, -3.0);
}

TEST(ReadProviderConfig, UnknownKeysAreIgnoredAtEveryLevelAndCaseMatters) {
  const auto config = read_ok(changed_profile([](Json& p) {
    // The unknown values nest arrays, null and objects, which shows that an ignored key is skipped
    // whole, whatever its value holds.
    p["extra"] = Json::array({1, nullptr, {{"x", true}}});
    p["auth"]["scope"] = 5;
    p["limits"]["note"] = "n";
    p["Models"] = "not a list";  // differs from a known key only in case: unknown
  }));
  EXPECT_TRUE(config.models.empty());
}

TEST(ReadProviderConfig, ARepeatedKeyKeepsItsLastValue) {
  // A Json object holds one value per key, so the repetition has to be made in text. Cutting the
  // final brace and appending two members gives provider_id three times: "acme", then 5, then
  // "second".
  const auto text = minimal_profile().dump();
  const auto document = parse_json_document(
      text.substr(0, text.size() - 1) + R"(, "provider_id": 5, "provider_id": "second"})");
  ASSERT_TRUE(document) << document.error();
  // The 5 in the middle would be refused as "expected a string" if it reached the typed read.
  // Success therefore shows that earlier duplicates are dropped without their kind being checked.
  EXPECT_EQ(read_ok(*document).provider_id, "second");
}

// Position decides which field a value fills, so the order of fields in each record is part of the
// accepted format: moving or inserting a field changes the meaning of existing arrays. Trailing
// fields that have defaults may be left off, as with the one-element defaults and the empty
// response.
TEST(ReadProviderConfig, RecordsMayBeWrittenAsArraysInFieldOrder) {
  const auto config = read_ok(changed_profile([](Json& p) {
    p["auth"] = Json::array({"bearer", "slot"});
    p["limits"] = Json::array({1000, 2, 3});
    p["defaults"] = Json::array({"m"});
    p["structured_output"] = Json::array({"tool", true});
    p["response"] = Json::array();
    // A null still takes up its position: the data pointer stays unset and "/id" lands in the
    // second field, the id pointer.
    p["models_response"] = Json::array({nullptr, "/id"});
    // Eight of the ten model fields are given: slug, display name, three flags (true, false,
    // true), 7 as max_image_bytes, null as recommended_rendition and 0.5 as the input cost. The
    // output cost and data_collection are left off and stay unset.
    p["models"] = Json::array({Json::array({"s", "d", true, false, true, 7, nullptr, 0.5})});
  }));
  EXPECT_EQ(config.auth.type, "bearer");
  EXPECT_EQ(config.auth.credential_slot, "slot");
  EXPECT_EQ(config.limits.timeout_ms, 1000u);
  EXPECT_EQ(config.limits.max_output_tokens, 3u);
  EXPECT_EQ(config.defaults.model, "m");
  EXPECT_TRUE(config.structured_output.strict);
  EXPECT_FALSE(config.models_response.data_json_pointer);
  EXPECT_EQ(config.models_response.id_json_pointer, std::optional<std::string>("/id"));
  ASSERT_EQ(config.models.size(), 1u);
  EXPECT_TRUE(config.models[0].live_confirmed);
  EXPECT_EQ(config.models[0].max_image_bytes, std::optional<std::uint64_t>(7));
  EXPECT_EQ(config.models[0].cost_per_million_input_usd, std::optional<double>(0.5));
  EXPECT_FALSE(config.models[0].data_collection);
}

// The whole profile as an array of its first 14 values: complete, with an empty catalogue.
Json profile_as_array(std::size_t length) {
  const auto p = minimal_profile();
  // The order here must match the field order of ProviderConfig. Fifteen values fill the record,
  // with null standing for models_endpoint and the last array for models; "extra" is a sixteenth
  // that no field can take.
  Json values = Json::array({p["schema_version"], p["provider_id"], p["display_name"], p["driver"], p["base_url"],
                             p["endpoint"], nullptr, Json::object(), p["auth"], Json::object(), p["defaults"],
                             p["structured_output"], p["response"], p["limits"], Json::array(), "extra"});
  // Keeps the first length values. The length must not exceed 16, or the iterator would start past
  // the end of the array.
  values.erase(values.begin() + static_cast<long>(length), values.end());
  return values;
}

// The fifteenth value, models, may be left off just as its key may be absent from an object. The
// null in seventh place is accepted and leaves models_endpoint unset.
TEST(ReadProviderConfig, AProfileArrayOfFourteenValuesIsComplete) {
  const auto config = read_ok(profile_as_array(14));
  EXPECT_EQ(config.provider_id, "acme");
  EXPECT_TRUE(config.models.empty());
  EXPECT_FALSE(config.models_endpoint);
}

// One refused document and the whole message expected for it. The name becomes part of the test's
// name, so it must be unique in the table and use only letters, digits and underscores.
struct ErrorCase {
  const char* name;
  Json document;
  std::string message;
};

class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReadErrors, ReportTheExactText) {
  const auto config = read_provider_config(GetParam().document);
  // Prints the document when it was wrongly accepted, and stops there, because error() may be
  // asked for only when the read failed.
  ASSERT_FALSE(config) << GetParam().document.dump();
  EXPECT_EQ(config.error(), GetParam().message);
}

// A minimal profile lacking one top-level key. Rows that need two changes at once call
// changed_profile directly.
Json without(const char* key) {
  return changed_profile([key](Json& p) { p.erase(key); });
}

// In these messages "invalid type" means the wrong kind of value, and "invalid value" an integer
// outside the target's range: 4294967296 is one more than a u32 can hold. A float is refused for
// an integer field even when it is whole, as with 60000.0. For arrays that are too short, the
// length is the index of the first element that was needed but absent, not the number given: a
// profile of seven values lets models_response at index 7 default, then fails on auth at index 8,
// hence "invalid length 8". For arrays that are too long it is the full count.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadErrors,
    ::testing::Values(
        ErrorCase{"missing_response", without("response"), "missing field `response`"},
        ErrorCase{"missing_auth_and_defaults", changed_profile([](Json& p) {
                    // Two keys are missing but only one is named: auth, which comes before
                    // defaults in the record.
                    p.erase("auth");
                    p.erase("defaults");
                  }),
                  "missing field `auth`"},
        ErrorCase{"wrong_value_before_missing_key", changed_profile([](Json& p) {
                    // The wrong value wins over the absent key: the message is about the 7 in
                    // endpoint and does not mention auth.
                    p.erase("auth");
                    p["endpoint"] = 7;
                  }),
                  "invalid type: integer `7`, expected a string"},
        ErrorCase{"first_key_in_byte_order_reported", changed_profile([](Json& p) {
                    // The two booleans differ so that the message shows which key was met first.
                    // provider_id comes earlier in the record and is set first here, yet base_url
                    // sorts before it by bytes, so `false` is the one reported.
                    p["provider_id"] = true;
                    p["base_url"] = false;
                  }),
                  "invalid type: boolean `false`, expected a string"},
        ErrorCase{"missing_schema_version", without("schema_version"), "missing field `schema_version`"},
        ErrorCase{"models_response_null", changed_profile([](Json& p) { p["models_response"] = nullptr; }),
                  "invalid type: null, expected struct ModelListResponseConfig"},
        ErrorCase{"stream_null", changed_profile([](Json& p) { p["defaults"]["stream"] = nullptr; }),
                  "invalid type: null, expected a boolean"},
        ErrorCase{"temperature_string", changed_profile([](Json& p) { p["defaults"]["temperature"] = "warm"; }),
                  "invalid type: string \"warm\", expected f64"},
        ErrorCase{"string_quotes_escaped", changed_profile([](Json& p) { p["schema_version"] = "a\"b\\c"; }),
                  "invalid type: string \"a\\\"b\\\\c\", expected u32"},
        ErrorCase{"timeout_float", changed_profile([](Json& p) { p["limits"]["timeout_ms"] = 60000.0; }),
                  "invalid type: floating point `60000.0`, expected u64"},
        ErrorCase{"timeout_fraction", changed_profile([](Json& p) { p["limits"]["timeout_ms"] = 0.25; }),
                  "invalid type: floating point `0.25`, expected u64"},
        ErrorCase{"timeout_negative", changed_profile([](Json& p) { p["limits"]["timeout_ms"] = -1; }),
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"limits_image_null", changed_profile([](Json& p) { p["limits"]["max_image_bytes"] = nullptr; }),
                  "invalid type: null, expected u64"},
        ErrorCase{"schema_version_too_large", changed_profile([](Json& p) { p["schema_version"] = 4294967296ull; }),
                  "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"schema_version_negative", changed_profile([](Json& p) { p["schema_version"] = -5; }),
                  "invalid value: integer `-5`, expected u32"},
        ErrorCase{"schema_version_float", changed_profile([](Json& p) { p["schema_version"] = 1.5; }),
                  "invalid type: floating point `1.5`, expected u32"},
        ErrorCase{"schema_version_null", changed_profile([](Json& p) { p["schema_version"] = nullptr; }),
                  "invalid type: null, expected u32"},
        ErrorCase{"provider_id_null", changed_profile([](Json& p) { p["provider_id"] = nullptr; }),
                  "invalid type: null, expected a string"},
        ErrorCase{"auth_string", changed_profile([](Json& p) { p["auth"] = "bearer"; }),
                  "invalid type: string \"bearer\", expected struct AuthConfig"},
        ErrorCase{"auth_one_element", changed_profile([](Json& p) { p["auth"] = Json::array({"bearer"}); }),
                  "invalid length 1, expected struct AuthConfig with 2 elements"},
        ErrorCase{"auth_three_elements",
                  changed_profile([](Json& p) { p["auth"] = Json::array({"bearer", "slot", "x"}); }),
                  "invalid length 3, expected fewer elements in array"},
        ErrorCase{"auth_none_without_slot", changed_profile([](Json& p) { p["auth"] = {{"type", "none"}}; }),
                  "missing field `credential_slot`"},
        ErrorCase{"auth_element_wrong_kind", changed_profile([](Json& p) { p["auth"] = Json::array({1, "s"}); }),
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"profile_array_of_seven", profile_as_array(7),
                  "invalid length 8, expected struct ProviderConfig with 15 elements"},
        ErrorCase{"profile_array_of_sixteen", profile_as_array(16),
                  "invalid length 16, expected fewer elements in array"},
        ErrorCase{"profile_empty_array", Json::array(),
                  "invalid length 0, expected struct ProviderConfig with 15 elements"},
        ErrorCase{"profile_number", Json(3), "invalid type: integer `3`, expected struct ProviderConfig"},
        ErrorCase{"limits_short", changed_profile([](Json& p) { p["limits"] = Json::array({1000, 2}); }),
                  "invalid length 2, expected struct LimitsConfig with 3 elements"},
        ErrorCase{"defaults_empty_array", changed_profile([](Json& p) { p["defaults"] = Json::array(); }),
                  "invalid length 0, expected struct DefaultsConfig with 3 elements"},
        ErrorCase{"structured_output_empty_array",
                  changed_profile([](Json& p) { p["structured_output"] = Json::array(); }),
                  "invalid length 0, expected struct StructuredOutputConfig with 3 elements"},
        ErrorCase{"response_element_read_before_length", changed_profile([](Json& p) { p["response"] = Json::array({1, 2, 3, 4, 5}); }),
                  "invalid type: integer `1`, expected a string"},
        ErrorCase{"response_five_nulls",
                  changed_profile([](Json& p) { p["response"] = Json::array({nullptr, nullptr, nullptr, nullptr, nullptr}); }),
                  "invalid length 5, expected fewer elements in array"},
        ErrorCase{"response_map_of_kind", changed_profile([](Json& p) { p["response"] = true; }),
                  "invalid type: boolean `true`, expected struct ResponseConfig"},
        ErrorCase{"limits_sequence_kind", changed_profile([](Json& p) { p["limits"] = "x"; }),
                  "invalid type: string \"x\", expected struct LimitsConfig"},
        ErrorCase{"structured_output_strict_string",
                  changed_profile([](Json& p) { p["structured_output"]["strict"] = "yes"; }),
                  "invalid type: string \"yes\", expected a boolean"},
        ErrorCase{"header_value_integer", changed_profile([](Json& p) { p["attribution_headers"] = {{"X-A", 5}}; }),
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"headers_null", changed_profile([](Json& p) { p["attribution_headers"] = nullptr; }),
                  "invalid type: null, expected a map"},
        ErrorCase{"headers_array", changed_profile([](Json& p) { p["attribution_headers"] = Json::array(); }),
                  "invalid type: sequence, expected a map"},
        ErrorCase{"models_object", changed_profile([](Json& p) { p["models"] = Json::object(); }),
                  "invalid type: map, expected a sequence"},
        ErrorCase{"models_null", changed_profile([](Json& p) { p["models"] = nullptr; }),
                  "invalid type: null, expected a sequence"},
        ErrorCase{"model_without_display_name", profile_with_model([](Json& m) { m.erase("display_name"); }),
                  "missing field `display_name`"},
        ErrorCase{"model_string", changed_profile([](Json& p) { p["models"] = Json::array({"gpt"}); }),
                  "invalid type: string \"gpt\", expected struct ModelConfig"},
        ErrorCase{"model_array_short", changed_profile([](Json& p) { p["models"] = Json::array({Json::array({"s"})}); }),
                  "invalid length 1, expected struct ModelConfig with 10 elements"},
        ErrorCase{"model_image_bytes_negative", profile_with_model([](Json& m) { m["max_image_bytes"] = -2; }),
                  "invalid value: integer `-2`, expected u64"},
        ErrorCase{"model_cost_string", profile_with_model([](Json& m) { m["cost_per_million_output_usd"] = "1"; }),
                  "invalid type: string \"1\", expected f64"},
        ErrorCase{"model_vision_null", profile_with_model([](Json& m) { m["supports_vision"] = nullptr; }),
                  "invalid type: null, expected a boolean"},
        ErrorCase{"model_rendition_number", profile_with_model([](Json& m) { m["recommended_rendition"] = 1.0; }),
                  "invalid type: floating point `1.0`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// 18446744073709551616 is 2^64, one more than the largest u64. The parser keeps such a literal as
// a double, so the reader reports a wrong type, not an integer out of range, and prints it with a
// trailing ".0".
TEST(ReadProviderConfig, IntegerLiteralsBeyondSixtyFourBitsAreFloats) {
  const auto text = minimal_profile().dump();
  // Spliced in as text because no C++ integer literal can carry this value. The appended limits
  // object is the last one and so replaces any earlier one whole; its other two members are valid,
  // leaving timeout_ms as the only cause of failure.
  const auto document = parse_json_document(
      text.substr(0, text.size() - 1) + R"(, "limits": {"timeout_ms": 18446744073709551616, "max_image_bytes": 1, "max_output_tokens": 1}})");
  ASSERT_TRUE(document) << document.error();
  const auto config = read_provider_config(*document);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "invalid type: floating point `18446744073709551616.0`, expected u64");
}

}  // namespace
}  // namespace orvane::cortex::service::provider_config
