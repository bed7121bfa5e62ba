/* Parameters of the display rendering transform, passed by value. */
#ifndef ORVANE_DRT_PARAMS_CL
#define ORVANE_DRT_PARAMS_CL

typedef struct DrtParams {
  float exposure_ev;     /* applied before the tone curve */
  float white_point;     /* scene value that the tone curve maps to display white */
  float contrast;        /* power applied after the tone curve */
  int gamut_compression; /* 0/1: compress out-of-gamut AP1 colours first */
} DrtParams;

#endif
