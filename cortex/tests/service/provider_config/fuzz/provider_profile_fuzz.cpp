// libFuzzer target: a user profile file through every step the loader runs on it (JSON text
// rules, leaked-secret scan, typed read of one profile or an array of them, validation with
// the URL parser), and the URL parser on the raw bytes. Any crash, hang or sanitizer report
// is a fault; refusals are expected.

#include "service/provider_config/absolute_url.h"
#include "service/provider_config/config_reader.h"
#include "service/provider_config/json_document.h"
#include "service/provider_config/leaked_secrets.h"
#include "service/provider_config/validation.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace orvane::cortex::service::provider_config;

void check_profile(const Json& value) {
  const auto config = read_provider_config(value);
  if (!config) return;
  const auto invalid = validate_provider_config(*config, "fuzz");
  if (invalid) (void)invalid->display();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The URL parser on its own as well, since few inputs reach it through a valid profile.
  if (const auto url = orvane::cortex::service::provider_config::parse_absolute_url(text))
    (void)url->href();
  const auto document = parse_json_document(text);
  if (!document) return 0;
  if (scan_for_leaked_secrets(*document, "fuzz")) return 0;
  if (document->is_array()) {
    for (const auto& element : *document) check_profile(element);
  } else {
    check_profile(*document);
  }
  return 0;
}
