#pragma once

// The GpuKernelKit operations the networks run, in one place.

#include <orvane/cuda/nn/conv2d.h>
#include <orvane/cuda/nn/conv2d_cutlass.h>
#include <orvane/cuda/nn/conv2d_params.h>
#include <orvane/cuda/nn/cuda_check.h>
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/cuda/nn/layout_ops.h>
#include <orvane/cuda/nn/tail_ops.h>
