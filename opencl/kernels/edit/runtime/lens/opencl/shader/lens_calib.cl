/* Lens correction of RGBA float images: the 268-byte lens record and the per-pixel math.
 *
 * One text serves three compilers so the GPU paths cannot drift apart: OpenCL builds this file
 * alone as a program (the two __kernel functions at the end), CUDA kernels and their host twins
 * include it as a header, and the host library includes it for the record and for tests.
 * It is therefore written in the common subset of OpenCL C 1.2, CUDA C++ and C++: plain structs
 * passed by value or by pointer, no references, no overloading, and the math functions behind
 * macros.
 *
 * Geometry works in normalised coordinates whose unit is the effective focal length: pixel
 * (x, y) is (x * norm_scale - center_x, y * norm_scale - center_y). Images are rows of 16-byte
 * RGBA float pixels addressed by a base pointer and a row step in bytes. */
#ifndef ORVANE_LENS_CALIB_SHARED
#define ORVANE_LENS_CALIB_SHARED

#if defined(__OPENCL_VERSION__)
#define ORVANE_LENS_FN static inline
#define ORVANE_LENS_GLOBAL __global
#define ORVANE_LENS_SQRT sqrt
#define ORVANE_LENS_SIN sin
#define ORVANE_LENS_COS cos
#define ORVANE_LENS_TAN tan
#define ORVANE_LENS_ASIN asin
#define ORVANE_LENS_ACOS acos
#define ORVANE_LENS_ATAN atan
#define ORVANE_LENS_ATAN2 atan2
#define ORVANE_LENS_FABS fabs
#define ORVANE_LENS_FLOOR floor
#define ORVANE_LENS_FMIN fmin
#define ORVANE_LENS_FMAX fmax
#else
#include <math.h>
#include <stddef.h>
#if defined(__CUDACC__)
#define ORVANE_LENS_FN static inline __host__ __device__
#else
#define ORVANE_LENS_FN static inline
#endif
#define ORVANE_LENS_GLOBAL
#define ORVANE_LENS_SQRT sqrtf
#define ORVANE_LENS_SIN sinf
#define ORVANE_LENS_COS cosf
#define ORVANE_LENS_TAN tanf
#define ORVANE_LENS_ASIN asinf
#define ORVANE_LENS_ACOS acosf
#define ORVANE_LENS_ATAN atanf
#define ORVANE_LENS_ATAN2 atan2f
#define ORVANE_LENS_FABS fabsf
#define ORVANE_LENS_FLOOR floorf
#define ORVANE_LENS_FMIN fminf
#define ORVANE_LENS_FMAX fmaxf
#endif

/* Projection codes; they equal lensfun's lens-type numbers. */
#define ORVANE_LENS_PROJECTION_UNKNOWN 0
#define ORVANE_LENS_PROJECTION_RECT 1
#define ORVANE_LENS_PROJECTION_FISHEYE 2
#define ORVANE_LENS_PROJECTION_PANORAMIC 3
#define ORVANE_LENS_PROJECTION_ERECT 4
#define ORVANE_LENS_PROJECTION_ORTHOGRAPHIC 5
#define ORVANE_LENS_PROJECTION_STEREOGRAPHIC 6
#define ORVANE_LENS_PROJECTION_EQUISOLID 7
#define ORVANE_LENS_PROJECTION_THOBY 8

#define ORVANE_LENS_DISTORTION_POLY3 1
#define ORVANE_LENS_DISTORTION_POLY5 2
#define ORVANE_LENS_DISTORTION_PTLENS 3
#define ORVANE_LENS_TCA_LINEAR 1
#define ORVANE_LENS_TCA_POLY3 2
#define ORVANE_LENS_CROP_RECTANGLE 1
#define ORVANE_LENS_CROP_CIRCLE 2

/* A point without an answer: far outside every image, so all its taps read zero. */
#define ORVANE_LENS_INVALID 1.6e16f
#define ORVANE_LENS_HALF_PI 1.57079632679f
#define ORVANE_LENS_THOBY_K1 1.47f
#define ORVANE_LENS_THOBY_K2 0.713f

#if defined(__cplusplus)
namespace orvane {
#endif

/* The flat record every lens kernel takes by value: 268 bytes, every field 4 bytes. */
typedef struct LensCalibGpuParams {
  int version;
  int image_width;
  int image_height;
  int crop_reference_width;
  int crop_reference_height;
  float norm_scale;
  float inv_norm_scale;
  float center_x;
  float center_y;
  float crop_factor;
  float focal_mm;
  float effective_focal_mm;
  float lens_center_x;
  float lens_center_y;
  int source_projection;
  int target_projection;
  int distortion_model;
  float distortion_terms[5];
  int tca_model;
  float tca_terms[12];
  int vignetting_model;
  float vignetting_terms[3];
  int crop_mode;
  float crop_bounds[4];
  int reserved0;
  int apply_vignetting;
  int apply_distortion;
  int apply_tca;
  int apply_projection;
  int apply_crop;
  int circle_crop;
  int manual_scale_enabled;
  int auto_scale_enabled;
  float manual_scale;
  float scale;
  int reserved1;
  int reserved2[8];
  int distortion_only;
  int vignetting_only;
  int reserved_flag;
} LensCalibGpuParams;

/* A compile-time size check every language understands: a negative array size fails. */
typedef char LensCalibGpuParamsIs268Bytes[sizeof(LensCalibGpuParams) == 268 ? 1 : -1];

#if defined(__OPENCL_VERSION__)
typedef float4 LensPixel;
ORVANE_LENS_FN LensPixel LensMakePixel(float r, float g, float b, float a) { return (float4)(r, g, b, a); }
#elif defined(__CUDACC__)
typedef ::float4 LensPixel;
ORVANE_LENS_FN LensPixel LensMakePixel(float r, float g, float b, float a) { return make_float4(r, g, b, a); }
#else
typedef struct alignas(16) LensPixel {
  float x;
  float y;
  float z;
  float w;
} LensPixel;
ORVANE_LENS_FN LensPixel LensMakePixel(float r, float g, float b, float a) {
  LensPixel pixel = {r, g, b, a};
  return pixel;
}
#endif

typedef struct LensPoint {
  float x;
  float y;
} LensPoint;

/* Crop rectangle in pixels; each pair ordered (left <= right, top <= bottom). */
typedef struct CropRectPx {
  float left;
  float right;
  float top;
  float bottom;
} CropRectPx;

/* Where one output pixel of the warp reads its colours from, in source pixels. */
typedef struct LensWarpSource {
  LensPoint red;
  LensPoint green;
  LensPoint blue;
  int per_channel;
} LensWarpSource;

ORVANE_LENS_FN LensPoint LensMakePoint(float x, float y) {
  LensPoint point;
  point.x = x;
  point.y = y;
  return point;
}

ORVANE_LENS_FN LensPoint LensScalePoint(LensPoint p, float factor) { return LensMakePoint(p.x * factor, p.y * factor); }

ORVANE_LENS_FN LensPoint LensInvalidPoint(void) { return LensMakePoint(ORVANE_LENS_INVALID, ORVANE_LENS_INVALID); }

ORVANE_LENS_FN int LensIsInvalid(LensPoint p) { return p.x == ORVANE_LENS_INVALID || p.y == ORVANE_LENS_INVALID; }

ORVANE_LENS_FN LensPoint PixelToNormalized(const LensCalibGpuParams* params, float x, float y) {
  return LensMakePoint(x * params->norm_scale - params->center_x, y * params->norm_scale - params->center_y);
}

ORVANE_LENS_FN LensPoint NormalizedToPixel(const LensCalibGpuParams* params, LensPoint p) {
  return LensMakePoint((p.x + params->center_x) * params->inv_norm_scale,
                       (p.y + params->center_y) * params->inv_norm_scale);
}

/* A scale above 1 enlarges the picture about the optical centre. */
ORVANE_LENS_FN LensPoint ApplyScaleAndPerspective(const LensCalibGpuParams* params, LensPoint p) {
  if (ORVANE_LENS_FABS(params->scale) > 1e-8f) {
    return LensMakePoint(p.x / params->scale, p.y / params->scale);
  }
  return p;
}

/* ---- Projections to the equirectangular form (longitude, latitude) ---- */

ORVANE_LENS_FN LensPoint ApplyProjection_Rect_ERect(LensPoint p) {
  return LensMakePoint(ORVANE_LENS_ATAN2(p.x, 1.0f), ORVANE_LENS_ATAN2(p.y, ORVANE_LENS_SQRT(1.0f + p.x * p.x)));
}

ORVANE_LENS_FN LensPoint ApplyProjection_Panoramic_ERect(LensPoint p) { return LensMakePoint(p.x, ORVANE_LENS_ATAN(p.y)); }

/* An azimuthal point at angle theta from the optical axis; the centre maps to (0, 0). */
ORVANE_LENS_FN LensPoint LensAzimuthalToERect(LensPoint p, float r, float theta) {
  if (r <= 1e-8f) {
    return LensMakePoint(0.0f, 0.0f);
  }
  const float s = ORVANE_LENS_SIN(theta) / r;
  const float dx = p.x * s;
  const float dy = p.y * s;
  const float dz = ORVANE_LENS_COS(theta);
  /* On the vertical axis at a right angle the longitude is undefined: take 0. */
  const float longitude = (ORVANE_LENS_FABS(dx) <= 1e-8f && ORVANE_LENS_FABS(dz) <= 1e-8f) ? 0.0f : ORVANE_LENS_ATAN2(dx, dz);
  return LensMakePoint(longitude, ORVANE_LENS_ATAN2(dy, ORVANE_LENS_SQRT(dx * dx + dz * dz)));
}

ORVANE_LENS_FN float LensRadius(LensPoint p) { return ORVANE_LENS_SQRT(p.x * p.x + p.y * p.y); }

ORVANE_LENS_FN LensPoint ApplyProjection_FishEye_ERect(LensPoint p) {
  const float r = LensRadius(p);
  return LensAzimuthalToERect(p, r, r);
}

ORVANE_LENS_FN LensPoint ApplyProjection_Orthographic_ERect(LensPoint p) {
  const float r = LensRadius(p);
  return LensAzimuthalToERect(p, r, r < 1.0f ? ORVANE_LENS_ASIN(r) : ORVANE_LENS_HALF_PI);
}

ORVANE_LENS_FN LensPoint ApplyProjection_Stereographic_ERect(LensPoint p) {
  const float r = LensRadius(p);
  return LensAzimuthalToERect(p, r, 2.0f * ORVANE_LENS_ATAN(r / 2.0f));
}

ORVANE_LENS_FN LensPoint ApplyProjection_Equisolid_ERect(LensPoint p) {
  const float r = LensRadius(p);
  return LensAzimuthalToERect(p, r, r < 2.0f ? 2.0f * ORVANE_LENS_ASIN(r / 2.0f) : ORVANE_LENS_HALF_PI);
}

ORVANE_LENS_FN LensPoint ApplyProjection_Thoby_ERect(LensPoint p) {
  const float r = LensRadius(p);
  if (ORVANE_LENS_FABS(r) > ORVANE_LENS_THOBY_K1) {
    return LensInvalidPoint();
  }
  return LensAzimuthalToERect(p, r, ORVANE_LENS_ASIN(r / ORVANE_LENS_THOBY_K1) / ORVANE_LENS_THOBY_K2);
}

ORVANE_LENS_FN LensPoint ConvertProjectionToERect(LensPoint p, int projection) {
  switch (projection) {
    case ORVANE_LENS_PROJECTION_RECT:
      return ApplyProjection_Rect_ERect(p);
    case ORVANE_LENS_PROJECTION_FISHEYE:
      return ApplyProjection_FishEye_ERect(p);
    case ORVANE_LENS_PROJECTION_PANORAMIC:
      return ApplyProjection_Panoramic_ERect(p);
    case ORVANE_LENS_PROJECTION_ORTHOGRAPHIC:
      return ApplyProjection_Orthographic_ERect(p);
    case ORVANE_LENS_PROJECTION_STEREOGRAPHIC:
      return ApplyProjection_Stereographic_ERect(p);
    case ORVANE_LENS_PROJECTION_EQUISOLID:
      return ApplyProjection_Equisolid_ERect(p);
    case ORVANE_LENS_PROJECTION_THOBY:
      return ApplyProjection_Thoby_ERect(p);
    default: /* equirectangular and unknown stay as they are */
      return p;
  }
}

/* ---- The equirectangular form (longitude, latitude) to projections ---- */

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_Rect(LensPoint e) {
  return LensMakePoint(ORVANE_LENS_TAN(e.x), ORVANE_LENS_TAN(e.y) / ORVANE_LENS_COS(e.x));
}

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_Panoramic(LensPoint e) { return LensMakePoint(e.x, ORVANE_LENS_TAN(e.y)); }

/* Direction (cos(lat) sin(lon), sin(lat)) scaled to the radius of a projection's angle. */
ORVANE_LENS_FN LensPoint LensERectToAzimuthal(LensPoint e, int projection) {
  const float dx = ORVANE_LENS_COS(e.y) * ORVANE_LENS_SIN(e.x);
  const float dy = ORVANE_LENS_SIN(e.y);
  const float norm = ORVANE_LENS_SQRT(dx * dx + dy * dy);
  if (norm <= 1e-8f) {
    return LensMakePoint(0.0f, 0.0f);
  }
  const float dz = ORVANE_LENS_COS(e.y) * ORVANE_LENS_COS(e.x);
  const float theta = ORVANE_LENS_ACOS(ORVANE_LENS_FMAX(-1.0f, ORVANE_LENS_FMIN(1.0f, dz)));
  float radius = theta;
  if (projection == ORVANE_LENS_PROJECTION_ORTHOGRAPHIC) {
    radius = ORVANE_LENS_SIN(theta);
  } else if (projection == ORVANE_LENS_PROJECTION_THOBY) {
    radius = ORVANE_LENS_THOBY_K1 * ORVANE_LENS_SIN(ORVANE_LENS_THOBY_K2 * theta);
  }
  return LensMakePoint(radius * dx / norm, radius * dy / norm);
}

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_FishEye(LensPoint e) {
  return LensERectToAzimuthal(e, ORVANE_LENS_PROJECTION_FISHEYE);
}

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_Orthographic(LensPoint e) {
  return LensERectToAzimuthal(e, ORVANE_LENS_PROJECTION_ORTHOGRAPHIC);
}

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_Thoby(LensPoint e) {
  return LensERectToAzimuthal(e, ORVANE_LENS_PROJECTION_THOBY);
}

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_Stereographic(LensPoint e) {
  const float k = 2.0f / (1.0f + ORVANE_LENS_COS(e.y) * ORVANE_LENS_COS(e.x));
  return LensMakePoint(k * ORVANE_LENS_COS(e.y) * ORVANE_LENS_SIN(e.x), k * ORVANE_LENS_SIN(e.y));
}

ORVANE_LENS_FN LensPoint ApplyProjection_ERect_Equisolid(LensPoint e) {
  const float k = 1.0f + ORVANE_LENS_COS(e.y) * ORVANE_LENS_COS(e.x);
  if (ORVANE_LENS_FABS(k) <= 1e-8f) {
    return LensInvalidPoint();
  }
  const float m = ORVANE_LENS_SQRT(2.0f / k);
  return LensMakePoint(m * ORVANE_LENS_COS(e.y) * ORVANE_LENS_SIN(e.x), m * ORVANE_LENS_SIN(e.y));
}

ORVANE_LENS_FN LensPoint ConvertERectToProjection(LensPoint e, int projection) {
  switch (projection) {
    case ORVANE_LENS_PROJECTION_RECT:
      return ApplyProjection_ERect_Rect(e);
    case ORVANE_LENS_PROJECTION_FISHEYE:
      return ApplyProjection_ERect_FishEye(e);
    case ORVANE_LENS_PROJECTION_PANORAMIC:
      return ApplyProjection_ERect_Panoramic(e);
    case ORVANE_LENS_PROJECTION_ORTHOGRAPHIC:
      return ApplyProjection_ERect_Orthographic(e);
    case ORVANE_LENS_PROJECTION_STEREOGRAPHIC:
      return ApplyProjection_ERect_Stereographic(e);
    case ORVANE_LENS_PROJECTION_EQUISOLID:
      return ApplyProjection_ERect_Equisolid(e);
    case ORVANE_LENS_PROJECTION_THOBY:
      return ApplyProjection_ERect_Thoby(e);
    default:
      return e;
  }
}

/* Output coordinates are in the target projection; the source image is in the lens's own. Every
 * change goes through the equirectangular form. */
ORVANE_LENS_FN LensPoint ApplyProjectionTransform(const LensCalibGpuParams* params, LensPoint p) {
  if (!params->apply_projection || params->target_projection == 0 || params->source_projection == 0 ||
      params->target_projection == params->source_projection) {
    return p;
  }
  const LensPoint erect = ConvertProjectionToERect(p, params->target_projection);
  if (LensIsInvalid(erect)) {
    return erect;
  }
  return ConvertERectToProjection(erect, params->source_projection);
}

/* Terms are already in focal-length units (see the resolver's rescaling). */
ORVANE_LENS_FN LensPoint ApplyDistortion(const LensCalibGpuParams* params, LensPoint p) {
  if (!params->apply_distortion) {
    return p;
  }
  const float r2 = p.x * p.x + p.y * p.y;
  const float k1 = params->distortion_terms[0];
  const float k2 = params->distortion_terms[1];
  const float k3 = params->distortion_terms[2];
  switch (params->distortion_model) {
    case ORVANE_LENS_DISTORTION_POLY3:
      return LensScalePoint(p, 1.0f + k1 * r2);
    case ORVANE_LENS_DISTORTION_POLY5:
      return LensScalePoint(p, 1.0f + k1 * r2 + k2 * r2 * r2);
    case ORVANE_LENS_DISTORTION_PTLENS: {
      const float r = ORVANE_LENS_SQRT(r2);
      return LensScalePoint(p, k1 * r2 * r + k2 * r2 + k3 * r + 1.0f);
    }
    default:
      return p;
  }
}

/* Red and blue radial factors at the distorted point; green stays where it is. */
ORVANE_LENS_FN LensPoint LensTcaFactors(const LensCalibGpuParams* params, LensPoint p) {
  const float r = LensRadius(p);
  switch (params->tca_model) {
    case ORVANE_LENS_TCA_LINEAR:
      return LensMakePoint(params->tca_terms[0], params->tca_terms[1]);
    case ORVANE_LENS_TCA_POLY3:
      return LensMakePoint(params->tca_terms[0] + params->tca_terms[2] * r + params->tca_terms[4] * r * r,
                           params->tca_terms[1] + params->tca_terms[3] * r + params->tca_terms[5] * r * r);
    default:
      return LensMakePoint(1.0f, 1.0f);
  }
}

ORVANE_LENS_FN LensWarpSource ApplyTca(const LensCalibGpuParams* params, LensPoint p) {
  LensWarpSource source;
  source.green = NormalizedToPixel(params, p);
  source.red = source.green;
  source.blue = source.green;
  source.per_channel = params->apply_tca != 0;
  if (source.per_channel) {
    const LensPoint factors = LensTcaFactors(params, p);
    source.red = NormalizedToPixel(params, LensScalePoint(p, factors.x));
    source.blue = NormalizedToPixel(params, LensScalePoint(p, factors.y));
  }
  return source;
}

/* The inverse mapping of the warp: where output pixel (x, y) reads from. */
ORVANE_LENS_FN LensWarpSource LensWarpSourcePositions(const LensCalibGpuParams* params, int x, int y) {
  LensPoint p = PixelToNormalized(params, (float)x, (float)y);
  p = ApplyScaleAndPerspective(params, p);
  p = ApplyProjectionTransform(params, p);
  p = ApplyDistortion(params, p);
  return ApplyTca(params, p);
}

/* 1 / (1 + k1 r^2 + k2 r^4 + k3 r^6), and 1 where that polynomial vanishes. */
ORVANE_LENS_FN float LensVignettingGain(const LensCalibGpuParams* params, int x, int y) {
  const LensPoint p = PixelToNormalized(params, (float)x, (float)y);
  const float r2 = p.x * p.x + p.y * p.y;
  const float g = 1.0f + params->vignetting_terms[0] * r2 + params->vignetting_terms[1] * r2 * r2 +
                  params->vignetting_terms[2] * r2 * r2 * r2;
  return ORVANE_LENS_FABS(g) > 1e-8f ? 1.0f / g : 1.0f;
}

/* The crop bounds refer to the landscape-oriented frame: a portrait reference swaps the pairs. */
ORVANE_LENS_FN CropRectPx ResolveCropRectPx(const LensCalibGpuParams* params) {
  CropRectPx rect;
  rect.left = rect.right = rect.top = rect.bottom = 0.0f;
  if (params->crop_reference_width < 1 || params->crop_reference_height < 1) {
    return rect;
  }
  const float w = (float)params->crop_reference_width;
  const float h = (float)params->crop_reference_height;
  const int landscape = params->crop_reference_width >= params->crop_reference_height;
  const float l = (landscape ? params->crop_bounds[0] : params->crop_bounds[2]) * w;
  const float r = (landscape ? params->crop_bounds[1] : params->crop_bounds[3]) * w;
  const float t = (landscape ? params->crop_bounds[2] : params->crop_bounds[0]) * h;
  const float b = (landscape ? params->crop_bounds[3] : params->crop_bounds[1]) * h;
  rect.left = ORVANE_LENS_FMIN(l, r);
  rect.right = ORVANE_LENS_FMAX(l, r);
  rect.top = ORVANE_LENS_FMIN(t, b);
  rect.bottom = ORVANE_LENS_FMAX(t, b);
  return rect;
}

ORVANE_LENS_FN CropRectPx ResolveCropRectPxDevice(const LensCalibGpuParams* params) { return ResolveCropRectPx(params); }

/* True when the output pixel's centre lies outside the crop circle. */
ORVANE_LENS_FN int LensOutsideCropCircle(const LensCalibGpuParams* params, int x, int y) {
  const CropRectPx rect = ResolveCropRectPxDevice(params);
  const float cx = (rect.left + rect.right) * 0.5f;
  const float cy = (rect.top + rect.bottom) * 0.5f;
  const float radius = ORVANE_LENS_FMIN(ORVANE_LENS_FABS(rect.right - rect.left) * 0.5f,
                                        ORVANE_LENS_FABS(rect.bottom - rect.top) * 0.5f);
  const float dx = (float)x + 0.5f - cx;
  const float dy = (float)y + 0.5f - cy;
  return radius > 1e-8f && dx * dx + dy * dy > radius * radius;
}

ORVANE_LENS_FN LensPixel ApplyCircleCropAlpha(const LensCalibGpuParams* params, int x, int y, LensPixel pixel) {
  if (params->circle_crop && LensOutsideCropCircle(params, x, y)) {
    pixel.w = 0.0f;
  }
  return pixel;
}

/* ---- Sampling: rows of RGBA float pixels, `step` bytes apart ---- */

ORVANE_LENS_FN ORVANE_LENS_GLOBAL LensPixel* LensPixelAt(ORVANE_LENS_GLOBAL char* base, size_t step, int x, int y) {
  return (ORVANE_LENS_GLOBAL LensPixel*)(base + (size_t)y * step) + x;
}

ORVANE_LENS_FN LensPixel ReadWithBorder(ORVANE_LENS_GLOBAL const char* base, size_t step, int width, int height, int x,
                                        int y) {
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return LensMakePixel(0.0f, 0.0f, 0.0f, 0.0f);
  }
  return ((ORVANE_LENS_GLOBAL const LensPixel*)(base + (size_t)y * step))[x];
}

/* Where a bilinear sample at `position` reads and how much each tap weighs. Positions far away
 * (or not finite) are answered before they reach an integer conversion: they have no taps. */
typedef struct LensBilinearTaps {
  int x0;
  int y0;
  float wa; /* (x0, y0) */
  float wb; /* (x0 + 1, y0) */
  float wc; /* (x0, y0 + 1) */
  float wd; /* (x0 + 1, y0 + 1) */
  int inside;
} LensBilinearTaps;

ORVANE_LENS_FN LensBilinearTaps LensBilinearTapsAt(int width, int height, LensPoint position) {
  LensBilinearTaps taps;
  taps.inside = position.x > -2.0f && position.y > -2.0f && position.x < (float)width + 1.0f &&
                position.y < (float)height + 1.0f;
  taps.x0 = taps.y0 = 0;
  taps.wa = taps.wb = taps.wc = taps.wd = 0.0f;
  if (!taps.inside) {
    return taps;
  }
  const float fx0 = ORVANE_LENS_FLOOR(position.x);
  const float fy0 = ORVANE_LENS_FLOOR(position.y);
  const float fx = position.x - fx0;
  const float fy = position.y - fy0;
  taps.x0 = (int)fx0;
  taps.y0 = (int)fy0;
  taps.wa = (1.0f - fx) * (1.0f - fy);
  taps.wb = fx * (1.0f - fy);
  taps.wc = (1.0f - fx) * fy;
  taps.wd = fx * fy;
  return taps;
}

/* Taps outside the image read as zero and the sum is not renormalised. */
ORVANE_LENS_FN LensPixel BilinearSample(ORVANE_LENS_GLOBAL const char* base, size_t step, int width, int height,
                                        LensPoint position) {
  const LensBilinearTaps t = LensBilinearTapsAt(width, height, position);
  if (!t.inside) {
    return LensMakePixel(0.0f, 0.0f, 0.0f, 0.0f);
  }
  const LensPixel a = ReadWithBorder(base, step, width, height, t.x0, t.y0);
  const LensPixel b = ReadWithBorder(base, step, width, height, t.x0 + 1, t.y0);
  const LensPixel c = ReadWithBorder(base, step, width, height, t.x0, t.y0 + 1);
  const LensPixel d = ReadWithBorder(base, step, width, height, t.x0 + 1, t.y0 + 1);
  return LensMakePixel(a.x * t.wa + b.x * t.wb + c.x * t.wc + d.x * t.wd, a.y * t.wa + b.y * t.wb + c.y * t.wc + d.y * t.wd,
                       a.z * t.wa + b.z * t.wb + c.z * t.wc + d.z * t.wd, a.w * t.wa + b.w * t.wb + c.w * t.wc + d.w * t.wd);
}

/* One channel of a pixel that reads as zero outside the image. */
ORVANE_LENS_FN float LensChannelWithBorder(ORVANE_LENS_GLOBAL const char* base, size_t step, int width, int height, int x,
                                           int y, int channel) {
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return 0.0f;
  }
  return ((ORVANE_LENS_GLOBAL const float*)(base + (size_t)y * step))[x * 4 + channel];
}

/* The same value as that channel of BilinearSample, reading only that channel. */
ORVANE_LENS_FN float BilinearSampleChannel(ORVANE_LENS_GLOBAL const char* base, size_t step, int width, int height,
                                           LensPoint position, int channel) {
  const LensBilinearTaps t = LensBilinearTapsAt(width, height, position);
  if (!t.inside) {
    return 0.0f;
  }
  return LensChannelWithBorder(base, step, width, height, t.x0, t.y0, channel) * t.wa +
         LensChannelWithBorder(base, step, width, height, t.x0 + 1, t.y0, channel) * t.wb +
         LensChannelWithBorder(base, step, width, height, t.x0, t.y0 + 1, channel) * t.wc +
         LensChannelWithBorder(base, step, width, height, t.x0 + 1, t.y0 + 1, channel) * t.wd;
}

/* ---- Per-pixel bodies of the two kernels ---- */

/* Scales red, green and blue of pixel (x, y) in place; alpha stays. */
ORVANE_LENS_FN void LensVignettingPixel(ORVANE_LENS_GLOBAL char* image, size_t step, int x, int y,
                                        const LensCalibGpuParams* params) {
  const float gain = LensVignettingGain(params, x, y);
  ORVANE_LENS_GLOBAL LensPixel* pixel = LensPixelAt(image, step, x, y);
  const LensPixel value = *pixel;
  *pixel = LensMakePixel(value.x * gain, value.y * gain, value.z * gain, value.w);
}

/* The warped value of output pixel (x, y), sampled from a source of width x height pixels. */
ORVANE_LENS_FN LensPixel LensWarpPixel(ORVANE_LENS_GLOBAL const char* src, size_t src_step, int src_width, int src_height,
                                       int x, int y, const LensCalibGpuParams* params) {
  const LensWarpSource source = LensWarpSourcePositions(params, x, y);
  LensPixel out;
  if (source.per_channel) {
    const LensPixel green = BilinearSample(src, src_step, src_width, src_height, source.green);
    out = LensMakePixel(BilinearSampleChannel(src, src_step, src_width, src_height, source.red, 0), green.y,
                        BilinearSampleChannel(src, src_step, src_width, src_height, source.blue, 2), green.w);
  } else {
    out = BilinearSample(src, src_step, src_width, src_height, source.green);
  }
  return ApplyCircleCropAlpha(params, x, y, out);
}

#if defined(__cplusplus)
}  // namespace orvane
#endif

#if defined(__OPENCL_VERSION__)
/* Row pitches are in pixels; both kernels run over the image's width and height. */
__kernel void edit_geometry_lens_vignetting_rgba32f(__global float4* image, int pitch, LensCalibGpuParams params) {
  LensVignettingPixel((__global char*)image, (size_t)pitch * 16u, (int)get_global_id(0), (int)get_global_id(1),
                      &params);
}

/* The output has the source's size, so the source's real extent is the global size (never wider
 * than its row pitch). Reads are bounded by that, not by the record's image size: a record that
 * names a larger image must not make the warp read past the source buffer. */
__kernel void edit_geometry_lens_warp_rgba32f(__global const float4* src, int src_pitch, __global float4* dst,
                                              int dst_pitch, LensCalibGpuParams params) {
  const int x = (int)get_global_id(0);
  const int y = (int)get_global_id(1);
  const int src_width = min((int)get_global_size(0), src_pitch);
  const int src_height = (int)get_global_size(1);
  *LensPixelAt((__global char*)dst, (size_t)dst_pitch * 16u, x, y) =
      LensWarpPixel((__global const char*)src, (size_t)src_pitch * 16u, src_width, src_height, x, y, &params);
}
#endif

#endif
