// Malformed request bodies against the descriptors of the protocol: each case states
// the exact status text a client receives, or that the body decodes.
#include "tests/support/raw_grpc_client.h"
#include "server/wire_validator.h"

#include "ai_runtime.pb.h"
#include "common.pb.h"
#include "image_analysis.pb.h"
#include "segmentation.pb.h"
#include "semantic.pb.h"

#include "grpc/reflection/v1alpha/reflection.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvane::cortex::server::check_wire;

std::string hex(std::string_view text) { return orvane::testing::from_hex(text); }

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Groups of field 9 nested `levels` deep: start keys, then end keys.
std::string nested_groups(int levels) { return repeat("\x4B", levels) + repeat("\x4C", levels); }

// Puts the length of `body` before it as a varint: seven bits per byte, lowest first, with the
// high bit set on all but the last. The 198 bytes of nested_groups(99) get C6 01: 198 & 0x7F is
// 0x46, with the high bit 0xC6, and 198 >> 7 is 1.
std::string length_prefixed(std::string_view body) {
  std::string out;
  std::size_t n = body.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + std::string(body);
}

// The bytes are a std::string because bodies contain zero bytes, which would end a C string early.
struct Case {
  std::string type;  // full message name
  std::string bytes;
  std::string expected;  // empty: decodes
};

// The generated pool knows a file once its generated code is linked in.
const bool kFilesLinked = common::PingRequest::descriptor() != nullptr &&
                          semantic::PingRequest::descriptor() != nullptr &&
                          orvane::ai::RegisterCredentialRequest::descriptor() != nullptr &&
                          orvane::ai::DescribeImageRequest::descriptor() != nullptr &&
                          orvane::ai::RunSegmentationTaskRequest::descriptor() != nullptr &&
                          grpc::reflection::v1alpha::ServerReflectionRequest::descriptor() != nullptr;

// Turns every result into text, so a missing type fails as a readable mismatch and not as a null
// dereference. An empty text means that the body decodes.
std::string outcome(const Case& c) {
  if (!kFilesLinked) return "generated code missing";
  const auto* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(c.type);
  if (type == nullptr) return "no such type " + c.type;
  const auto error = check_wire(*type, c.bytes);
  return error ? error->text() : std::string();
}

void expect_cases(const std::vector<Case>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // EXPECT and not ASSERT, so one wrong case does not hide those after it; the index finds the
    // case in its table.
    EXPECT_EQ(outcome(cases[i]), cases[i].expected) << "case " << i << " (" << cases[i].type << ")";
  }
}

const std::string kPrefix = "failed to decode Protobuf message: ";

// A key is the field number times 8 plus the wire type. 0F is field 1 with type 7; 07 has both
// field 0 and type 7, and the wire type is reported first. With no known field, valid fields are
// skipped by their wire type, and a group must end with its own number: 0B opens group 1, but 14
// closes group 2.
TEST(WireValidator, KeysAndSkippedFieldsOfFieldlessMessages) {
  // A varint has at most ten bytes, and the tenth may add only bit 63, so a final 01 passes and 02
  // does not. Keys must also fit 32 bits: 80 80 80 80 10 is 16 << 28 = 4294967296, one too many,
  // while F8 FF FF FF 0F is 4294967288, the highest field number with type 0.
  const std::string t = "common.PingRequest";
  expect_cases({
      {t, "", ""},
      {t, hex("08 96 01 11 01 02 03 04 05 06 07 08 1A 02 AA BB 25 01 02 03 04"), ""},
      {t, hex("0B 08 01 0C"), ""},
      {t, hex("0F"), kPrefix + "invalid wire type value: 7"},
      {t, hex("0E"), kPrefix + "invalid wire type value: 6"},
      {t, hex("00"), kPrefix + "invalid tag value: 0"},
      {t, hex("07"), kPrefix + "invalid wire type value: 7"},
      {t, hex("80"), kPrefix + "invalid varint"},
      {t, hex("08"), kPrefix + "invalid varint"},
      {t, hex("08 FF FF FF FF FF FF FF FF FF 01"), ""},
      {t, hex("08 FF FF FF FF FF FF FF FF FF 02"), kPrefix + "invalid varint"},
      {t, hex("08 FF FF FF FF FF FF FF FF FF 81 00"), kPrefix + "invalid varint"},
      {t, hex("80 80 80 80 10"), kPrefix + "invalid key value: 4294967296"},
      {t, hex("FF FF FF FF FF FF FF FF FF 01"), kPrefix + "invalid key value: 18446744073709551615"},
      {t, hex("F8 FF FF FF 0F 00"), ""},
      {t, hex("0C"), kPrefix + "unexpected end group tag"},
      {t, hex("0B 14"), kPrefix + "unexpected end group tag"},
      {t, hex("0B"), kPrefix + "invalid varint"},
      {t, hex("0A 05 01"), kPrefix + "buffer underflow"},
      {t, hex("0D 01 02 03"), kPrefix + "buffer underflow"},
      {t, hex("09 01 02 03 04 05 06 07"), kPrefix + "buffer underflow"},
      {t, nested_groups(100), ""},
      {t, nested_groups(101), kPrefix + "recursion limit reached"},
  });
}

// A known field must have its expected wire type, and the fault names the field. Even the end key
// 14 is then a wrong type, where an unknown field gives "unexpected end group tag". Field 5 is
// unknown here and is skipped with either wire type.
TEST(WireValidator, TextAndBytesFields) {
  const std::string text = "semantic.EmbedTextRequest";
  const std::string image = "semantic.EmbedImageRequest";
  const std::string bad_text = kPrefix + "EmbedTextRequest.text: ";
  // The refused texts are, in order, bytes that never occur in UTF-8, an overlong zero, the
  // surrogate U+D800, a code point above U+10FFFF and a sequence cut short. The same kind of bytes
  // pass in image_bytes, which is not text. A singular field may occur twice.
  expect_cases({
      {text, hex("0A 01 61 12 03 E2 82 AC 1A 00"), ""},
      {text, hex("12 01 61 12 01 62"), ""},
      {text, hex("12 02 FF FE"), bad_text + "invalid string value: data is not UTF-8 encoded"},
      {text, hex("12 02 C0 80"), bad_text + "invalid string value: data is not UTF-8 encoded"},
      {text, hex("12 03 ED A0 80"), bad_text + "invalid string value: data is not UTF-8 encoded"},
      {text, hex("12 04 F4 90 80 80"), bad_text + "invalid string value: data is not UTF-8 encoded"},
      {text, hex("12 01 E2"), bad_text + "invalid string value: data is not UTF-8 encoded"},
      {text, hex("10 01"), bad_text + "invalid wire type: Varint (expected LengthDelimited)"},
      {text, hex("11 00 00 00 00 00 00 00 00"),
       bad_text + "invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {text, hex("13 14"), bad_text + "invalid wire type: StartGroup (expected LengthDelimited)"},
      {text, hex("14"), bad_text + "invalid wire type: EndGroup (expected LengthDelimited)"},
      {text, hex("15 00 00 00 00"),
       bad_text + "invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {text, hex("12 05 61"), bad_text + "buffer underflow"},
      {text, hex("12"), bad_text + "invalid varint"},
      {text, hex("0A 01 FF"),
       kPrefix + "EmbedTextRequest.request_id: invalid string value: data is not UTF-8 encoded"},
      {text, hex("2A 00 28 05"), ""},
      {image, hex("12 03 FF FE FD"), ""},
      {image, hex("10 05"),
       kPrefix + "EmbedImageRequest.image_bytes: invalid wire type: Varint (expected LengthDelimited)"},
  });
}

// The path in a message runs from the inside out: the field at fault first, then each field that
// contains it. Faults in a key or in an unknown field have no inner name, so they name only the
// list.
TEST(WireValidator, RepeatedMessagesNameTheItemAndTheList) {
  const std::string batch = "semantic.EmbedTextBatchRequest";
  const std::string items = kPrefix + "EmbedTextBatchRequest.items: ";
  const std::string item_text = kPrefix + "EmbedTextRequest.text: EmbedTextBatchRequest.items: ";
  // An item that says 2 bytes but holds a text of 3 reads on into the body and then gives
  // "delimited length exceeded"; if the body itself ends first, it is "buffer underflow". The item
  // counts as one level of nesting, so 99 groups fit inside it where 100 fit at the top.
  expect_cases({
      {batch, hex("0A 00 0A 00 0A 03 12 01 61"), ""},
      {batch, hex("0A 00 0A 04 12 02 FF FE"),
       item_text + "invalid string value: data is not UTF-8 encoded"},
      {batch, hex("08 01"), items + "invalid wire type: Varint (expected LengthDelimited)"},
      {batch, hex("0A 02 12 03 61 62 63"), items + "delimited length exceeded"},
      {batch, hex("0A 02 12 05 61"), item_text + "buffer underflow"},
      {batch, hex("0A 05 12"), items + "buffer underflow"},
      {batch, hex("0A 01 0F"), items + "invalid wire type value: 7"},
      {batch, hex("0A 01 00"), items + "invalid tag value: 0"},
      {batch, hex("0A 02 2A 05"), items + "buffer underflow"},
      {batch, hex("0A 01 2C"), items + "unexpected end group tag"},
      {batch, "\x0A" + length_prefixed(nested_groups(99)), ""},
      {batch, "\x0A" + length_prefixed(nested_groups(100)), items + "recursion limit reached"},
      {"semantic.EmbedImageBatchRequest", hex("0A 02 10 01"),
       kPrefix + "EmbedImageRequest.image_bytes: EmbedImageBatchRequest.items: "
                 "invalid wire type: Varint (expected LengthDelimited)"},
      {"semantic.EmbedTextBatchRequestV2", hex("12 04 12 02 FF FE"),
       kPrefix + "EmbedTextItemV2.text: EmbedTextBatchRequestV2.items: "
                 "invalid string value: data is not UTF-8 encoded"},
  });
}

// The header is a nested message like any other: it may occur twice, and its unknown fields, such
// as field 12, are skipped.
TEST(WireValidator, RequestHeaderFaultsNameTheHeader) {
  const std::string v2 = "semantic.EmbedTextRequestV2";
  const std::string header = kPrefix + "EmbedTextRequestV2.header: ";
  // Compare 0A 01 18 with 0A 02 18. The first header is complete and its timeout_ms lacks a value,
  // so that field is named with "invalid varint"; the second promises 2 bytes where 1 is left, so
  // the header fails before its fields are read.
  expect_cases({
      {v2, hex("0A 00 0A 04 20 07 3A 00"), ""},
      {v2, hex("0A 02 60 00"), ""},
      {v2, hex("0A 03 0A 01 FF"),
       kPrefix + "AiRequestHeader.request_id: EmbedTextRequestV2.header: "
                 "invalid string value: data is not UTF-8 encoded"},
      {v2, hex("0A 01 18"),
       kPrefix + "AiRequestHeader.timeout_ms: EmbedTextRequestV2.header: invalid varint"},
      {v2, hex("0A 02 22 00"),
       kPrefix + "AiRequestHeader.priority: EmbedTextRequestV2.header: "
                 "invalid wire type: LengthDelimited (expected Varint)"},
      // A value may run past the end of its record; text is checked before the record's end.
      {v2, hex("0A 02 3A 01 FF"),
       kPrefix + "AiRequestHeader.client_capabilities: EmbedTextRequestV2.header: "
                 "invalid string value: data is not UTF-8 encoded"},
      {v2, hex("0A 02 3A 01 61"), header + "delimited length exceeded"},
      {v2, hex("0A 02 3A 05 61"),
       kPrefix + "AiRequestHeader.client_capabilities: EmbedTextRequestV2.header: buffer underflow"},
      {v2, hex("0A 02 18"), header + "buffer underflow"},
      {v2, hex("08 01"), header + "invalid wire type: Varint (expected LengthDelimited)"},
      {v2, hex("0A 01 07"), header + "invalid wire type value: 7"},
      {"orvane.ai.ScoreImageRequest", hex("0A 03 2A 01 C3"),
       kPrefix + "AiRequestHeader.trace_id: ScoreImageRequest.header: "
                 "invalid string value: data is not UTF-8 encoded"},
  });
}

// Floats are four bytes, lowest first: 00 00 80 3F is 1.0. The repeated mask_input is accepted
// both packed (key 2A) and as single values (key 2D), also mixed in one body.
TEST(WireValidator, NumericFieldsOfTheAiServices) {
  const std::string reg = "orvane.ai.RegisterCredentialRequest";
  const std::string decode = "orvane.ai.DecodeSegmentationPromptRequest";
  const std::string mask = kPrefix + "DecodeSegmentationPromptRequest.mask_input: ";
  const std::string point = kPrefix + "SegmentationPoint.x: DecodeSegmentationPromptRequest.points: ";
  // Packed floats are read whole, and the length is checked afterwards. A length of 5 takes one
  // float, sees a byte left and reads a second: with 8 bytes present it has gone past the 5 and
  // gives "delimited length exceeded", with 6 it gives "buffer underflow". Varints above 32 bits
  // decode: 85 80 80 80 10 is 4294967301.
  expect_cases({
      {reg, hex("20 FF FF FF FF FF FF FF FF FF 01"), ""},
      {reg, hex("22 00"),
       kPrefix + "RegisterCredentialRequest.ttl_ms: invalid wire type: LengthDelimited (expected Varint)"},
      {reg, hex("1A 02 FF FF"),
       kPrefix + "RegisterCredentialRequest.secret: invalid string value: data is not UTF-8 encoded"},
      {decode, hex("1A 0A 0D 00 00 80 3F 15 00 00 00 40 1A 00 22 00 22 05 0D 00 00 80 3F"), ""},
      {decode, hex("2A 08 00 00 80 3F 00 00 00 00 2D 00 00 80 3F 2A 00"), ""},
      {decode, hex("1A 00 1A 02 08 00"), point + "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {decode, hex("1A 02 0D 00"), point + "buffer underflow"},
      {decode, hex("1A 02 0D 00 00 00 00"), kPrefix + "DecodeSegmentationPromptRequest.points: "
                                                      "delimited length exceeded"},
      {decode, hex("22 02 1D 00"),
       kPrefix + "SegmentationBox.x1: DecodeSegmentationPromptRequest.box: buffer underflow"},
      {decode, hex("2A 03 00 00 80 3F"), mask + "delimited length exceeded"},
      {decode, hex("2A 03 00 00 80"), mask + "buffer underflow"},
      {decode, hex("2A 05 00 00 80 3F 00 00 00 00"), mask + "delimited length exceeded"},
      {decode, hex("2A 05 00 00 80 3F 00 00"), mask + "buffer underflow"},
      {decode, hex("28 01"), mask + "invalid wire type: Varint (expected ThirtyTwoBit)"},
      {decode, hex("2D 00 00"), mask + "buffer underflow"},
      {"orvane.ai.RunSegmentationTaskRequest", hex("22 03 01 02 03 18 07 28 00"), ""},
      {"orvane.ai.RunSegmentationTaskRequest", hex("2A 00"),
       kPrefix + "RunSegmentationTaskRequest.person_index: "
                 "invalid wire type: LengthDelimited (expected Varint)"},
      {"orvane.ai.AnalyzeImageRequest", hex("40 02 22 06 10 85 80 80 80 10"), ""},
      {"orvane.ai.BatchAnalyzeImageRequest", hex("12 05 22 03 0A 01 FF"),
       kPrefix + "RenditionMetadata.kind: BatchAnalyzeImageItem.rendition: "
                 "BatchAnalyzeImageRequest.items: invalid string value: data is not UTF-8 encoded"},
      {"orvane.ai.DescribeImageRequest", hex("22 02 18"),
       kPrefix + "DescribeImageRequest.rendition: buffer underflow"},
      {"orvane.ai.DescribeImageRequest", hex("22 01 18"),
       kPrefix + "RenditionMetadata.height: DescribeImageRequest.rendition: invalid varint"},
  });
}

// Packed varints follow the same rule as packed floats, with elements of varying size.
TEST(WireValidator, PackedVarintsAndOneofs) {
  // In 22 01 81 01 the length is 1, but the element 81 01 takes two bytes and so exceeds it. In 22
  // 02 01 81 the second element has its high bit set and nothing after it, which is an invalid
  // varint.
  expect_cases({
      // Packed enumerations read element by element and may spill into the next field.
      {"orvane.ai.AiCapability", hex("22 02 01 02 2A 01 05"), ""},
      {"orvane.ai.AiCapability", hex("22 01 81 01"),
       kPrefix + "AiCapability.input_kinds: delimited length exceeded"},
      {"orvane.ai.AiCapability", hex("22 02 01 81"), kPrefix + "AiCapability.input_kinds: invalid varint"},
      {"orvane.ai.AiCapability", hex("25 00 00 00 00"),
       kPrefix + "AiCapability.input_kinds: invalid wire type: ThirtyTwoBit (expected Varint)"},
      // A fault in a member of a oneof names the oneof.
      {"grpc.reflection.v1alpha.ServerReflectionRequest", hex("1A 01 FF"),
       kPrefix + "ServerReflectionRequest.message_request: "
                 "invalid string value: data is not UTF-8 encoded"},
      {"grpc.reflection.v1alpha.ServerReflectionRequest", hex("3A 00"), ""},
  });
}

}  // namespace
