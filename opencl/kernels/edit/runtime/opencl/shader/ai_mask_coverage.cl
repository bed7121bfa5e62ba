/* Coverage of an 8-bit AI mask: counts the pixels at or above `threshold` into `covered`
 * (the caller zeroes it first); one work item per pixel over a global size of `count`. */
__kernel void dag_ai_mask_coverage(__global const uchar* mask, int count, uchar threshold,
                                   __global uint* covered) {
  const int i = get_global_id(0);
  if (i >= count) {
    return;
  }
  if (mask[i] >= threshold) {
    atomic_inc(covered);
  }
}
