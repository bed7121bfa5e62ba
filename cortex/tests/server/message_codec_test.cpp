// Limits on both sides of a call and the encoding of replies.
#include "server/message_codec.h"

#include "ai_runtime.pb.h"
#include "common.pb.h"
#include "image_analysis.pb.h"
#include "segmentation.pb.h"

#include <grpcpp/support/slice.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace orvane::cortex::server;

// Runs message bodies through decode_message and encode_message and checks the bytes or the gRPC
// status that comes back. Bodies are written by hand as wire bytes or serialised from a generated
// message, then cut into slices where joining matters. Small helpers turn a buffer into a string
// and a decode result into a status. The cases cover size limits, wiping of secret requests,
// bodies of several slices, malformed and nested input, and which scalar values a reply leaves
// out.
grpc::ByteBuffer buffer(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// Reading leaves the buffer as it is, so a test can look at one body before and after decoding.
// The explicit size keeps zero bytes, which a wiped body consists of.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  grpc::Slice slice;
  EXPECT_TRUE(buffer.DumpToSingleSlice(&slice).ok());
  return {reinterpret_cast<const char*>(slice.begin()), slice.size()};
}

// A variant that holds a message counts as OK, so callers check this before they take the message
// out.
grpc::Status status_of(
    const std::variant<std::unique_ptr<google::protobuf::Message>, grpc::Status>& v) {
  return std::holds_alternative<grpc::Status>(v) ? std::get<grpc::Status>(v) : grpc::Status::OK;
}

TEST(MessageCodec, DecodeLimitCountsTheWholeMessage) {
  // Field 9 of PingRequest is unknown; 2 bytes of key and length plus the data.
  const std::string at_limit = "\x4A\x08" + std::string(8, 'x');
  // The body is 2 + 8 = 10 bytes and the limit is 10, so the limit itself is still allowed. The
  // key 4A is 9 * 8 + 2: field 9, length-delimited.
  const auto accepted =
      decode_message(buffer(at_limit), common::PingRequest::default_instance(), 10);
  EXPECT_TRUE(status_of(accepted).ok());

  // Two more bytes make 12 against a limit of 11, and the error names the full length, not the
  // excess.
  const auto refused =
      decode_message(buffer(at_limit + "\x08\x01"), common::PingRequest::default_instance(), 11);
  ASSERT_FALSE(status_of(refused).ok());
  EXPECT_EQ(status_of(refused).error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(status_of(refused).error_message(),
            "Error, decoded message length too large: found 12 bytes, the limit is: 11 bytes");
}

// The request's bytes, in `pieces` slices; each slice at least 64 bytes, so gRPC keeps it
// in memory of its own rather than inline.
grpc::ByteBuffer secret_body(int pieces, const std::string& secret = std::string(200, 'k')) {
  orvane::ai::RegisterCredentialRequest request;
  request.set_provider_id("provider-with-a-long-enough-identifier");
  request.set_secret(secret);
  const std::string bytes = request.SerializeAsString();
  std::vector<grpc::Slice> slices;
  const std::size_t step = bytes.size() / static_cast<std::size_t>(pieces);
  for (int i = 0; i < pieces; ++i) {
    const std::size_t from = static_cast<std::size_t>(i) * step;
    // The last piece takes the remainder of the division: 100 bytes in 3 pieces become 33, 33 and
    // 34.
    const std::size_t size = i + 1 == pieces ? bytes.size() - from : step;
    // This slice constructor copies the bytes, so the buffer stays valid after the local string is
    // gone.
    slices.emplace_back(bytes.data() + from, size);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

TEST(MessageCodec, SecretRequestBytesAreWipedAfterDecoding) {
  const auto& prototype = orvane::ai::RegisterCredentialRequest::default_instance();
  // The split does not change the total, so the length of a one-slice body holds for every case.
  const std::size_t length = secret_body(1).Length();
  const struct {
    const char* name;
    int pieces;
    std::size_t limit;
    bool decoded;
  } cases[] = {
      {"one slice", 1, 4096, true},
      {"joined from three slices", 3, 4096, true},
      {"refused as too long", 2, 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is a named variable so that its memory can still be read after decoding.
    const grpc::ByteBuffer body = secret_body(c.pieces);
    // The last argument asks for the wipe. It has to happen on refusal as well, which the case
    // with a limit of 16 checks.
    const auto decoded = decode_message(body, prototype, c.limit, RequestBytes::secret);
    ASSERT_EQ(status_of(decoded).ok(), c.decoded) << status_of(decoded).error_message();
    if (c.decoded) {
      const auto& request = static_cast<const orvane::ai::RegisterCredentialRequest&>(
          *std::get<std::unique_ptr<google::protobuf::Message>>(decoded));
      // The decoded message must own its copy of the secret; a view into the request would read
      // zeros by now.
      EXPECT_EQ(request.secret(), std::string(200, 'k'));
    }
    EXPECT_EQ(bytes_of(body), std::string(length, '\0')) << "the received bytes survived";
  }
  // A plain request's bytes are left as they came.
  const grpc::ByteBuffer plain = secret_body(2);
  const std::string before = bytes_of(plain);
  ASSERT_TRUE(status_of(decode_message(plain, prototype, 4096)).ok());
  EXPECT_EQ(bytes_of(plain), before);
}

// Bodies of several slices are joined in a buffer the thread keeps: each decode sees only
// its own bytes, whether the body before it was longer, shorter or beyond the kept size.
TEST(MessageCodec, JoinedBodiesInARowDecodeOnlyTheirOwnBytes) {
  const auto& prototype = orvane::ai::RegisterCredentialRequest::default_instance();
  // The order matters: 90 after 300 would show a leftover tail of the longer body, and 120 follows
  // one of more than 5 MiB.
  const std::string secrets[] = {std::string(300, 'a'), std::string(90, 'b'),
                                 std::string(5u << 20, 'c'), std::string(120, 'd')};
  for (const auto& secret : secrets) {
    // The limit of 8 MiB lets the largest body through. The body is a temporary that ends with
    // this statement, so the message cannot depend on it.
    const auto decoded = decode_message(secret_body(3, secret), prototype, 8u << 20);
    ASSERT_TRUE(status_of(decoded).ok()) << status_of(decoded).error_message();
    const auto& request = static_cast<const orvane::ai::RegisterCredentialRequest&>(
        *std::get<std::unique_ptr<google::protobuf::Message>>(decoded));
    EXPECT_EQ(request.secret(), secret);
  }
}

TEST(MessageCodec, MalformedBodyIsInternalWithTheWireCheckText) {
  // 0F is 1 * 8 + 7: field 1 with wire type 7, which Protobuf does not define.
  const auto result = decode_message(buffer("\x0F"), common::PingRequest::default_instance(), 100);
  EXPECT_EQ(status_of(result).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status_of(result).error_message(),
            "failed to decode Protobuf message: invalid wire type value: 7");
}

TEST(MessageCodec, DeeplyNestedSkippedGroupsStillParse) {
  // The wire check allows 100 levels; the generated parser must not refuse them.
  const std::string groups = std::string(100, '\x4B') + std::string(100, '\x4C');
  // 4B opens a group for field 9 and 4C closes it, so these 200 bytes nest exactly 100 deep, well
  // within the limit of 1000 bytes.
  const auto result = decode_message(buffer(groups), common::PingRequest::default_instance(), 1000);
  EXPECT_TRUE(status_of(result).ok()) << status_of(result).error_message();
}

TEST(MessageCodec, EncodeLimitAndReplyBytes) {
  common::PingResponse reply;
  reply.set_message("OK");
  auto encoded = encode_message(reply, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<grpc::ByteBuffer>(encoded));
  EXPECT_EQ(bytes_of(std::get<grpc::ByteBuffer>(encoded)), "\x0A\x02OK");

  // The reply is 4 bytes: key 0A, length 02 and the two letters. A limit of 4 passes and 3 is
  // refused, so this limit is inclusive too.
  auto at_limit = encode_message(reply, 4);
  EXPECT_TRUE(std::holds_alternative<grpc::ByteBuffer>(at_limit));

  auto over = encode_message(reply, 3);
  ASSERT_TRUE(std::holds_alternative<grpc::Status>(over));
  EXPECT_EQ(std::get<grpc::Status>(over).error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(std::get<grpc::Status>(over).error_message(),
            "Error, encoded message length too large: found 4 bytes, the limit is: 3 bytes");
}

TEST(MessageCodec, NegativeZeroScalarsAreLeftOutLikeZero) {
  orvane::ai::DecodeSegmentationPromptResponse response;
  auto* level = response.add_masks();
  // Negative zero equals zero but has its sign bit set, so a writer that tested the bits would
  // send it.
  level->set_score(-0.0f);
  level->add_logits(-0.0f);  // an element of a packed list is a value, not a default
  auto* level_nan = response.add_masks();
  // NaN compares unequal to zero, so it is a real value and must be written.
  level_nan->set_score(std::numeric_limits<float>::quiet_NaN());

  auto encoded = encode_message(response, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<grpc::ByteBuffer>(encoded));
  const std::string bytes = bytes_of(std::get<grpc::ByteBuffer>(encoded));
  // masks is field 2: first level holds only logits (0A 04 00 00 00 80), the second
  // the NaN score (15 + 4 bytes).
  ASSERT_EQ(bytes.substr(0, 8), std::string("\x12\x06\x0A\x04\x00\x00\x00\x80", 8));
  // Length 05 is the key 15 (field 2, 32-bit) plus four bytes. The NaN's own bytes are not
  // compared.
  EXPECT_EQ(bytes.substr(8, 3), std::string("\x12\x05\x15", 3));

  orvane::ai::ImageUnderstandingResult result;
  // The same rule for a double: with its only set field left out, the message encodes to nothing.
  result.set_confidence(-0.0);
  auto double_encoded = encode_message(result, std::nullopt);
  EXPECT_EQ(bytes_of(std::get<grpc::ByteBuffer>(double_encoded)), "");
}

TEST(MessageCodec, OptionalScalarsKeepTheirPresence) {
  orvane::ai::RunSegmentationTaskRequest request;
  // Zero is set explicitly on an optional field, so it must be sent, or the receiver could not
  // tell index 0 from no index.
  request.set_person_index(0);
  auto encoded = encode_message(request, std::nullopt);
  // 28 is 5 * 8 + 0: field 5 as a varint. The length 2 is given because the literal contains a
  // zero byte, where the string would otherwise end.
  EXPECT_EQ(bytes_of(std::get<grpc::ByteBuffer>(encoded)), std::string("\x28\x00", 2));
}

}  // namespace
