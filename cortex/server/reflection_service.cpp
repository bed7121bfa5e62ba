/*
 * Answers reflection requests from a descriptor pool that is filled once and only read afterwards.
 * DescriptorCatalog::build loads the pool, the encoded copies and the service names together, then
 * hands the catalogue out as const. The handler made by reflection_routes passes each request to
 * answer, which chooses a lookup by the request's kind and turns a missing result into an error
 * inside the reply. The handler shares ownership of the catalogue, which so lives at least as long
 * as the route.
 */
#include "server/reflection_service.h"

#include "grpc/reflection/v1alpha/reflection.pb.h"

#include <google/protobuf/descriptor.pb.h>

#include <set>

namespace orvane::cortex::server {
namespace {

namespace pb = google::protobuf;
namespace reflection = grpc::reflection::v1alpha;

// Writes the error into the reply message, not into the call's status, so a failed lookup leaves
// the stream open for the client's next request.
void set_error(reflection::ServerReflectionResponse& response, grpc::StatusCode code,
               std::string message) {
  auto* error = response.mutable_error_response();
  error->set_error_code(static_cast<int>(code));
  error->set_error_message(std::move(message));
}

// An absent list becomes NOT_FOUND with `what` as its subject, such as "symbol not found";
// otherwise the encoded files are added in the order the catalogue gave them.
void set_files(reflection::ServerReflectionResponse& response,
               const std::optional<std::vector<std::string>>& files, std::string_view what) {
  if (!files) {
    set_error(response, grpc::StatusCode::NOT_FOUND, std::string(what) + " not found");
    return;
  }
  auto* out = response.mutable_file_descriptor_response();
  for (const auto& file : *files) out->add_file_descriptor_proto(file);
}

reflection::ServerReflectionResponse answer(const DescriptorCatalog& catalog,
                                            const reflection::ServerReflectionRequest& request) {
  using Request = reflection::ServerReflectionRequest;
  reflection::ServerReflectionResponse response;
  // The host and the request are echoed before the kind is looked at, so error replies carry them
  // too.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  switch (request.message_request_case()) {
    case Request::kFileByFilename:
      set_files(response, catalog.files_by_name(request.file_by_filename()), "file");
      break;
    case Request::kFileContainingSymbol:
      set_files(response, catalog.files_by_symbol(request.file_containing_symbol()), "symbol");
      break;
    case Request::kFileContainingExtension:
      set_files(response,
                catalog.files_by_extension(request.file_containing_extension().containing_type(),
                                           request.file_containing_extension().extension_number()),
                "extension");
      break;
    case Request::kAllExtensionNumbersOfType: {
      const auto numbers = catalog.extension_numbers(request.all_extension_numbers_of_type());
      // Only an unknown type is an error. A known type without extensions gives an empty list, and
      // the reply then holds the type's name and no numbers.
      if (!numbers) {
        set_error(response, grpc::StatusCode::NOT_FOUND, "type not found");
        break;
      }
      auto* out = response.mutable_all_extension_numbers_response();
      out->set_base_type_name(request.all_extension_numbers_of_type());
      for (int number : *numbers) out->add_extension_number(number);
      break;
    }
    case Request::kListServices: {
      auto* out = response.mutable_list_services_response();
      for (const auto& name : catalog.service_names()) out->add_service()->set_name(name);
      break;
    }
    // Also reached when the client sends a kind that this protocol definition lacks, since
    // protobuf then leaves the oneof unset.
    case Request::MESSAGE_REQUEST_NOT_SET:
      set_error(response, grpc::StatusCode::INVALID_ARGUMENT, "no reflection request given");
      break;
  }
  return response;
}

}  // namespace

std::shared_ptr<const DescriptorCatalog> DescriptorCatalog::build(std::string_view descriptor_set) {
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
    return nullptr;
  }
  // The constructor is private, so make_shared cannot be used; the pointer is non-const here
  // because add_file still has to fill the catalogue.
  std::shared_ptr<DescriptorCatalog> catalog(new DescriptorCatalog());
  pb::FileDescriptorProto own;
  // The reflection protocol's descriptor comes from its generated code, so the given set need not
  // contain it for the service to describe itself.
  reflection::ServerReflectionRequest::descriptor()->file()->CopyTo(&own);
  if (!catalog->add_file(own)) return nullptr;
  // BuildFile resolves imports against files already in the pool, so the set must list a file
  // after those it imports. One file that does not build discards the whole catalogue.
  for (const auto& file : set.file()) {
    if (!catalog->add_file(file)) return nullptr;
  }
  return catalog;
}

bool DescriptorCatalog::add_file(const pb::FileDescriptorProto& file) {
  const pb::FileDescriptor* built = pool_.BuildFile(file);
  if (built == nullptr) return false;
  // Stored only once the file has built, under the name the pool knows it by; with_imports relies
  // on each file of the pool having an entry here.
  encoded_files_[file.name()] = file.SerializeAsString();
  for (int i = 0; i < built->service_count(); ++i) {
    service_names_.push_back(built->service(i)->full_name());
  }
  return true;
}

// Walks the imports breadth first. If a imports b and c, and both import d, the result is a, b, c,
// d: d is queued twice, and `seen` drops the second. The at() finds its entry because files enter
// the pool through add_file alone.
std::vector<std::string> DescriptorCatalog::with_imports(const pb::FileDescriptor& file) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::vector<const pb::FileDescriptor*> pending{&file};
  while (!pending.empty()) {
    const pb::FileDescriptor* next = pending.front();
    pending.erase(pending.begin());
    if (!seen.insert(next->name()).second) continue;
    out.push_back(encoded_files_.at(next->name()));
    for (int i = 0; i < next->dependency_count(); ++i) pending.push_back(next->dependency(i));
  }
  return out;
}

std::optional<std::vector<std::string>> DescriptorCatalog::files_by_name(
    const std::string& file_name) const {
  const pb::FileDescriptor* file = pool_.FindFileByName(file_name);
  if (file == nullptr) return std::nullopt;
  return with_imports(*file);
}

std::optional<std::vector<std::string>> DescriptorCatalog::files_by_symbol(
    const std::string& symbol) const {
  const pb::FileDescriptor* file = pool_.FindFileContainingSymbol(symbol);
  if (file == nullptr) return std::nullopt;
  return with_imports(*file);
}

std::optional<std::vector<std::string>> DescriptorCatalog::files_by_extension(
    const std::string& type, int number) const {
  const pb::Descriptor* message = pool_.FindMessageTypeByName(type);
  if (message == nullptr) return std::nullopt;
  // An extension number has meaning only within the type it extends, so the type is resolved
  // first. The file returned is the one that declares the extension, which may differ from the
  // type's own.
  const pb::FieldDescriptor* extension = pool_.FindExtensionByNumber(message, number);
  if (extension == nullptr) return std::nullopt;
  return with_imports(*extension->file());
}

std::optional<std::vector<int>> DescriptorCatalog::extension_numbers(
    const std::string& type) const {
  const pb::Descriptor* message = pool_.FindMessageTypeByName(type);
  if (message == nullptr) return std::nullopt;
  std::vector<const pb::FieldDescriptor*> extensions;
  pool_.FindAllExtensions(message, &extensions);
  std::vector<int> numbers;
  for (const auto* extension : extensions) numbers.push_back(extension->number());
  return numbers;
}

ServiceRoutes reflection_routes(std::shared_ptr<const DescriptorCatalog> catalog) {
  StreamMethod method{
      &reflection::ServerReflectionRequest::default_instance(),
      [catalog = std::move(catalog)](const pb::Message& request) -> Outcome {
        // The cast relies on the prototype given above: the router decodes this method's requests
        // into that type.
        return std::make_unique<reflection::ServerReflectionResponse>(
            answer(*catalog, static_cast<const reflection::ServerReflectionRequest&>(request)));
      }};
  ServiceRoutes routes{std::string(kReflectionService), {}, {}};
  routes.methods.push_back(MethodRoute{"ServerReflectionInfo", std::move(method)});
  return routes;
}

}  // namespace orvane::cortex::server
