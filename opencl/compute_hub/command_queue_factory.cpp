/*
 * Creates a command queue and turns an error status into null, releasing a queue that came back
 * with the error. The caller releases the returned queue.
 */
#include "command_queue_factory.h"

namespace orvane::detail {

cl_command_queue CreateCommandQueue(cl_context context, cl_device_id device,
                                    cl_command_queue_properties properties) {
  cl_int status = CL_SUCCESS;
  cl_command_queue queue = clCreateCommandQueue(context, device, properties, &status);
  if (status != CL_SUCCESS) {
    if (queue != nullptr) {
      clReleaseCommandQueue(queue);
    }
    return nullptr;
  }
  return queue;
}

}  // namespace orvane::detail
