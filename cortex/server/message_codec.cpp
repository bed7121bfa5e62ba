#include "server/message_codec.h"

#include "runtime/secret_buffer.h"
#include "server/wire_validator.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/support/slice.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server {
namespace {

namespace pb = google::protobuf;

constexpr std::uint64_t kLargestFrame = std::uint64_t{1} << 32;

grpc::Status too_large(std::string_view direction, std::size_t found, std::size_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                      "Error, " + std::string(direction) + " message length too large: found " +
                          std::to_string(found) + " bytes, the limit is: " + std::to_string(limit) +
                          " bytes");
}

// Zeros over the received bytes and the joined copy when the request holds a secret. The
// slices share their memory with the body (and the transport's read buffers), so this wipes
// the bytes gRPC frees later too.
class SecretWipe {
 public:
  SecretWipe(RequestBytes kind, std::vector<grpc::Slice>& slices, std::string& joined)
      : active_(kind == RequestBytes::secret), slices_(slices), joined_(joined) {}
  SecretWipe(const SecretWipe&) = delete;
  SecretWipe& operator=(const SecretWipe&) = delete;
  ~SecretWipe() {
    if (!active_) return;
    for (auto& slice : slices_) {
      runtime::wipe_bytes(const_cast<std::uint8_t*>(slice.begin()), slice.size());
    }
    runtime::wipe_string(joined_);
  }

 private:
  bool active_;
  std::vector<grpc::Slice>& slices_;
  std::string& joined_;
};

// The calling thread's join buffer. Kept only up to 4 MiB, so a rare huge request does not
// stay resident in every thread: a larger one is let go when the call is done with it.
class ThreadJoinBuffer {
 public:
  ThreadJoinBuffer() = default;
  ThreadJoinBuffer(const ThreadJoinBuffer&) = delete;
  ThreadJoinBuffer& operator=(const ThreadJoinBuffer&) = delete;
  ~ThreadJoinBuffer() {
    if (buffer().capacity() > kKept) std::string().swap(buffer());
  }

  static std::string& buffer() {
    thread_local std::string joined;
    return joined;
  }

 private:
  static constexpr std::size_t kKept = std::size_t{4} << 20;
};

}  // namespace

std::variant<std::unique_ptr<pb::Message>, grpc::Status> decode_message(
    const grpc::ByteBuffer& body, const pb::Message& prototype, std::size_t decode_limit,
    RequestBytes kind) {
  const std::size_t length = body.Length();
  std::vector<grpc::Slice> slices;
  // A body of several slices is joined first. Plain bodies are joined into a buffer the
  // thread keeps, so a stream of large requests (images) does not allocate and fault in
  // fresh pages for every call; secret ones into a buffer of their own, wiped afterwards.
  std::string secret_joined;
  const ThreadJoinBuffer kept;
  std::string& joined = kind == RequestBytes::secret ? secret_joined : ThreadJoinBuffer::buffer();
  const SecretWipe wipe(kind, slices, secret_joined);
  if (kind == RequestBytes::secret || length <= decode_limit) (void)body.Dump(&slices);
  if (length > decode_limit) return too_large("decoded", length, decode_limit);

  std::string_view bytes;
  if (slices.size() == 1) {
    bytes = {reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()};
  } else {
    joined.clear();
    joined.reserve(length);
    for (const auto& slice : slices) {
      joined.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    bytes = joined;
  }

  if (auto error = check_wire(*prototype.GetDescriptor(), bytes)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, error->text());
  }
  std::unique_ptr<pb::Message> message(prototype.New());
  pb::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                 static_cast<int>(bytes.size()));
  // The wire check has bounded the nesting already; the parser's own bound counts
  // skipped groups differently and must not refuse what the check let through.
  input.SetRecursionLimit(2 * kRecursionLimit);
  if (!message->ParseFromCodedStream(&input)) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        "failed to decode Protobuf message: malformed message");
  }
  return message;
}

std::variant<grpc::ByteBuffer, grpc::Status> encode_message(
    pb::Message& reply, std::optional<std::size_t> encode_limit) {
  normalize_negative_zero(reply);
  const std::size_t length = reply.ByteSizeLong();
  if (encode_limit && length > *encode_limit) return too_large("encoded", length, *encode_limit);
  if (length >= kLargestFrame || length > static_cast<std::size_t>(INT_MAX)) {
    // A frame's length field has 32 bits; the protobuf library itself stops at 2 GiB.
    return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                        "Cannot return body with more than 4GB of data but got " +
                            std::to_string(length) + " bytes");
  }
  grpc::Slice slice(length);
  reply.SerializeWithCachedSizesToArray(const_cast<std::uint8_t*>(slice.begin()));
  return grpc::ByteBuffer(&slice, 1);
}

void normalize_negative_zero(pb::Message& message) {
  const pb::Reflection* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const pb::FieldDescriptor* field : fields) {
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        if (field->is_map()) break;
        if (field->is_repeated()) {
          const int count = reflection->FieldSize(message, field);
          for (int i = 0; i < count; ++i) {
            normalize_negative_zero(*reflection->MutableRepeatedMessage(&message, field, i));
          }
        } else {
          normalize_negative_zero(*reflection->MutableMessage(&message, field));
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        if (!field->is_repeated() && !field->has_presence() &&
            reflection->GetFloat(message, field) == 0.0f) {
          reflection->SetFloat(&message, field, 0.0f);
        }
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        if (!field->is_repeated() && !field->has_presence() &&
            reflection->GetDouble(message, field) == 0.0) {
          reflection->SetDouble(&message, field, 0.0);
        }
        break;
      default: break;
    }
  }
}

}  // namespace orvane::cortex::server
