#pragma once

#include "orvane/opencl/opencl_api.h"

namespace orvane::detail {

// An in-order queue on `context` and `device`, or null when the driver refuses it.
cl_command_queue CreateCommandQueue(cl_context context, cl_device_id device,
                                    cl_command_queue_properties properties);

}  // namespace orvane::detail
