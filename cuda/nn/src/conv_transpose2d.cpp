// Transposed convolution: validation, output sizes and the kernel choice.
#include <orvane/cuda/nn/conv_transpose2d.h>

#include "conv_transpose2d_kernels.h"
#include "tensor_checks.h"

namespace orvane::cuda::nn {
namespace {
// A std::string, so that the checks can append their text with +, which two character literals do
// not allow.
const std::string kName = "ConvTranspose2d";
}

// Returns -1 for invalid arguments, including an output padding that is not below the stride.
// Input 4 with kernel 2, stride 2 and no padding gives 3·2 + 1 + 0 + 1 = 8. Valid arguments can
// still yield zero or less, as input 0 does with the same kernel, so callers must test the result.
int ConvTranspose2dOutputSize(int in, int pad, int dilation, int kernel, int stride, int output_padding) {
  if (in < 0 || pad < 0 || dilation <= 0 || kernel <= 0 || stride <= 0 || output_padding < 0 ||
      output_padding >= stride)
    return -1;
  const std::int64_t size = (std::int64_t{in} - 1) * stride - 2 * std::int64_t{pad} +
                            std::int64_t{dilation} * (kernel - 1) + output_padding + 1;
  return static_cast<int>(size);
}

int ConvTranspose2dOutputHeight(int in_h, const ConvTranspose2dParams& p) {
  return ConvTranspose2dOutputSize(in_h, p.pad_h, p.dilation, p.kernel_h, p.stride_h, p.output_padding_h);
}

int ConvTranspose2dOutputWidth(int in_w, const ConvTranspose2dParams& p) {
  return ConvTranspose2dOutputSize(in_w, p.pad_w, p.dilation, p.kernel_w, p.stride_w, p.output_padding_w);
}

// Matches three groups that each turn 4 channels into one plane of twice the height and width;
// with the kernel as large as the stride, neighbouring inputs never overlap in the output. Weight
// values and bias are not examined, so any convolution of this shape counts as a match.
bool IsUnpackMosaicConvTranspose(const ConvTranspose2dParams& p) {
  return p.in_channels == 12 && p.out_channels == 3 && p.groups == 3 && p.kernel_h == 2 && p.kernel_w == 2 &&
         p.stride_h == 2 && p.stride_w == 2 && p.pad_h == 0 && p.pad_w == 0 && p.output_padding_h == 0 &&
         p.output_padding_w == 0 && p.dilation == 1;
}

// Validates everything on the host, then hands one argument struct to either launcher. `out` must
// already have the size that the parameters imply, since nothing is allocated here.
void ConvTranspose2d(const DeviceTensor& in, DeviceTensor& out, const ConvTranspose2dParams& p, cudaStream_t stream,
                     WorkspacePool*) {
  RequireDenseNchw(in, kName);
  RequireDenseNchw(out, kName);
  Require(p.in_channels > 0 && p.out_channels > 0, kName + ": invalid channel counts");
  Require(p.kernel_h > 0 && p.kernel_w > 0 && p.stride_h > 0 && p.stride_w > 0, kName + ": invalid kernel/stride");
  Require(p.pad_h >= 0 && p.pad_w >= 0, kName + ": negative padding");
  Require(p.output_padding_h >= 0 && p.output_padding_w >= 0, kName + ": negative output_padding");
  Require(p.dilation >= 1, kName + ": dilation must be >= 1");
  Require(p.groups >= 1, kName + ": groups must be >= 1");
  // Relies on the groups check just before it, without which a group count of 0 would divide by
  // zero here.
  Require(p.in_channels % p.groups == 0 && p.out_channels % p.groups == 0,
          kName + ": in/out channels must be divisible by groups");
  Require(p.weight != nullptr, kName + ": null weight pointer");
  const Nchw si = ReadNchw(in), so = ReadNchw(out);
  Require(si.c == p.in_channels, kName + ": input channels mismatch params.in_channels");
  Require(si.n == so.n, kName + ": batch mismatch between input and output");
  Require(so.c == p.out_channels, kName + ": output channels mismatch params.out_channels");
  const int ho = ConvTranspose2dOutputHeight(si.h, p), wo = ConvTranspose2dOutputWidth(si.w, p);
  Require(ho > 0 && wo > 0, kName + ": non-positive output spatial size");
  RequireOutputSize(ho, wo, so.h, so.w, kName);

  const ConvTranspose2dArgs args{in.data,    p.weight, p.bias,  out.data,   si.n,       si.c,       so.c,
                                 si.h,       si.w,     so.h,    so.w,       p.kernel_h, p.kernel_w, p.stride_h,
                                 p.stride_w, p.pad_h,  p.pad_w, p.dilation, p.groups};
  // Only the kernel differs between the branches; both receive the same arguments, including the
  // weights and a bias that may be null.
  if (IsUnpackMosaicConvTranspose(p))
    LaunchConvTransposeUnpackMosaic(args, stream);
  else
    LaunchConvTranspose2dDirect(args, stream);
}

}  // namespace orvane::cuda::nn
