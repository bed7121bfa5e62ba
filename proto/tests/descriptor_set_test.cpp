// The embedded descriptor set is what reflection clients see, so its files, services,
// field layout and comments are checked here against the protocol the service speaks.
#include "orvane/proto/descriptor_set.h"

#include "ai_common.pb.h"
#include "ai_runtime.pb.h"
#include "common.pb.h"
#include "image_analysis.pb.h"
#include "segmentation.pb.h"
#include "semantic.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

namespace pb = google::protobuf;
using Field = pb::FieldDescriptor;

// Parses the embedded bytes once for the suite and builds them into a descriptor pool of its own.
// `set_` holds the raw file protos, which show what was serialized, and `pool_` the linked
// descriptors, where type names are resolved. The pool has no link to the generated one, so a test
// that looks something up in it sees the embedded files and not the classes compiled into the
// program.
class DescriptorSetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_ = new pb::FileDescriptorSet;
    const std::string_view bytes = orvane::proto::ai_descriptor_set();
    // The bytes must parse as a whole before anything is built from them. ParseFromArray takes its
    // size as an int, hence the cast.
    ASSERT_TRUE(set_->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    pool_ = new pb::DescriptorPool;
    for (const auto& file : set_->file()) {
      // BuildFile returns null when an import is not yet in the pool, so this also proves that the
      // set lists a file after those it imports: ai_common.proto has to be built before
      // semantic.proto, for example.
      ASSERT_NE(pool_->BuildFile(file), nullptr) << file.name();
    }
  }
  static void TearDownTestSuite() {
    // Descriptors handed out by the pool die with it, so no test may keep one beyond the suite.
    delete pool_;
    delete set_;
  }

  // Looks a message up by its full name, such as "semantic.ModelAsset". A miss is recorded without
  // ending the test and null is returned, so a caller checks the pointer before using it.
  static const pb::Descriptor* message(const std::string& full_name) {
    const pb::Descriptor* d = pool_->FindMessageTypeByName(full_name);
    EXPECT_NE(d, nullptr) << full_name;
    return d;
  }

  // Every message of the six files, in file and declaration order (none are nested).
  static std::vector<const pb::Descriptor*> all_messages() {
    // Walks the files in the order of the set and asks the pool for their descriptors, so the
    // result can be compared with ordered lists. Just top-level messages are visited; the presence
    // test checks that there are no nested ones.
    std::vector<const pb::Descriptor*> out;
    for (const auto& file : set_->file()) {
      const pb::FileDescriptor* fd = pool_->FindFileByName(file.name());
      for (int i = 0; i < fd->message_type_count(); ++i) out.push_back(fd->message_type(i));
    }
    return out;
  }

  // Static because googletest makes a new fixture object for each test, while the parsed set and
  // the pool are shared by them all.
  static inline pb::FileDescriptorSet* set_ = nullptr;
  static inline pb::DescriptorPool* pool_ = nullptr;
};

// Pins the file list itself. The first two files import nothing and the other four import only
// ai_common.proto, so common.proto stands alone. Four of the files share the package orvane.ai,
// which means their message names must differ from one another, while semantic may declare a
// PingRequest of its own beside the one in common.
TEST_F(DescriptorSetTest, FilesComeInDependencyOrderWithPackagesAndImports) {
  struct Expected {
    const char* name;
    const char* package;
    std::vector<std::string> imports;
  };
  const std::vector<Expected> expected = {
      {"common.proto", "common", {}},
      {"ai_common.proto", "orvane.ai", {}},
      {"semantic.proto", "semantic", {"ai_common.proto"}},
      {"ai_runtime.proto", "orvane.ai", {"ai_common.proto"}},
      {"image_analysis.proto", "orvane.ai", {"ai_common.proto"}},
      {"segmentation.proto", "orvane.ai", {"ai_common.proto"}},
  };
  // Fatal because the loop below indexes the set by the positions of the expected list.
  ASSERT_EQ(set_->file_size(), static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& file = set_->file(static_cast<int>(i));
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(file.name(), expected[i].name);
    EXPECT_EQ(file.package(), expected[i].package);
    EXPECT_EQ(file.syntax(), "proto3");
    // No file sets an option, so adding one, even one that matters to a single language, fails
    // here.
    EXPECT_FALSE(file.has_options());
    // Copied into a vector so that the imports are compared as a whole, with their number and
    // order.
    EXPECT_EQ(std::vector<std::string>(file.dependency().begin(), file.dependency().end()),
              expected[i].imports);
  }
}

TEST_F(DescriptorSetTest, MessagesAndEnumsAreDeclaredInProtocolOrder) {
  // The complete list of top-level messages for each file, in declaration order. A message that is
  // added, removed, renamed or moved fails the comparison, so a change of the protocol has to be
  // repeated here.
  const std::vector<std::pair<std::string, std::vector<std::string>>> messages = {
      {"common.proto", {"PingRequest", "PingResponse", "GetVersionRequest", "GetVersionResponse"}},
      {"ai_common.proto", {"AiRequestHeader", "AiResponseHeader", "AiCapability"}},
      {"semantic.proto",
       {"PingRequest",
        "PingResponse",
        "EmbedTextRequest",
        "EmbedImageRequest",
        "EmbedTextBatchRequest",
        "EmbedImageBatchRequest",
        "EmbeddingResponse",
        "EmbeddingBatchItem",
        "EmbeddingBatchResponse",
        "EmbedTextRequestV2",
        "EmbedImageRequestV2",
        "EmbedTextItemV2",
        "EmbedImageItemV2",
        "EmbedTextBatchRequestV2",
        "EmbedImageBatchRequestV2",
        "GetModelInfoRequest",
        "GetRuntimeStatusRequest",
        "EmbeddingResponseV2",
        "EmbeddingBatchItemV2",
        "EmbeddingBatchResponseV2",
        "GetModelInfoResponse",
        "GetRuntimeStatusResponse",
        "EncoderResidencyStatus",
        "ModelAsset",
        "ModelProfile",
        "ResolvedModelManifest",
        "ListModelProfilesRequest",
        "ListModelProfilesResponse",
        "ListInstalledModelsRequest",
        "ListInstalledModelsResponse",
        "ValidateModelRequest",
        "DeleteModelRequest",
        "ModelManagerResponse"}},
      {"ai_runtime.proto",
       {"ListCapabilitiesRequest", "ListCapabilitiesResponse", "RegisterCredentialRequest",
        "RegisterCredentialResponse", "RevokeCredentialRequest", "RevokeCredentialResponse",
        "CancelTaskRequest", "CancelTaskResponse"}},
      {"image_analysis.proto",
       {"DiscoveredModel", "ListModelsRequest", "ListModelsResponse", "RenditionMetadata",
        "UsageMetadata", "ImageUnderstandingResult", "ImageRatingResult", "DescribeImageRequest",
        "DescribeImageResponse", "ScoreImageRequest", "ScoreImageResponse", "AnalyzeImageRequest",
        "AnalyzeImageResponse", "BatchAnalyzeImageItem", "BatchAnalyzeImageRequest",
        "BatchAnalyzeImageItemResponse", "BatchAnalyzeImageResponse"}},
      {"segmentation.proto",
       {"LoadSegmentationModelsRequest", "LoadSegmentationModelsResponse",
        "UnloadSegmentationModelsRequest", "UnloadSegmentationModelsResponse",
        "GetSegmentationStatusRequest", "SegmentationModelResidency",
        "GetSegmentationStatusResponse", "StartSegmentationSessionRequest",
        "StartSegmentationSessionResponse", "SegmentationPoint", "SegmentationBox",
        "DecodeSegmentationPromptRequest", "SegmentationMaskLevel",
        "DecodeSegmentationPromptResponse", "EndSegmentationSessionRequest",
        "EndSegmentationSessionResponse", "RunSegmentationTaskRequest", "SegmentationPerson",
        "RunSegmentationTaskResponse"}},
  };
  // Names only the files that declare enums. The values of these eight enums are checked in a test
  // of their own below.
  const std::vector<std::pair<std::string, std::vector<std::string>>> enums = {
      {"ai_common.proto",
       {"AiPriority", "AiResponseStatus", "AiErrorCode", "AiInputKind", "AiOutputKind"}},
      {"segmentation.proto",
       {"SegmentationPointLabel", "SegmentationTask", "SegmentationTaskMaskKind"}},
  };
  for (const auto& [file_name, names] : messages) {
    const pb::FileDescriptor* file = pool_->FindFileByName(file_name);
    ASSERT_NE(file, nullptr) << file_name;
    std::vector<std::string> actual;
    for (int i = 0; i < file->message_type_count(); ++i)
      actual.push_back(file->message_type(i)->name());
    EXPECT_EQ(actual, names) << file_name;
  }
  // Goes over the files of the set and not over the table, so that files without an entry are
  // checked too.
  for (const auto& file : set_->file()) {
    std::vector<std::string> actual;
    for (const auto& e : file.enum_type()) actual.push_back(e.name());
    // Stays empty when the table has no entry for the file, so an enum that turns up in
    // semantic.proto, say, is compared with nothing and fails.
    std::vector<std::string> wanted;
    for (const auto& [file_name, names] : enums) {
      if (file_name == file.name()) wanted = names;
    }
    EXPECT_EQ(actual, wanted) << file.name();
  }
}

// Checks the services in two passes: first the list of names as declared across the files, then
// the methods of each service with their types. The first pass finds a service missing from the
// table, which the second, driven by the table, would not notice.
TEST_F(DescriptorSetTest, SixServicesWithTheirMethodsInOrder) {
  struct Method {
    std::string name, input, output;
  };
  // Keyed by full service name, in file order and then declaration order. The six services come
  // from five files: ai_common.proto declares none, and semantic.proto declares two.
  const std::vector<std::pair<std::string, std::vector<Method>>> services = {
      {"common.HealthService",
       {{"Ping", "common.PingRequest", "common.PingResponse"},
        {"GetVersion", "common.GetVersionRequest", "common.GetVersionResponse"}}},
      {"semantic.SemanticService",
       {{"Ping", "semantic.PingRequest", "semantic.PingResponse"},
        {"EmbedText", "semantic.EmbedTextRequest", "semantic.EmbeddingResponse"},
        {"EmbedImage", "semantic.EmbedImageRequest", "semantic.EmbeddingResponse"},
        {"EmbedTextBatch", "semantic.EmbedTextBatchRequest", "semantic.EmbeddingBatchResponse"},
        {"EmbedImageBatch", "semantic.EmbedImageBatchRequest", "semantic.EmbeddingBatchResponse"},
        {"EmbedTextV2", "semantic.EmbedTextRequestV2", "semantic.EmbeddingResponseV2"},
        {"EmbedImageV2", "semantic.EmbedImageRequestV2", "semantic.EmbeddingResponseV2"},
        {"EmbedTextBatchV2", "semantic.EmbedTextBatchRequestV2",
         "semantic.EmbeddingBatchResponseV2"},
        {"EmbedImageBatchV2", "semantic.EmbedImageBatchRequestV2",
         "semantic.EmbeddingBatchResponseV2"},
        {"GetModelInfo", "semantic.GetModelInfoRequest", "semantic.GetModelInfoResponse"},
        {"GetRuntimeStatus", "semantic.GetRuntimeStatusRequest",
         "semantic.GetRuntimeStatusResponse"}}},
      {"semantic.ModelManagerService",
       {{"ListModelProfiles", "semantic.ListModelProfilesRequest",
         "semantic.ListModelProfilesResponse"},
        {"ListInstalledModels", "semantic.ListInstalledModelsRequest",
         "semantic.ListInstalledModelsResponse"},
        {"ValidateModel", "semantic.ValidateModelRequest", "semantic.ModelManagerResponse"},
        {"DeleteModel", "semantic.DeleteModelRequest", "semantic.ModelManagerResponse"}}},
      {"orvane.ai.AiRuntimeService",
       {{"ListCapabilities", "orvane.ai.ListCapabilitiesRequest",
         "orvane.ai.ListCapabilitiesResponse"},
        {"RegisterCredential", "orvane.ai.RegisterCredentialRequest",
         "orvane.ai.RegisterCredentialResponse"},
        {"RevokeCredential", "orvane.ai.RevokeCredentialRequest",
         "orvane.ai.RevokeCredentialResponse"},
        {"CancelTask", "orvane.ai.CancelTaskRequest", "orvane.ai.CancelTaskResponse"}}},
      {"orvane.ai.ImageAnalysisService",
       {{"DescribeImage", "orvane.ai.DescribeImageRequest", "orvane.ai.DescribeImageResponse"},
        {"ScoreImage", "orvane.ai.ScoreImageRequest", "orvane.ai.ScoreImageResponse"},
        {"AnalyzeImage", "orvane.ai.AnalyzeImageRequest", "orvane.ai.AnalyzeImageResponse"},
        {"BatchAnalyzeImage", "orvane.ai.BatchAnalyzeImageRequest",
         "orvane.ai.BatchAnalyzeImageResponse"},
        {"ListModels", "orvane.ai.ListModelsRequest", "orvane.ai.ListModelsResponse"}}},
      {"orvane.ai.SegmentationService",
       {{"LoadSegmentationModels", "orvane.ai.LoadSegmentationModelsRequest",
         "orvane.ai.LoadSegmentationModelsResponse"},
        {"UnloadSegmentationModels", "orvane.ai.UnloadSegmentationModelsRequest",
         "orvane.ai.UnloadSegmentationModelsResponse"},
        {"GetSegmentationStatus", "orvane.ai.GetSegmentationStatusRequest",
         "orvane.ai.GetSegmentationStatusResponse"},
        {"StartSegmentationSession", "orvane.ai.StartSegmentationSessionRequest",
         "orvane.ai.StartSegmentationSessionResponse"},
        {"DecodeSegmentationPrompt", "orvane.ai.DecodeSegmentationPromptRequest",
         "orvane.ai.DecodeSegmentationPromptResponse"},
        {"EndSegmentationSession", "orvane.ai.EndSegmentationSessionRequest",
         "orvane.ai.EndSegmentationSessionResponse"},
        {"RunSegmentationTask", "orvane.ai.RunSegmentationTaskRequest",
         "orvane.ai.RunSegmentationTaskResponse"}}},
  };

  std::vector<std::string> declared;
  for (const auto& file : set_->file()) {
    for (const auto& s : file.service()) {
      // The raw proto holds just the short name, so the package is put in front: "semantic" and
      // "ModelManagerService" give "semantic.ModelManagerService".
      declared.push_back(file.package() + "." + s.name());
      for (const auto& m : s.method()) {
        // Each method takes one message and returns one, so a streaming method on either side
        // fails.
        EXPECT_FALSE(m.client_streaming() || m.server_streaming()) << s.name() << "." << m.name();
      }
    }
  }
  std::vector<std::string> wanted;
  for (const auto& [name, methods] : services) wanted.push_back(name);
  // Compares names and order together, so swapping two services within a file is a failure as
  // well.
  EXPECT_EQ(declared, wanted);

  for (const auto& [name, methods] : services) {
    const pb::ServiceDescriptor* service = pool_->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    // Fatal because the loop below uses the same index for the service and for the expected
    // methods.
    ASSERT_EQ(service->method_count(), static_cast<int>(methods.size())) << name;
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      EXPECT_EQ(m->name(), methods[i].name) << name;
      // Full names are needed here: common.PingRequest and semantic.PingRequest have the same
      // short name, so a method that took the wrong one would otherwise pass.
      EXPECT_EQ(m->input_type()->full_name(), methods[i].input) << m->full_name();
      EXPECT_EQ(m->output_type()->full_name(), methods[i].output) << m->full_name();
    }
  }
}

// Pins a selection of fields, not all of them, with what decides their meaning on the wire:
// number, type and whether they repeat. Fields outside the table are covered by the comparison
// with the generated code, which shows that the two agree but not that they kept an earlier
// layout.
TEST_F(DescriptorSetTest, FieldSpotChecks) {
  struct Spot {
    const char* message;
    const char* field;
    int number;
    Field::Type type;
    Field::Label label;
    const char* type_name;  // message or enum type, empty for scalars
  };
  // In proto3 a field that is not repeated reports LABEL_OPTIONAL whether or not it was declared
  // with the `optional` keyword. The label therefore tells single from repeated and says nothing
  // about presence.
  constexpr auto kOpt = Field::LABEL_OPTIONAL;
  constexpr auto kRep = Field::LABEL_REPEATED;
  // Numbers belong to their message, so the same field name can have a different one elsewhere:
  // include_rating_reasons is 12 in ScoreImageRequest, 14 in AnalyzeImageRequest and 11 in
  // BatchAnalyzeImageRequest. Copying a row from one message to another therefore needs a look at
  // the number.
  const std::vector<Spot> spots = {
      {"common.PingResponse", "message", 1, Field::TYPE_STRING, kOpt, ""},
      {"common.GetVersionResponse", "version", 1, Field::TYPE_STRING, kOpt, ""},
      {"orvane.ai.AiRequestHeader", "timeout_ms", 3, Field::TYPE_INT64, kOpt, ""},
      {"orvane.ai.AiRequestHeader", "priority", 4, Field::TYPE_ENUM, kOpt, "orvane.ai.AiPriority"},
      {"orvane.ai.AiRequestHeader", "client_capabilities", 7, Field::TYPE_STRING, kRep, ""},
      {"orvane.ai.AiResponseHeader", "status", 3, Field::TYPE_ENUM, kOpt,
       "orvane.ai.AiResponseStatus"},
      {"orvane.ai.AiResponseHeader", "error_code", 4, Field::TYPE_ENUM, kOpt,
       "orvane.ai.AiErrorCode"},
      {"orvane.ai.AiResponseHeader", "elapsed_ms", 8, Field::TYPE_INT64, kOpt, ""},
      {"orvane.ai.AiCapability", "input_kinds", 4, Field::TYPE_ENUM, kRep, "orvane.ai.AiInputKind"},
      {"orvane.ai.AiCapability", "output_kinds", 5, Field::TYPE_ENUM, kRep,
       "orvane.ai.AiOutputKind"},
      {"orvane.ai.AiCapability", "max_payload_bytes", 9, Field::TYPE_INT64, kOpt, ""},
      {"semantic.PingResponse", "elapsed_ms", 3, Field::TYPE_UINT64, kOpt, ""},
      {"semantic.EmbedImageRequest", "image_bytes", 2, Field::TYPE_BYTES, kOpt, ""},
      {"semantic.EmbeddingResponse", "embedding", 2, Field::TYPE_FLOAT, kRep, ""},
      {"semantic.EmbeddingResponse", "dimension", 3, Field::TYPE_UINT32, kOpt, ""},
      {"semantic.EmbeddingBatchItem", "error", 7, Field::TYPE_STRING, kOpt, ""},
      {"semantic.EmbedTextBatchRequest", "items", 1, Field::TYPE_MESSAGE, kRep,
       "semantic.EmbedTextRequest"},
      {"semantic.EmbedTextRequestV2", "header", 1, Field::TYPE_MESSAGE, kOpt,
       "orvane.ai.AiRequestHeader"},
      {"semantic.EmbedImageBatchRequestV2", "items", 2, Field::TYPE_MESSAGE, kRep,
       "semantic.EmbedImageItemV2"},
      {"semantic.EmbeddingBatchResponseV2", "elapsed_ms", 3, Field::TYPE_UINT64, kOpt, ""},
      {"semantic.GetModelInfoResponse", "embedding_transform", 12, Field::TYPE_STRING, kOpt, ""},
      {"semantic.GetRuntimeStatusResponse", "encoders", 6, Field::TYPE_MESSAGE, kRep,
       "semantic.EncoderResidencyStatus"},
      {"semantic.EncoderResidencyStatus", "idle_ms", 4, Field::TYPE_UINT64, kOpt, ""},
      {"semantic.ModelAsset", "size_bytes", 6, Field::TYPE_UINT64, kOpt, ""},
      {"semantic.ModelProfile", "language", 6, Field::TYPE_STRING, kOpt, ""},
      {"semantic.ModelProfile", "assets", 13, Field::TYPE_MESSAGE, kRep, "semantic.ModelAsset"},
      {"semantic.ModelProfile", "embedding_transform", 14, Field::TYPE_STRING, kOpt, ""},
      {"semantic.ResolvedModelManifest", "language", 5, Field::TYPE_STRING, kOpt, ""},
      {"semantic.ResolvedModelManifest", "assets", 10, Field::TYPE_MESSAGE, kRep,
       "semantic.ModelAsset"},
      {"semantic.ModelManagerResponse", "manifest", 5, Field::TYPE_MESSAGE, kOpt,
       "semantic.ResolvedModelManifest"},
      {"orvane.ai.RegisterCredentialRequest", "ttl_ms", 4, Field::TYPE_INT64, kOpt, ""},
      {"orvane.ai.CancelTaskResponse", "cancelled", 2, Field::TYPE_BOOL, kOpt, ""},
      {"orvane.ai.ListCapabilitiesResponse", "capabilities", 2, Field::TYPE_MESSAGE, kRep,
       "orvane.ai.AiCapability"},
      {"orvane.ai.RenditionMetadata", "bytes", 4, Field::TYPE_UINT64, kOpt, ""},
      {"orvane.ai.UsageMetadata", "total_tokens", 3, Field::TYPE_INT64, kOpt, ""},
      {"orvane.ai.ImageUnderstandingResult", "confidence", 4, Field::TYPE_DOUBLE, kOpt, ""},
      {"orvane.ai.ImageRatingResult", "rating", 1, Field::TYPE_INT32, kOpt, ""},
      {"orvane.ai.ScoreImageRequest", "include_rating_reasons", 12, Field::TYPE_BOOL, kOpt, ""},
      {"orvane.ai.AnalyzeImageRequest", "include_rating_reasons", 14, Field::TYPE_BOOL, kOpt, ""},
      {"orvane.ai.BatchAnalyzeImageRequest", "include_rating_reasons", 11, Field::TYPE_BOOL, kOpt,
       ""},
      {"orvane.ai.BatchAnalyzeImageItem", "camera_context", 5, Field::TYPE_STRING, kOpt, ""},
      {"orvane.ai.BatchAnalyzeImageResponse", "items", 2, Field::TYPE_MESSAGE, kRep,
       "orvane.ai.BatchAnalyzeImageItemResponse"},
      {"orvane.ai.SegmentationModelResidency", "load_ms", 3, Field::TYPE_INT64, kOpt, ""},
      {"orvane.ai.StartSegmentationSessionRequest", "rgb8_pixels", 4, Field::TYPE_BYTES, kOpt, ""},
      {"orvane.ai.SegmentationPoint", "label", 3, Field::TYPE_ENUM, kOpt,
       "orvane.ai.SegmentationPointLabel"},
      {"orvane.ai.DecodeSegmentationPromptRequest", "box", 4, Field::TYPE_MESSAGE, kOpt,
       "orvane.ai.SegmentationBox"},
      {"orvane.ai.DecodeSegmentationPromptRequest", "mask_input", 5, Field::TYPE_FLOAT, kRep, ""},
      {"orvane.ai.SegmentationMaskLevel", "logits", 1, Field::TYPE_FLOAT, kRep, ""},
      {"orvane.ai.DecodeSegmentationPromptResponse", "decoder_ms", 5, Field::TYPE_INT64, kOpt, ""},
      {"orvane.ai.RunSegmentationTaskRequest", "task", 3, Field::TYPE_ENUM, kOpt,
       "orvane.ai.SegmentationTask"},
      {"orvane.ai.RunSegmentationTaskRequest", "person_index", 5, Field::TYPE_UINT32, kOpt, ""},
      {"orvane.ai.RunSegmentationTaskResponse", "mask_kind", 4, Field::TYPE_ENUM, kOpt,
       "orvane.ai.SegmentationTaskMaskKind"},
      {"orvane.ai.RunSegmentationTaskResponse", "alpha_values", 15, Field::TYPE_FLOAT, kRep, ""},
      {"orvane.ai.RunSegmentationTaskResponse", "mask_box", 16, Field::TYPE_MESSAGE, kOpt,
       "orvane.ai.SegmentationBox"},
      {"orvane.ai.RunSegmentationTaskResponse", "model_ms", 14, Field::TYPE_INT64, kOpt, ""},
  };
  for (const Spot& s : spots) {
    SCOPED_TRACE(std::string(s.message) + "." + s.field);
    const pb::Descriptor* d = message(s.message);
    // Stops at the first message that is missing, as the rest of the loop body dereferences the
    // descriptor.
    ASSERT_NE(d, nullptr);
    const Field* f = d->FindFieldByName(s.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number(), s.number);
    EXPECT_EQ(f->type(), s.type);
    EXPECT_EQ(f->label(), s.label);
    // Both lookups below give null for a scalar, so the name stays empty and matches the "" in the
    // table. For AiRequestHeader.priority the second one fills in "orvane.ai.AiPriority".
    std::string type_name;
    if (f->message_type() != nullptr) type_name = f->message_type()->full_name();
    if (f->enum_type() != nullptr) type_name = f->enum_type()->full_name();
    EXPECT_EQ(type_name, s.type_name);
  }
}

// Reserved numbers and names keep a retired field from being given a new meaning that an older
// peer would misread. The test pins the three places that reserve something and then checks that
// the rest of the protocol reserves nothing.
TEST_F(DescriptorSetTest, ReservedNumbersAndNames) {
  const pb::Descriptor* request = message("orvane.ai.RunSegmentationTaskRequest");
  ASSERT_NE(request, nullptr);
  ASSERT_EQ(request->reserved_range_count(), 1);
  // Start 4 and end 5 cover the single number 4.
  EXPECT_EQ(request->reserved_range(0)->start, 4);
  EXPECT_EQ(request->reserved_range(0)->end, 5);  // exclusive
  ASSERT_EQ(request->reserved_name_count(), 1);
  EXPECT_EQ(request->reserved_name(0), "person_indices");
  // The number must also be free of any field, and the lookup confirms it.
  EXPECT_EQ(request->FindFieldByNumber(4), nullptr);

  const pb::Descriptor* response = message("orvane.ai.RunSegmentationTaskResponse");
  ASSERT_NE(response, nullptr);
  // Two ranges, with 7 and 10 reserved and 8 not, means that two separate numbers are held back
  // and not the stretch from 7 to 10. Asking by number leaves open in which order the ranges are
  // declared.
  ASSERT_EQ(response->reserved_range_count(), 2);
  EXPECT_TRUE(response->IsReservedNumber(7));
  EXPECT_TRUE(response->IsReservedNumber(10));
  EXPECT_FALSE(response->IsReservedNumber(8));
  EXPECT_TRUE(response->IsReservedName("mask_r8"));
  EXPECT_TRUE(response->IsReservedName("region_count"));
  // Together with the two lookups above, this shows that there are no further reserved names.
  EXPECT_EQ(response->reserved_name_count(), 2);

  const pb::EnumDescriptor* kind = pool_->FindEnumTypeByName("orvane.ai.SegmentationTaskMaskKind");
  ASSERT_NE(kind, nullptr);
  // Value 1 is the one left out between UNSPECIFIED = 0 and ALPHA = 2, so a sender that still uses
  // 1 is not taken to mean something new.
  ASSERT_EQ(kind->reserved_range_count(), 1);
  EXPECT_EQ(kind->reserved_range(0)->start, 1);
  EXPECT_EQ(kind->reserved_range(0)->end, 1);  // inclusive for enums
  ASSERT_EQ(kind->reserved_name_count(), 1);
  EXPECT_EQ(kind->reserved_name(0), "SEGMENTATION_TASK_MASK_KIND_BINARY");
  EXPECT_EQ(kind->FindValueByNumber(1), nullptr);

  // No other message or enum of the protocol reserves anything.
  for (const auto& file : set_->file()) {
    for (const auto& m : file.message_type()) {
      // Compares short names, which is enough because no other file declares a message with either
      // of these names.
      if (m.name() == "RunSegmentationTaskRequest" || m.name() == "RunSegmentationTaskResponse")
        continue;
      // Both sizes are zero or more, so a sum of 0 means that neither a range nor a name is
      // reserved.
      EXPECT_EQ(m.reserved_range_size() + m.reserved_name_size(), 0) << m.name();
    }
    for (const auto& e : file.enum_type()) {
      if (e.name() == "SegmentationTaskMaskKind") continue;
      EXPECT_EQ(e.reserved_range_size() + e.reserved_name_size(), 0) << e.name();
    }
  }
}

// Checks that person_index can tell a value that was set from one left out, and that no other
// scalar can. A plain proto3 scalar reads as 0 in both cases, which would not do for an index
// where 0 is a real person.
TEST_F(DescriptorSetTest, PersonIndexIsTheOnlyFieldWithScalarPresence) {
  const pb::Descriptor* request = message("orvane.ai.RunSegmentationTaskRequest");
  ASSERT_NE(request, nullptr);
  const Field* person_index = request->FindFieldByName("person_index");
  ASSERT_NE(person_index, nullptr);
  EXPECT_TRUE(person_index->has_presence());
  EXPECT_TRUE(person_index->has_optional_keyword());
  // The `optional` keyword puts the field into a synthetic oneof of its own. The real_ accessor
  // leaves such oneofs out, so null here means that the field shares no oneof written in the
  // protocol file.
  EXPECT_EQ(person_index->real_containing_oneof(), nullptr);

  // Every other scalar is plain proto3 (no presence), and there are no real oneofs.
  for (const pb::Descriptor* d : all_messages()) {
    // Counts only oneofs written in the protocol, so RunSegmentationTaskRequest gives 0 too, in
    // spite of person_index.
    EXPECT_EQ(d->real_oneof_decl_count(), 0) << d->full_name();
    EXPECT_EQ(d->nested_type_count(), 0) << d->full_name();
    for (int j = 0; j < d->field_count(); ++j) {
      const Field* f = d->field(j);
      // Repeated fields have no presence and single message fields have it by nature, so neither
      // says anything about the rule. Enum fields are not skipped and count as scalars here.
      // Comparing pointers is enough to find person_index, since the pool holds one descriptor for
      // a field.
      if (f == person_index || f->is_repeated() || f->message_type() != nullptr) continue;
      EXPECT_FALSE(f->has_presence()) << f->full_name();
    }
  }
}

// Packing decides how repeated numbers are laid out on the wire, so the test checks that they all
// use it and also lists them. The second half pins the order in which one response declares its
// fields.
TEST_F(DescriptorSetTest, RepeatedNumbersArePackedAndFieldsDeclaredInTableOrder) {
  std::vector<std::string> packed;
  for (const pb::Descriptor* d : all_messages()) {
    for (int j = 0; j < d->field_count(); ++j) {
      const Field* f = d->field(j);
      // True for repeated numbers, bools and enums. Repeated strings such as client_capabilities
      // and repeated messages cannot be packed and are passed over.
      if (f->is_packable()) {
        EXPECT_TRUE(f->is_packed()) << f->full_name();
        packed.push_back(f->full_name());
      }
    }
  }
  // In the order of all_messages() and then of declaration, so the AiCapability fields come before
  // the embeddings of semantic.proto. A new repeated number anywhere in the protocol has to be
  // added at its place in this list.
  const std::vector<std::string> expected_packed = {
      "orvane.ai.AiCapability.input_kinds",
      "orvane.ai.AiCapability.output_kinds",
      "semantic.EmbeddingResponse.embedding",
      "semantic.EmbeddingBatchItem.embedding",
      "semantic.EmbeddingResponseV2.embedding",
      "semantic.EmbeddingBatchItemV2.embedding",
      "orvane.ai.DecodeSegmentationPromptRequest.mask_input",
      "orvane.ai.SegmentationMaskLevel.logits",
      "orvane.ai.RunSegmentationTaskResponse.alpha_values",
  };
  EXPECT_EQ(packed, expected_packed);

  const pb::Descriptor* response = message("orvane.ai.RunSegmentationTaskResponse");
  ASSERT_NE(response, nullptr);
  std::vector<int> order;
  // field(i) goes by position in the message and not by number, which is what makes the
  // declaration order visible.
  for (int i = 0; i < response->field_count(); ++i) order.push_back(response->field(i)->number());
  // 15 and 16 are declared between 6 and 8, so sorting the message by number would fail here. The
  // gaps at 7 and 10 are the reserved numbers checked above.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6, 15, 16, 8, 9, 11, 12, 13, 14}));
}

TEST_F(DescriptorSetTest, EnumerationValues) {
  using Values = std::vector<std::pair<std::string, int>>;
  // Each list is complete and in declaration order. The zero entry is also what a reader sees when
  // the field was not sent: that is UNSPECIFIED in most of these enums, but AI_ERROR_NONE for an
  // error code and SUBTRACT for a point label, so a point sent without a label reads as one to
  // subtract.
  const std::vector<std::pair<std::string, Values>> enums = {
      {"orvane.ai.AiPriority",
       {{"AI_PRIORITY_UNSPECIFIED", 0},
        {"AI_PRIORITY_LOW", 1},
        {"AI_PRIORITY_NORMAL", 2},
        {"AI_PRIORITY_HIGH", 3},
        {"AI_PRIORITY_USER_INITIATED", 4}}},
      {"orvane.ai.AiResponseStatus",
       {{"AI_STATUS_UNSPECIFIED", 0},
        {"AI_STATUS_OK", 1},
        {"AI_STATUS_CANCELLED", 2},
        {"AI_STATUS_DEADLINE_EXCEEDED", 3},
        {"AI_STATUS_INVALID_ARGUMENT", 4},
        {"AI_STATUS_PAYLOAD_TOO_LARGE", 5},
        {"AI_STATUS_UNAUTHENTICATED", 6},
        {"AI_STATUS_PERMISSION_DENIED", 7},
        {"AI_STATUS_PROVIDER_UNAVAILABLE", 8},
        {"AI_STATUS_PROVIDER_ERROR", 9},
        {"AI_STATUS_UNSUPPORTED_TASK", 10},
        {"AI_STATUS_UNIMPLEMENTED", 11},
        {"AI_STATUS_INTERNAL", 12}}},
      {"orvane.ai.AiErrorCode",
       {{"AI_ERROR_NONE", 0},
        {"AI_ERROR_MISSING_HEADER", 1},
        {"AI_ERROR_MISSING_CREDENTIAL", 2},
        {"AI_ERROR_CREDENTIAL_REVOKED", 3},
        {"AI_ERROR_CREDENTIAL_EXPIRED", 4},
        {"AI_ERROR_PROVIDER_TIMEOUT", 5},
        {"AI_ERROR_PROVIDER_RATE_LIMITED", 6},
        {"AI_ERROR_PROVIDER_5XX", 7},
        {"AI_ERROR_MODEL_NOT_READY", 8},
        {"AI_ERROR_TASK_UNKNOWN", 9},
        {"AI_ERROR_PAYLOAD_DECODE", 10},
        {"AI_ERROR_CANCELLED_BY_CLIENT", 11},
        {"AI_ERROR_INTERNAL", 12},
        {"AI_ERROR_INVALID_INPUT", 13},
        {"AI_ERROR_SESSION_NOT_FOUND", 14},
        {"AI_ERROR_IMAGE_NOT_CACHED", 15}}},
      {"orvane.ai.AiInputKind",
       {{"AI_INPUT_UNSPECIFIED", 0},
        {"AI_INPUT_TEXT", 1},
        {"AI_INPUT_IMAGE", 2},
        {"AI_INPUT_THUMBNAIL", 3},
        {"AI_INPUT_PREVIEW", 4},
        {"AI_INPUT_METADATA", 5},
        {"AI_INPUT_PIPELINE_PARAMS", 6}}},
      {"orvane.ai.AiOutputKind",
       {{"AI_OUTPUT_UNSPECIFIED", 0},
        {"AI_OUTPUT_EMBEDDING", 1},
        {"AI_OUTPUT_CAPTION", 2},
        {"AI_OUTPUT_TAGS", 3},
        {"AI_OUTPUT_SCORE", 4},
        {"AI_OUTPUT_RECIPE", 5}}},
      {"orvane.ai.SegmentationPointLabel",
       {{"SEGMENTATION_POINT_LABEL_SUBTRACT", 0}, {"SEGMENTATION_POINT_LABEL_ADD", 1}}},
      {"orvane.ai.SegmentationTask",
       {{"SEGMENTATION_TASK_UNSPECIFIED", 0},
        {"SEGMENTATION_TASK_SUBJECT", 1},
        {"SEGMENTATION_TASK_BACKGROUND", 2},
        {"SEGMENTATION_TASK_SKY", 3},
        {"SEGMENTATION_TASK_PEOPLE", 4},
        {"SEGMENTATION_TASK_PERSON", 5}}},
      {"orvane.ai.SegmentationTaskMaskKind",
       {{"SEGMENTATION_TASK_MASK_KIND_UNSPECIFIED", 0}, {"SEGMENTATION_TASK_MASK_KIND_ALPHA", 2}}},
  };
  for (const auto& [name, values] : enums) {
    const pb::EnumDescriptor* e = pool_->FindEnumTypeByName(name);
    ASSERT_NE(e, nullptr) << name;
    // Gathers names and numbers into the same type as the expectation, so one comparison covers
    // both along with their order and count, and a failure prints the two lists.
    Values actual;
    for (int i = 0; i < e->value_count(); ++i)
      actual.emplace_back(e->value(i)->name(), e->value(i)->number());
    EXPECT_EQ(actual, values) << name;
  }
}

// Every AI task message carries its header as field 1 named "header".
TEST_F(DescriptorSetTest, HeadersAreFieldOneOfEveryAiTaskMessage) {
  // Counts the header fields found, as the loop below can check only those that are there.
  int request_headers = 0;
  int response_headers = 0;
  for (const pb::Descriptor* d : all_messages()) {
    for (int j = 0; j < d->field_count(); ++j) {
      // Null for scalars and enums, which cannot be a header.
      const pb::Descriptor* type = d->field(j)->message_type();
      if (type == nullptr) continue;
      const bool request = type->full_name() == "orvane.ai.AiRequestHeader";
      const bool response = type->full_name() == "orvane.ai.AiResponseHeader";
      if (!request && !response) continue;
      // Field numbers are unique within a message, so requiring number 1 also means that a message
      // has at most one header. That makes the totals below counts of messages as well as of
      // fields.
      EXPECT_EQ(d->field(j)->number(), 1) << d->full_name();
      EXPECT_EQ(d->field(j)->name(), "header") << d->full_name();
      EXPECT_FALSE(d->field(j)->is_repeated()) << d->full_name();
      (request ? request_headers : response_headers)++;
    }
  }
  // A message that lost its header would pass through the loop unseen and show up only in these
  // totals. A new message with a header changes them on purpose, and the number has to be raised
  // with it.
  EXPECT_EQ(request_headers, 20);
  EXPECT_EQ(response_headers, 19);
}

// Source info is an optional part of a serialized set, since protoc writes it only when asked to.
// Without it the set would still parse and the tests of names, numbers and types would still pass,
// while reflection clients would lose the comments; so it is checked for each file and then on
// samples.
TEST_F(DescriptorSetTest, CarriesSourceComments) {
  for (const auto& file : set_->file()) {
    EXPECT_TRUE(file.has_source_code_info()) << file.name();
    EXPECT_GT(file.source_code_info().location_size(), 0) << file.name();
  }
  // One message each from ai_common, semantic, image_analysis and segmentation, to show that the
  // comments are still attached to the right declarations once the pool has linked them.
  const std::vector<std::string> commented = {
      "orvane.ai.AiRequestHeader", "semantic.ModelManagerResponse", "orvane.ai.DiscoveredModel",
      "orvane.ai.SegmentationBox"};
  for (const auto& name : commented) {
    const pb::Descriptor* d = message(name);
    ASSERT_NE(d, nullptr);
    pb::SourceLocation location;
    // Returns false when the file carries no source info. A location by itself does not mean that
    // there is a comment, hence the separate check for leading text.
    ASSERT_TRUE(d->GetSourceLocation(&location)) << name;
    EXPECT_FALSE(location.leading_comments.empty()) << name;
  }
  const Field* person_index =
      message("orvane.ai.RunSegmentationTaskRequest")->FindFieldByName("person_index");
  pb::SourceLocation location;
  ASSERT_TRUE(person_index->GetSourceLocation(&location));
  // Ties the test to the wording in segmentation.proto, where the comment on this field has to say
  // that 0 counts as an index. Rewording it there means changing the text here.
  EXPECT_NE(location.leading_comments.find("0 included"), std::string::npos);
}

// The embedded set and the generated classes must come from the same protocol files.
TEST_F(DescriptorSetTest, MatchesTheGeneratedCode) {
  // Any message leads to the descriptor of its whole file, so one from each of the six files is
  // enough to compare all of them.
  const std::vector<const pb::FileDescriptor*> generated = {
      common::PingRequest::descriptor()->file(),
      orvane::ai::AiRequestHeader::descriptor()->file(),
      semantic::PingRequest::descriptor()->file(),
      orvane::ai::CancelTaskRequest::descriptor()->file(),
      orvane::ai::DescribeImageRequest::descriptor()->file(),
      orvane::ai::RunSegmentationTaskRequest::descriptor()->file(),
  };
  for (const pb::FileDescriptor* file : generated) {
    SCOPED_TRACE(file->name());
    // Looks the file up by the name the generated code carries, so both sides must have been built
    // with the same file names, without a directory in front.
    const pb::FileDescriptor* embedded = pool_->FindFileByName(file->name());
    ASSERT_NE(embedded, nullptr);
    pb::FileDescriptorProto a;
    pb::FileDescriptorProto b;
    // CopyTo leaves out JSON names and source info. The JSON names are added by the next call,
    // which fills in fields that CopyTo has already made, so the order matters. Source info stays
    // out on both sides, which keeps the comments found only in the embedded set from counting as
    // a difference.
    embedded->CopyTo(&a);
    embedded->CopyJsonNameTo(&a);
    file->CopyTo(&b);
    file->CopyJsonNameTo(&b);
    std::string differences;
    pb::util::MessageDifferencer differencer;
    // Has to be set before Compare, which writes each difference into the string; a failure then
    // names the fields that differ instead of just reporting false.
    differencer.ReportDifferencesToString(&differences);
    EXPECT_TRUE(differencer.Compare(a, b)) << differences;
  }
}

}  // namespace
