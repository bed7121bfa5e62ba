/* Colour-space transform from linear AP1 to linear Rec. 709 / sRGB primaries (D65). */
#ifndef ORVANE_DRT_CST_CL
#define ORVANE_DRT_CST_CL

float3 cst_ap1_to_rec709(float3 ap1) {
  return color_mat3_mul((float3)(1.7048586763f, -0.6217160219f, -0.0832993717f),
                        (float3)(-0.1300768242f, 1.1407357748f, -0.0105598017f),
                        (float3)(-0.0239640729f, -0.1289755083f, 1.1530140189f), ap1);
}

#endif
