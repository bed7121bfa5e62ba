#include "service/providers/http_util/reply_jobs.h"

namespace orvane::cortex::service::providers::http_util {

const runtime::JobSlots& reply_read_slots() {
  static const runtime::JobSlots slots(kReplyReadSlots);
  return slots;
}

runtime::BlockingPool* pool_for(runtime::BlockingPool* pool, std::size_t body_bytes) {
  return body_bytes > kInlineReplyBytes ? pool : nullptr;
}

image_analysis::ProviderError unread_reply(const std::string& failure) {
  return image_analysis::ProviderError::invalid_response(
      "provider response body could not be read: " + failure);
}

}  // namespace orvane::cortex::service::providers::http_util
