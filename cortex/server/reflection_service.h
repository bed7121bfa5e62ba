#pragma once

// grpc.reflection.v1alpha.ServerReflection over the embedded descriptor set of the
// protocol files (with their comments) and the reflection protocol's own file.

#include "server/route_table.h"

#include <google/protobuf/descriptor.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::server {

inline constexpr std::string_view kReflectionService = "grpc.reflection.v1alpha.ServerReflection";

// The files that reflection describes, looked up by file name or by symbol.
class DescriptorCatalog {
 public:
  // Nothing when the set cannot be read or its files do not build.
  static std::shared_ptr<const DescriptorCatalog> build(std::string_view descriptor_set);

  // Full names of every service of the catalogue: the reflection service first, then
  // the services of the set in file order.
  const std::vector<std::string>& service_names() const { return service_names_; }

  // The encoded file and every file it imports, directly or not, the file first;
  // nothing when no such file or symbol is known.
  std::optional<std::vector<std::string>> files_by_name(const std::string& file_name) const;
  std::optional<std::vector<std::string>> files_by_symbol(const std::string& symbol) const;
  std::optional<std::vector<std::string>> files_by_extension(const std::string& type,
                                                             int number) const;
  // The extension numbers of a message type; nothing when the type is unknown.
  std::optional<std::vector<int>> extension_numbers(const std::string& type) const;

 private:
  DescriptorCatalog() = default;
  bool add_file(const google::protobuf::FileDescriptorProto& file);
  std::vector<std::string> with_imports(const google::protobuf::FileDescriptor& file) const;

  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string> encoded_files_;  // file name -> FileDescriptorProto
  std::vector<std::string> service_names_;
};

// The routes of the reflection service (one streaming method, default limits).
ServiceRoutes reflection_routes(std::shared_ptr<const DescriptorCatalog> catalog);

}  // namespace orvane::cortex::server
