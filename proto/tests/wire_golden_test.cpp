// Exact wire bytes of the protocol messages. The editor and the service's own encoders
// must agree with these, so the generated classes are pinned to them here.
#include "ai_common.pb.h"
#include "ai_runtime.pb.h"
#include "common.pb.h"
#include "image_analysis.pb.h"
#include "segmentation.pb.h"
#include "semantic.pb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using namespace orvane::ai;

// The loop variable is unsigned so that bytes above 7F index the digit table correctly; a signed
// char would give a negative index. The space goes before every byte but the first, so an empty
// message becomes "", which is what cases that write nothing expect.
std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// Reverses to_hex by splitting on whitespace and reading each token in base 16. Empty text yields
// an empty string, and a token that does not start with a hex digit makes std::stoi throw.
std::string from_hex(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  std::string byte;
  while (in >> byte) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// One row of the encode table. The name also becomes part of the gtest name, so it must be unique
// in its table and use only letters, digits and underscores. The hex is compared as text: upper
// case, single spaces, none at the ends.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  const char* expected_hex;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct. Without it a failure would dump the raw bytes of the case.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeGolden : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeGolden, MatchesBytes) {
  EXPECT_EQ(to_hex(GetParam().encode()), GetParam().expected_hex);
}

// Wraps a fill function so that the message is built and serialized only when the test runs, not
// while the static table is initialized. M has to be named by the caller; F is deduced, which lets
// the fill lambdas take auto&.
template <typename M, typename F>
std::function<std::string()> encoded(F fill) {
  return [fill] {
    M m;
    fill(m);
    return m.SerializeAsString();
  };
}

// As little-endian bytes this is 00 00 C0 7F, and the double below ends in F8 7F. The NaN cases
// expect exactly these bits.
const float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
const double kDoubleNaN = std::numeric_limits<double>::quiet_NaN();

// To read the bytes, split each tag into field number times 8 plus wire type: 0A is field 1 with a
// length, 18 is field 3 as a varint, 45 is field 8 as four fixed bytes. Singular fields without
// presence tracking are left out at zero, false or empty.
const EncodeCase kEncodeCases[] = {
    // Headers, present in field 1 with every field at its default.
    {"RequestHeaderAllDefault",
     encoded<ListCapabilitiesRequest>([](auto& m) { m.mutable_header(); }), "0A 00"},
    {"RequestHeaderAllDefaultInSegmentation",
     encoded<RunSegmentationTaskRequest>([](auto& m) { m.mutable_header(); }), "0A 00"},
    {"ResponseHeaderAllDefault",
     encoded<semantic::EmbeddingResponseV2>([](auto& m) { m.mutable_header(); }), "0A 00"},
    {"ResponseHeaderStatusOkOnly", encoded<LoadSegmentationModelsResponse>([](auto& m) {
       m.mutable_header()->set_status(AI_STATUS_OK);
     }),
     "0A 02 18 01"},
    {"ResponseHeaderNegativeStatusTakesTenBytes", encoded<CancelTaskResponse>([](auto& m) {
       // A negative enum value is sign-extended to 64 bits before varint encoding, so it needs ten
       // bytes. With its tag that makes 11, the 0B in the header length.
       m.mutable_header()->set_status(static_cast<AiResponseStatus>(-1));
     }),
     "0A 0B 18 FF FF FF FF FF FF FF FF FF 01"},
    {"ResponseHeaderEveryKey", encoded<DescribeImageResponse>([](auto& m) {
       // The length 15 is hex for 21: five one-letter strings at three bytes each plus three small
       // varints at two bytes each.
       AiResponseHeader* h = m.mutable_header();
       h->set_request_id("r");
       h->set_task_id("t");
       h->set_status(AI_STATUS_PROVIDER_UNAVAILABLE);
       h->set_error_code(AI_ERROR_MODEL_NOT_READY);
       h->set_error_message("e");
       h->set_provider("p");
       h->set_model_id("m");
       h->set_elapsed_ms(5);
     }),
     "0A 15 0A 01 72 12 01 74 18 08 20 08 2A 01 65 32 01 70 3A 01 6D 40 05"},
    {"AbsentHeaderIsNotWritten", encoded<CancelTaskRequest>([](auto&) {}), ""},

    // Health service replies.
    {"HealthPingOk", encoded<common::PingResponse>([](auto& m) { m.set_message("OK"); }),
     "0A 02 4F 4B"},
    {"HealthVersion", encoded<common::GetVersionResponse>([](auto& m) { m.set_version("0.1.0"); }),
     "0A 05 30 2E 31 2E 30"},
    {"SingleStringReplyEmpty", encoded<common::PingResponse>([](auto&) {}), ""},

    // Semantic embeddings.
    {"EmbeddingResponseWorkedExample", encoded<semantic::EmbeddingResponse>([](auto& m) {
       // The vector is packed: one tag, the length 08, then two little-endian floats. The 0.0
       // element still takes four bytes, because leaving out defaults applies to singular fields
       // and not to elements.
       m.set_request_id("abc");
       m.add_embedding(1.0f);
       m.add_embedding(0.0f);
       m.set_dimension(2);
     }),
     "0A 03 61 62 63 12 08 00 00 80 3F 00 00 00 00 18 02"},
    {"EmbeddingResponseV2WithDefaultHeader", encoded<semantic::EmbeddingResponseV2>([](auto& m) {
       m.mutable_header();
       m.add_embedding(1.0f);
       m.add_embedding(0.0f);
       m.set_dimension(2);
     }),
     "0A 00 12 08 00 00 80 3F 00 00 00 00 18 02"},
    {"SemanticPingResponseKeys", encoded<semantic::PingResponse>([](auto& m) {
       m.set_request_id("a");
       m.set_message("pong");
       m.set_elapsed_ms(3);
     }),
     "0A 01 61 12 04 70 6F 6E 67 18 03"},
    {"BatchItemOkCarriesTrueByte", encoded<semantic::EmbeddingBatchItem>([](auto& m) {
       m.set_request_id("a");
       m.set_model_name("m");
       m.set_elapsed_ms(1);
       m.set_ok(true);
     }),
     "0A 01 61 22 01 6D 28 01 30 01"},
    {"BatchItemFailedHasNoVectorDimensionOrOk",
     encoded<semantic::EmbeddingBatchItemV2>([](auto& m) {
       // No ok field is set, so nothing on the wire says false; a reader learns of the failure
       // from the missing field and the error in field 7.
       m.set_request_id("a");
       m.set_error("e");
     }),
     "0A 01 61 3A 01 65"},
    {"BatchResponseWritesEmptyItem", encoded<semantic::EmbeddingBatchResponse>([](auto& m) {
       // An item with no fields still costs a tag and a zero length. Dropping it would change the
       // item count and shift the positions of later items.
       m.add_items();
       m.set_elapsed_ms(2);
     }),
     "0A 00 10 02"},
    {"BatchResponseV2Keys", encoded<semantic::EmbeddingBatchResponseV2>([](auto& m) {
       m.mutable_header();
       m.add_items();
       m.set_elapsed_ms(2);
     }),
     "0A 00 12 00 18 02"},
    {"EncoderNotLoadedNotUsed", encoded<semantic::EncoderResidencyStatus>([](auto& m) {
       m.set_encoder("text");
       m.set_device("cpu");
     }),
     "0A 04 74 65 78 74 1A 03 63 70 75"},
    {"EncoderLoadedAndIdle", encoded<semantic::GetRuntimeStatusResponse>([](auto& m) {
       auto* e = m.add_encoders();
       e->set_loaded(true);
       e->set_idle_ms(1);
     }),
     "32 04 10 01 20 01"},
    {"GetModelInfoKeys", encoded<semantic::GetModelInfoResponse>([](auto& m) {
       m.set_embedding_dimension(1);
       m.set_image_size(2);
       m.set_native_embedding_dimension(3);
       m.set_embedding_transform("x");
     }),
     "18 01 20 02 58 03 62 01 78"},

    // Model manager.
    {"EmptyProfileListIsEmptyMessage", encoded<semantic::ListInstalledModelsResponse>([](auto&) {}),
     ""},
    {"ModelManagerDeletedReply", encoded<semantic::ModelManagerResponse>([](auto& m) {
       // Two fields called status are in play: the reply's own is field 2, the profile's is field
       // 12 inside the nested message, hence tag 62 within the three bytes after 22.
       m.set_ok(true);
       m.set_status("deleted");
       m.mutable_profile()->set_status("x");
     }),
     "08 01 12 07 64 65 6C 65 74 65 64 22 03 62 01 78"},
    {"ModelManagerFailureHasNoOkField", encoded<semantic::ModelManagerResponse>([](auto& m) {
       m.set_status("error");
       m.set_error("e");
     }),
     "12 05 65 72 72 6F 72 1A 01 65"},

    // AI runtime.
    {"CancelTaskResponseNotCancelledIsHeaderAlone",
     encoded<CancelTaskResponse>([](auto& m) { m.mutable_header()->set_status(AI_STATUS_OK); }),
     "0A 02 18 01"},
    {"CancelTaskResponseCancelled", encoded<CancelTaskResponse>([](auto& m) {
       m.mutable_header()->set_status(AI_STATUS_OK);
       m.set_cancelled(true);
     }),
     "0A 02 18 01 10 01"},
    {"RevokeCredentialResponseRevoked", encoded<RevokeCredentialResponse>([](auto& m) {
       m.mutable_header();
       m.set_revoked(true);
     }),
     "0A 00 10 01"},
    {"RegisterCredentialResponseHandle", encoded<RegisterCredentialResponse>([](auto& m) {
       m.mutable_header();
       m.set_credential_handle("h");
     }),
     "0A 00 12 01 68"},
    {"RegisterCredentialNegativeTtl",
     encoded<RegisterCredentialRequest>([](auto& m) { m.set_ttl_ms(-1); }),
     "20 FF FF FF FF FF FF FF FF FF 01"},
    {"CapabilityMockEntryHasNoInputsOrPayloadLimit", encoded<ListCapabilitiesResponse>([](auto& m) {
       // The capability is 8 bytes: three for the task id, three for the packed output kinds, two
       // for the batch flag. A packed list carries a length even for one value, while the empty
       // input list writes nothing.
       m.mutable_header();
       AiCapability* c = m.add_capabilities();
       c->set_task_id("t");
       c->add_output_kinds(AI_OUTPUT_CAPTION);
       c->set_supports_batch(true);
     }),
     "0A 00 12 08 0A 01 74 2A 01 02 30 01"},
    {"CapabilityEveryKeyPacked", encoded<AiCapability>([](auto& c) {
       // 300 is 2 * 128 + 44, so its varint is 44 with the continuation bit set, AC, followed by
       // 02. Both input kinds share one packed entry, 22 02 01 02.
       c.set_task_id("t");
       c.set_provider_id("p");
       c.set_model_id("m");
       c.add_input_kinds(AI_INPUT_TEXT);
       c.add_input_kinds(AI_INPUT_IMAGE);
       c.add_output_kinds(AI_OUTPUT_EMBEDDING);
       c.set_supports_batch(true);
       c.set_supports_cancel(true);
       c.set_requires_credential(true);
       c.set_max_payload_bytes(300);
     }),
     "0A 01 74 12 01 70 1A 01 6D 22 02 01 02 2A 01 01 30 01 38 01 40 01 48 AC 02"},
    {"CapabilityNegativeKindIsSignExtended",
     encoded<AiCapability>([](auto& c) { c.add_input_kinds(static_cast<AiInputKind>(-1)); }),
     "22 0A FF FF FF FF FF FF FF FF FF 01"},

    // Image analysis.
    {"ConfidenceZeroIsLeftOut",
     encoded<ImageUnderstandingResult>([](auto& m) { m.set_confidence(0.0); }), ""},
    {"ConfidenceOneAndAHalf",
     encoded<ImageUnderstandingResult>([](auto& m) { m.set_confidence(1.5); }),
     "21 00 00 00 00 00 00 F8 3F"},
    {"ConfidenceNaNIsWritten",
     encoded<ImageUnderstandingResult>([](auto& m) { m.set_confidence(kDoubleNaN); }),
     "21 00 00 00 00 00 00 F8 7F"},
    {"EmptyTagIsAnEmptyEntry", encoded<ImageUnderstandingResult>([](auto& m) {
       m.add_tags("");
       m.add_tags("x");
     }),
     "12 00 12 01 78"},
    {"PresentZeroUsageIsWritten",
     encoded<DescribeImageResponse>([](auto& m) { m.mutable_usage(); }), "22 00"},
    {"NegativeRatingTakesTenBytes", encoded<ImageRatingResult>([](auto& m) { m.set_rating(-1); }),
     "08 FF FF FF FF FF FF FF FF FF 01"},
    {"FailedDescribeEchoesRenditionAndProfile", encoded<DescribeImageResponse>([](auto& m) {
       // Repeated mutable_ calls return the same submessage, so these add to one header and one
       // rendition. The rendition length 0B is nine bytes of kind plus two of width.
       m.mutable_header()->set_status(AI_STATUS_UNSUPPORTED_TASK);
       m.mutable_header()->set_error_code(AI_ERROR_TASK_UNKNOWN);
       m.mutable_rendition()->set_kind("preview");
       m.mutable_rendition()->set_width(100);
       m.set_prompt_profile_id("p");
     }),
     "0A 04 18 0A 20 09 1A 0B 0A 07 70 72 65 76 69 65 77 10 64 32 01 70"},
    {"BatchItemResponsesNested", encoded<BatchAnalyzeImageResponse>([](auto& m) {
       // Lengths grow from the inside out: the request id takes 3 bytes, the header around it 5,
       // and that is the item's length. The second item has no header and is written as 12 00.
       m.mutable_header()->set_status(AI_STATUS_OK);
       m.add_items()->mutable_header()->set_request_id("a");
       m.add_items();
     }),
     "0A 02 18 01 12 05 0A 03 0A 01 61 12 00"},
    {"DiscoveredModelList", encoded<ListModelsResponse>([](auto& m) {
       m.mutable_header();
       auto* d = m.add_models();
       d->set_model_id("m");
       d->set_source_provider_id("p");
     }),
     "0A 00 12 06 0A 01 6D 1A 01 70"},

    // Segmentation.
    {"MaskBoxWholeImage", encoded<RunSegmentationTaskResponse>([](auto& m) {
       // Field 16 is the first whose tag needs two bytes: 16 * 8 + 2 is 130, written 82 01. The
       // zero corner coordinates are left out even though they were set, so only x1 and y1 remain,
       // five bytes each.
       SegmentationBox* b = m.mutable_mask_box();
       b->set_x0(0.0f);
       b->set_y0(0.0f);
       b->set_x1(1.0f);
       b->set_y1(1.0f);
     }),
     "82 01 0A 1D 00 00 80 3F 25 00 00 80 3F"},
    {"TaskResponseWritesAscendingNumbers", encoded<RunSegmentationTaskResponse>([](auto& m) {
       // The setters run from the highest field number to the lowest, so the expected bytes show
       // that output follows field numbers and not call order.
       m.mutable_mask_box()->set_x1(1.0f);
       m.add_alpha_values(1.0f);
       m.set_model_ms(7);
       m.set_mask_area(1);
       m.set_presence(0.5f);
       m.set_mask_kind(SEGMENTATION_TASK_MASK_KIND_ALPHA);
       m.set_found(true);
     }),
     "10 01 20 02 45 00 00 00 3F 68 01 70 07 7A 04 00 00 80 3F 82 01 05 1D 00 00 80 3F"},
    {"PresenceZeroIsLeftOut",
     encoded<RunSegmentationTaskResponse>([](auto& m) { m.set_presence(0.0f); }), ""},
    {"PresenceNaNIsWritten",
     encoded<RunSegmentationTaskResponse>([](auto& m) { m.set_presence(kFloatNaN); }),
     "45 00 00 C0 7F"},
    {"PersonBoxFiveBytesPerNonZeroCoordinate", encoded<SegmentationPerson>([](auto& m) {
       m.set_index(1);
       m.mutable_box()->set_y0(0.5f);
       m.set_in_subject(true);
     }),
     "08 01 12 05 15 00 00 00 3F 28 01"},
    {"StartResponseNegativeEncoderMs", encoded<StartSegmentationSessionResponse>([](auto& m) {
       m.mutable_header();
       m.set_encoder_ms(-1);
       m.set_from_cache(true);
     }),
     "0A 00 18 FF FF FF FF FF FF FF FF FF 01 20 01"},
    {"StatusResidencyEntries", encoded<GetSegmentationStatusResponse>([](auto& m) {
       m.mutable_header();
       m.set_loaded(true);
       auto* r = m.add_models();
       r->set_role("head");
       r->set_load_ms(2);
       m.set_cached_image_count(1);
     }),
     "0A 00 10 01 3A 08 0A 04 68 65 61 64 18 02 48 01"},
    {"DecodeResponseMaskLevels", encoded<DecodeSegmentationPromptResponse>([](auto& m) {
       // 256 is 2 * 128 + 0, giving 80 02. The second mask level has no logits and no token but
       // keeps its place as 12 00.
       m.mutable_header();
       auto* level = m.add_masks();
       level->add_logits(2.0f);
       level->set_token(3);
       m.add_masks();
       m.set_logit_size(256);
     }),
     "0A 00 12 08 0A 04 00 00 00 40 18 03 12 00 20 80 02"},
    {"PersonIndexZeroIsWritten", encoded<RunSegmentationTaskRequest>([](auto& m) {
       // This field tracks presence, so an explicit zero is written as 28 00. That keeps "person
       // 0" distinct from "no person given".
       m.set_task(SEGMENTATION_TASK_PERSON);
       m.set_person_index(0);
     }),
     "18 05 28 00"},
};

INSTANTIATE_TEST_SUITE_P(Protocol, EncodeGolden, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks a payload whose length no longer fits in one varint byte: 512 floats are 2048 bytes, and
// 2048 is 16 * 128 + 0, written 80 10. With the tag that makes three bytes before the data.
TEST(EncodeGoldenLarge, FiveHundredTwelveValueEmbedding) {
  semantic::EmbeddingResponse m;
  // Multiples of 0.25 are exact in a float. The values run from -3 to 124.75 and reach zero at i =
  // 12, so a skipped zero element would show up in the size.
  for (int i = 0; i < 512; ++i) m.add_embedding(static_cast<float>(i) * 0.25f - 3.0f);
  const std::string wire = m.SerializeAsString();
  // Must stop the test on failure, because the substr calls below rely on this length and throw if
  // they start past the end.
  ASSERT_EQ(wire.size(), 3u + 2048u);
  EXPECT_EQ(to_hex(wire.substr(0, 3)), "12 80 10");
  for (int i = 0; i < 512; ++i) {
    const float value = m.embedding(i);
    uint32_t bits = 0;
    // Copies the bits out without breaking aliasing rules. The shifts below then produce
    // little-endian bytes whatever the host's byte order.
    std::memcpy(&bits, &value, sizeof bits);
    // The brace list builds a string of exactly four characters, zero bytes included.
    const std::string expected = {
        static_cast<char>(bits & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
        static_cast<char>((bits >> 16) & 0xFF), static_cast<char>((bits >> 24) & 0xFF)};
    ASSERT_EQ(wire.substr(3 + 4 * i, 4), expected) << "value " << i;
  }
}

// 4096 * 4096 * 3 is 50331648 pixel bytes, under the 67108864 that make 64 MiB. ByteSizeLong gets
// the total without serializing a second copy.
TEST(EncodeGoldenLarge, SixtyFourMebibyteStartRequestFitsItsLimit) {
  StartSegmentationSessionRequest m;
  m.set_width(4096);
  m.set_height(4096);
  m.mutable_rgb8_pixels()->assign(4096u * 4096u * 3u, '\x7F');
  EXPECT_LT(m.ByteSizeLong(), 67108864u);
}

// Decoding with the generated classes: what the protocol's types make of the bytes a
// client may send.
struct DecodeCase {
  const char* name;
  const char* wire_hex;
  // Each check parses the bytes itself because the message type differs per case. It returns void,
  // as the ASSERT macros require; a failed ASSERT leaves only the lambda.
  std::function<void(const std::string& wire)> check;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeGolden : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeGolden, Reads) { GetParam().check(from_hex(GetParam().wire_hex)); }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the caller's checks still run on whatever was read.
template <typename M>
M parsed(const std::string& wire) {
  M m;
  EXPECT_TRUE(m.ParseFromString(wire));
  return m;
}

const DecodeCase kDecodeCases[] = {
    {"PersonIndexZeroIsPresent", "28 00",
     [](const std::string& w) {
       auto m = parsed<RunSegmentationTaskRequest>(w);
       EXPECT_TRUE(m.has_person_index());
       EXPECT_EQ(m.person_index(), 0u);
     }},
    {"PersonIndexAbsent", "",
     [](const std::string& w) {
       EXPECT_FALSE(parsed<RunSegmentationTaskRequest>(w).has_person_index());
     }},
    {"ReservedPersonIndicesIsSkipped", "20 01 18 05",
     [](const std::string& w) {
       // Tag 20 is field 4, which the message does not define; the parser steps over it and still
       // reads the task after it.
       auto m = parsed<RunSegmentationTaskRequest>(w);
       EXPECT_FALSE(m.has_person_index());
       EXPECT_EQ(m.task(), SEGMENTATION_TASK_PERSON);
     }},
    {"UnknownTaskKeepsItsNumber", "18 07",
     [](const std::string& w) {
       EXPECT_EQ(static_cast<int>(parsed<RunSegmentationTaskRequest>(w).task()), 7);
     }},
    {"WidthKeepsLow32Bits", "10 81 80 80 80 10",
     [](const std::string& w) {
       // The varint is 2^32 + 1. Parsing does not fail; the upper bits are dropped and 1 remains,
       // so a range check on the parsed width cannot notice it.
       EXPECT_EQ(parsed<StartSegmentationSessionRequest>(w).width(), 1u);
     }},
    {"MaskInputPackedAndSingleMix", "2A 04 00 00 80 3F 2D 00 00 00 40",
     [](const std::string& w) {
       // 2A carries packed floats and 2D a single unpacked one, both for field 5. Parsers accept
       // either form and append in wire order.
       auto m = parsed<DecodeSegmentationPromptRequest>(w);
       ASSERT_EQ(m.mask_input_size(), 2);
       EXPECT_EQ(m.mask_input(0), 1.0f);
       EXPECT_EQ(m.mask_input(1), 2.0f);
     }},
    {"EmptyBoxIsPresentAndBoxesMerge", "22 00 22 05 1D 00 00 80 3F 22 05 0D 00 00 00 3F",
     [](const std::string& w) {
       // Field 4 arrives three times: empty, with x1, then with x0. Repeated occurrences of a
       // singular message merge, so both values survive and y0 stays at its default.
       auto m = parsed<DecodeSegmentationPromptRequest>(w);
       ASSERT_TRUE(m.has_box());
       EXPECT_EQ(m.box().x0(), 0.5f);
       EXPECT_EQ(m.box().y0(), 0.0f);
       EXPECT_EQ(m.box().x1(), 1.0f);
     }},
    {"PointWithoutLabelSubtracts", "1A 0A 0D 00 00 80 3F 15 00 00 00 3F",
     [](const std::string& w) {
       // The label is missing from the bytes and reads as the enum's zero value, which is
       // SUBTRACT. A sender that omits it therefore gets a subtracting point.
       auto m = parsed<DecodeSegmentationPromptRequest>(w);
       ASSERT_EQ(m.points_size(), 1);
       EXPECT_EQ(m.points(0).label(), SEGMENTATION_POINT_LABEL_SUBTRACT);
       EXPECT_EQ(m.points(0).y(), 0.5f);
     }},
    {"NegativeTtlArrivesAsSent", "20 FF FF FF FF FF FF FF FF FF 01",
     [](const std::string& w) { EXPECT_EQ(parsed<RegisterCredentialRequest>(w).ttl_ms(), -1); }},
    {"HeadersMergeAndCapabilitiesAppend", "0A 05 0A 01 61 3A 00 0A 08 0A 01 62 20 07 3A 01 78",
     [](const std::string& w) {
       // In the merge the second request id replaces the first, while capabilities append: the
       // first header's empty string is entry 0 and "x" is entry 1.
       auto m = parsed<semantic::EmbedTextBatchRequestV2>(w);
       EXPECT_EQ(m.header().request_id(), "b");
       EXPECT_EQ(static_cast<int>(m.header().priority()), 7);
       ASSERT_EQ(m.header().client_capabilities_size(), 2);
       EXPECT_EQ(m.header().client_capabilities(1), "x");
     }},
    {"RenditionsMergeAndBoolFromTwo", "22 0B 0A 07 70 72 65 76 69 65 77 10 64 22 02 18 32 48 02",
     [](const std::string& w) {
       // The second rendition adds only the height, 32 hex or 50, and leaves kind and width alone.
       // Any nonzero varint reads as true, hence the 02.
       auto m = parsed<AnalyzeImageRequest>(w);
       EXPECT_EQ(m.rendition().kind(), "preview");
       EXPECT_EQ(m.rendition().width(), 100u);
       EXPECT_EQ(m.rendition().height(), 50u);
       EXPECT_TRUE(m.include_rating());
     }},
    {"RenditionWidthKeepsLow32Bits", "10 85 80 80 80 10",
     [](const std::string& w) { EXPECT_EQ(parsed<RenditionMetadata>(w).width(), 5u); }},
    {"LaterImageBytesWin", "12 01 41 12 01 42",
     [](const std::string& w) {
       // Unlike submessages, a repeated singular bytes field is replaced, not joined.
       EXPECT_EQ(parsed<semantic::EmbedImageRequestV2>(w).image_bytes(), "B");
     }},
    {"AbsentHeaderStaysAbsent", "12 01 41",
     [](const std::string& w) {
       // has_header is the way to tell a missing header from an empty one, since header() returns
       // a default instance when none was sent.
       auto m = parsed<semantic::EmbedTextRequestV2>(w);
       EXPECT_FALSE(m.has_header());
       EXPECT_EQ(m.text(), "A");
     }},
};

INSTANTIATE_TEST_SUITE_P(Protocol, DecodeGolden, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
