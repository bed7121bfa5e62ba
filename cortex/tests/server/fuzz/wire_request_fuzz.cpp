// libFuzzer target: a request body through the path every call takes, the wire check and
// then the generated parser, for the request type of every method the protocol files
// declare. The first byte picks the type, the second how the body arrives (one or several
// slices, plain or holding a secret); the rest is the body. A decoded request must encode
// and decode again, as any client's encoder would send it.

#include "server/message_codec.h"
#include "server/route_table.h"
#include "tests/support/fuzz_input.h"

#include "ai_runtime.pb.h"
#include "common.pb.h"
#include "image_analysis.pb.h"
#include "segmentation.pb.h"
#include "semantic.pb.h"

#include "grpc/reflection/v1alpha/reflection.pb.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/slice.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

namespace pb = google::protobuf;
using namespace orvane::cortex::server;

// One message of each protocol file; naming them also links their generated code in.
const pb::Descriptor* const kFileMarkers[] = {
    common::PingRequest::descriptor(),
    semantic::PingRequest::descriptor(),
    orvane::ai::RegisterCredentialRequest::descriptor(),
    orvane::ai::DescribeImageRequest::descriptor(),
    orvane::ai::RunSegmentationTaskRequest::descriptor(),
    grpc::reflection::v1alpha::ServerReflectionRequest::descriptor(),
};

// The request prototypes of every method of every service, in declaration order.
std::vector<const pb::Message*> request_prototypes() {
  std::vector<const pb::Message*> prototypes;
  for (const pb::Descriptor* marker : kFileMarkers) {
    const pb::FileDescriptor& file = *marker->file();
    for (int s = 0; s < file.service_count(); ++s) {
      const pb::ServiceDescriptor& service = *file.service(s);
      for (int m = 0; m < service.method_count(); ++m) {
        prototypes.push_back(
            pb::MessageFactory::generated_factory()->GetPrototype(service.method(m)->input_type()));
      }
    }
  }
  return prototypes;
}

// The body cut into `pieces` slices of about equal length, as the transport may hand it over.
grpc::ByteBuffer body_of(std::string_view bytes, std::size_t pieces) {
  std::vector<grpc::Slice> slices;
  const std::size_t step = bytes.size() / pieces + 1;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::string_view piece = bytes.substr(at, step);
    slices.emplace_back(piece.data(), piece.size());
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

std::unique_ptr<pb::Message> decoded(const grpc::ByteBuffer& body, const pb::Message& prototype,
                                     RequestBytes kind) {
  auto outcome = decode_message(body, prototype, kDefaultDecodeLimit, kind);
  if (auto* message = std::get_if<std::unique_ptr<pb::Message>>(&outcome)) {
    return std::move(*message);
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const pb::Message*> prototypes = request_prototypes();
  orvane::cortex::testing::FuzzInput input(data, size);
  const pb::Message& prototype = *prototypes[input.take_byte() % prototypes.size()];
  const std::uint8_t how = input.take_byte();
  const RequestBytes kind = (how & 1) != 0 ? RequestBytes::secret : RequestBytes::plain;
  const auto request = decoded(body_of(input.rest(), 1 + (how >> 1) % 4), prototype, kind);
  if (!request) return 0;

  auto encoded = encode_message(*request, std::nullopt);
  const auto* again = std::get_if<grpc::ByteBuffer>(&encoded);
  if (again == nullptr || decoded(*again, prototype, kind) == nullptr) {
    std::fprintf(stderr, "a decoded %s does not decode once encoded again\n",
                 prototype.GetTypeName().c_str());
    std::abort();
  }
  return 0;
}
