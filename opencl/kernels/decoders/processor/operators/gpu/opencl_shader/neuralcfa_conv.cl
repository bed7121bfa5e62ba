/* 3x3 convolution (stride 1, zero padding) of the learned demosaic network. Activations are
 * stored per pixel as channel blocks of four: element (y, x, block) at
 * (y * width + x) * BLOCKS + block. Weights hold, for each output block, tap (ky * 3 + kx) and
 * input block, four float4 rows, one per output channel of the block. Lanes past the logical
 * channel count are written as zero. */
#ifndef IN_CHANNEL_BLOCKS
#define IN_CHANNEL_BLOCKS 1
#endif
#ifndef OUT_CHANNEL_BLOCKS
#define OUT_CHANNEL_BLOCKS 1
#endif
#ifndef IN_LOGICAL_CHANNELS
#define IN_LOGICAL_CHANNELS (IN_CHANNEL_BLOCKS * 4)
#endif
#ifndef OUT_LOGICAL_CHANNELS
#define OUT_LOGICAL_CHANNELS (OUT_CHANNEL_BLOCKS * 4)
#endif
#if IN_LOGICAL_CHANNELS > IN_CHANNEL_BLOCKS * 4 || OUT_LOGICAL_CHANNELS > OUT_CHANNEL_BLOCKS * 4
#error "logical channels exceed the channel blocks"
#endif

__kernel void neuralcfa_conv3x3(__global const float4* input, __global const float4* weights,
                                __global const float4* bias, __global float4* output, int width,
                                int height, int apply_relu) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int out_block = get_global_id(2);
  if (x >= width || y >= height || out_block >= OUT_CHANNEL_BLOCKS) {
    return;
  }
  float4 acc = bias[out_block];
  for (int ky = 0; ky < 3; ++ky) {
    for (int kx = 0; kx < 3; ++kx) {
      const int sx = x + kx - 1;
      const int sy = y + ky - 1;
      if (sx < 0 || sy < 0 || sx >= width || sy >= height) {
        continue;
      }
      for (int in_block = 0; in_block < IN_CHANNEL_BLOCKS; ++in_block) {
        const float4 value = input[(sy * width + sx) * IN_CHANNEL_BLOCKS + in_block];
        const int base = ((out_block * 9 + ky * 3 + kx) * IN_CHANNEL_BLOCKS + in_block) * 4;
        acc += (float4)(dot(weights[base], value), dot(weights[base + 1], value),
                        dot(weights[base + 2], value), dot(weights[base + 3], value));
      }
    }
  }
  if (apply_relu) {
    acc = fmax(acc, (float4)(0.0f));
  }
  const int first = out_block * 4;
  acc = (float4)(first < OUT_LOGICAL_CHANNELS ? acc.x : 0.0f, first + 1 < OUT_LOGICAL_CHANNELS ? acc.y : 0.0f,
                 first + 2 < OUT_LOGICAL_CHANNELS ? acc.z : 0.0f, first + 3 < OUT_LOGICAL_CHANNELS ? acc.w : 0.0f);
  output[(y * width + x) * OUT_CHANNEL_BLOCKS + out_block] = acc;
}
