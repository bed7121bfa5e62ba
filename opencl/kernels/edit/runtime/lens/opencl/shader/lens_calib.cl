/* Lens correction of RGBA float images (16 bytes a pixel; row pitches are given in pixels).
 * Both kernels take the 268-byte lens record by value and run one work item per pixel over a
 * global size of (width, height). Geometry works in normalised coordinates whose unit is the
 * effective focal length: pixel (x, y) is (x * norm_scale - center_x, y * norm_scale - center_y). */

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

#define LENS_PROJECTION_RECT 1
#define LENS_PROJECTION_FISHEYE 2
#define LENS_PROJECTION_PANORAMIC 3
#define LENS_PROJECTION_ERECT 4
#define LENS_PROJECTION_ORTHOGRAPHIC 5
#define LENS_PROJECTION_STEREOGRAPHIC 6
#define LENS_PROJECTION_EQUISOLID 7
#define LENS_PROJECTION_THOBY 8

/* A point without an answer: far outside every image, so all its taps read zero. */
#define LENS_INVALID 1.6e16f
#define LENS_HALF_PI 1.57079632679f
#define LENS_THOBY_K1 1.47f
#define LENS_THOBY_K2 0.713f

float2 lens_invalid_point(void) { return (float2)(LENS_INVALID, LENS_INVALID); }

int lens_is_invalid(float2 p) { return p.x == LENS_INVALID || p.y == LENS_INVALID; }

/* Angle from the optical axis of a point (radius r) of an azimuthal projection. */
float lens_azimuthal_theta(float r, int projection) {
  switch (projection) {
    case LENS_PROJECTION_ORTHOGRAPHIC:
      return r < 1.0f ? asin(r) : LENS_HALF_PI;
    case LENS_PROJECTION_STEREOGRAPHIC:
      return 2.0f * atan(r / 2.0f);
    case LENS_PROJECTION_EQUISOLID:
      return r < 2.0f ? 2.0f * asin(r / 2.0f) : LENS_HALF_PI;
    case LENS_PROJECTION_THOBY:
      return asin(r / LENS_THOBY_K1) / LENS_THOBY_K2;
    default: /* fisheye */
      return r;
  }
}

/* Coordinates of `projection` to the equirectangular form (longitude, latitude). */
float2 lens_to_erect(float2 p, int projection) {
  switch (projection) {
    case LENS_PROJECTION_RECT:
      return (float2)(atan2(p.x, 1.0f), atan2(p.y, sqrt(1.0f + p.x * p.x)));
    case LENS_PROJECTION_PANORAMIC:
      return (float2)(p.x, atan(p.y));
    case LENS_PROJECTION_FISHEYE:
    case LENS_PROJECTION_ORTHOGRAPHIC:
    case LENS_PROJECTION_STEREOGRAPHIC:
    case LENS_PROJECTION_EQUISOLID:
    case LENS_PROJECTION_THOBY: {
      const float r = sqrt(p.x * p.x + p.y * p.y);
      if (projection == LENS_PROJECTION_THOBY && fabs(r) > LENS_THOBY_K1) {
        return lens_invalid_point();
      }
      if (r <= 1e-8f) {
        return (float2)(0.0f, 0.0f);
      }
      const float theta = lens_azimuthal_theta(r, projection);
      const float s = sin(theta) / r;
      const float dx = p.x * s;
      const float dy = p.y * s;
      const float dz = cos(theta);
      /* On the vertical axis at a right angle the longitude is undefined: take 0. */
      const float longitude = (fabs(dx) <= 1e-8f && fabs(dz) <= 1e-8f) ? 0.0f : atan2(dx, dz);
      return (float2)(longitude, atan2(dy, sqrt(dx * dx + dz * dz)));
    }
    default:
      return p;
  }
}

/* The equirectangular form (longitude, latitude) to coordinates of `projection`. */
float2 lens_from_erect(float2 e, int projection) {
  const float lambda = e.x;
  const float phi = e.y;
  switch (projection) {
    case LENS_PROJECTION_RECT:
      return (float2)(tan(lambda), tan(phi) / cos(lambda));
    case LENS_PROJECTION_PANORAMIC:
      return (float2)(lambda, tan(phi));
    case LENS_PROJECTION_FISHEYE:
    case LENS_PROJECTION_ORTHOGRAPHIC:
    case LENS_PROJECTION_STEREOGRAPHIC:
    case LENS_PROJECTION_EQUISOLID:
    case LENS_PROJECTION_THOBY: {
      const float dx = cos(phi) * sin(lambda);
      const float dy = sin(phi);
      const float dz = cos(phi) * cos(lambda);
      if (projection == LENS_PROJECTION_STEREOGRAPHIC) {
        const float k = 2.0f / (1.0f + dz);
        return (float2)(k * dx, k * dy);
      }
      if (projection == LENS_PROJECTION_EQUISOLID) {
        const float k = 1.0f + dz;
        if (fabs(k) <= 1e-8f) {
          return lens_invalid_point();
        }
        return sqrt(2.0f / k) * (float2)(dx, dy);
      }
      const float norm = sqrt(dx * dx + dy * dy);
      if (norm <= 1e-8f) {
        return (float2)(0.0f, 0.0f);
      }
      const float theta = acos(clamp(dz, -1.0f, 1.0f));
      float radius = theta;
      if (projection == LENS_PROJECTION_ORTHOGRAPHIC) {
        radius = sin(theta);
      } else if (projection == LENS_PROJECTION_THOBY) {
        radius = LENS_THOBY_K1 * sin(LENS_THOBY_K2 * theta);
      }
      return radius * (float2)(dx, dy) / norm;
    }
    default:
      return e;
  }
}

float2 lens_apply_distortion(float2 p, const LensCalibGpuParams* params) {
  const float r2 = p.x * p.x + p.y * p.y;
  const float k1 = params->distortion_terms[0];
  const float k2 = params->distortion_terms[1];
  const float k3 = params->distortion_terms[2];
  switch (params->distortion_model) {
    case 1:
      return p * (1.0f + k1 * r2);
    case 2:
      return p * (1.0f + k1 * r2 + k2 * r2 * r2);
    case 3: {
      const float r = sqrt(r2);
      return p * (k1 * r2 * r + k2 * r2 + k3 * r + 1.0f);
    }
    default:
      return p;
  }
}

float2 lens_to_pixel(float2 p, const LensCalibGpuParams* params) {
  return (float2)((p.x + params->center_x) * params->inv_norm_scale,
                  (p.y + params->center_y) * params->inv_norm_scale);
}

float4 lens_read_with_border(__global const float4* src, int pitch, int width, int height, int x, int y) {
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return (float4)(0.0f);
  }
  return src[y * pitch + x];
}

/* Bilinear sample; taps outside the image read as zero and the sum is not renormalised. */
float4 lens_bilinear_sample(__global const float4* src, int pitch, int width, int height, float2 position) {
  /* Rejects far-away and non-finite positions before they reach an integer conversion. */
  if (!(position.x > -2.0f && position.y > -2.0f && position.x < (float)width + 1.0f &&
        position.y < (float)height + 1.0f)) {
    return (float4)(0.0f);
  }
  const float fx0 = floor(position.x);
  const float fy0 = floor(position.y);
  const float fx = position.x - fx0;
  const float fy = position.y - fy0;
  const int x0 = (int)fx0;
  const int y0 = (int)fy0;
  return lens_read_with_border(src, pitch, width, height, x0, y0) * ((1.0f - fx) * (1.0f - fy)) +
         lens_read_with_border(src, pitch, width, height, x0 + 1, y0) * (fx * (1.0f - fy)) +
         lens_read_with_border(src, pitch, width, height, x0, y0 + 1) * ((1.0f - fx) * fy) +
         lens_read_with_border(src, pitch, width, height, x0 + 1, y0 + 1) * (fx * fy);
}

/* The crop rectangle in pixels (left, right, top, bottom) of the landscape-oriented bounds. */
float4 lens_crop_rect_px(const LensCalibGpuParams* params) {
  const float w = (float)params->crop_reference_width;
  const float h = (float)params->crop_reference_height;
  if (params->crop_reference_width < 1 || params->crop_reference_height < 1) {
    return (float4)(0.0f);
  }
  const int landscape = params->crop_reference_width >= params->crop_reference_height;
  const float l = (landscape ? params->crop_bounds[0] : params->crop_bounds[2]) * w;
  const float r = (landscape ? params->crop_bounds[1] : params->crop_bounds[3]) * w;
  const float t = (landscape ? params->crop_bounds[2] : params->crop_bounds[0]) * h;
  const float b = (landscape ? params->crop_bounds[3] : params->crop_bounds[1]) * h;
  return (float4)(fmin(l, r), fmax(l, r), fmin(t, b), fmax(t, b));
}

__kernel void edit_geometry_lens_vignetting_rgba32f(__global float4* image, int pitch,
                                                    LensCalibGpuParams params) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const float u = x * params.norm_scale - params.center_x;
  const float v = y * params.norm_scale - params.center_y;
  const float r2 = u * u + v * v;
  const float g = 1.0f + params.vignetting_terms[0] * r2 + params.vignetting_terms[1] * r2 * r2 +
                  params.vignetting_terms[2] * r2 * r2 * r2;
  const float gain = fabs(g) > 1e-8f ? 1.0f / g : 1.0f;
  const float4 pixel = image[y * pitch + x];
  image[y * pitch + x] = (float4)(pixel.xyz * gain, pixel.w);
}

__kernel void edit_geometry_lens_warp_rgba32f(__global const float4* src, int src_pitch,
                                              __global float4* dst, int dst_pitch,
                                              LensCalibGpuParams params) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  float2 p = (float2)(x * params.norm_scale - params.center_x, y * params.norm_scale - params.center_y);
  if (fabs(params.scale) > 1e-8f) {
    p /= params.scale;
  }
  if (params.apply_projection && params.target_projection != 0 && params.source_projection != 0 &&
      params.target_projection != params.source_projection) {
    const float2 erect = lens_to_erect(p, params.target_projection);
    p = lens_is_invalid(erect) ? erect : lens_from_erect(erect, params.source_projection);
  }
  if (params.apply_distortion) {
    p = lens_apply_distortion(p, &params);
  }

  const int width = params.image_width;
  const int height = params.image_height;
  float4 out;
  if (params.apply_tca) {
    const float r = sqrt(p.x * p.x + p.y * p.y);
    const float* t = params.tca_terms;
    float fr = 1.0f;
    float fb = 1.0f;
    if (params.tca_model == 1) {
      fr = t[0];
      fb = t[1];
    } else if (params.tca_model == 2) {
      fr = t[0] + t[2] * r + t[4] * r * r;
      fb = t[1] + t[3] * r + t[5] * r * r;
    }
    const float2 green = lens_to_pixel(p, &params);
    const float4 g = lens_bilinear_sample(src, src_pitch, width, height, green);
    out = (float4)(lens_bilinear_sample(src, src_pitch, width, height, lens_to_pixel(p * fr, &params)).x, g.y,
                   lens_bilinear_sample(src, src_pitch, width, height, lens_to_pixel(p * fb, &params)).z, g.w);
  } else {
    out = lens_bilinear_sample(src, src_pitch, width, height, lens_to_pixel(p, &params));
  }

  if (params.circle_crop) {
    const float4 rect = lens_crop_rect_px(&params);
    const float cx = (rect.x + rect.y) * 0.5f;
    const float cy = (rect.z + rect.w) * 0.5f;
    const float radius = fmin(fabs(rect.y - rect.x) * 0.5f, fabs(rect.w - rect.z) * 0.5f);
    const float dx = (float)x + 0.5f - cx;
    const float dy = (float)y + 0.5f - cy;
    if (radius > 1e-8f && dx * dx + dy * dy > radius * radius) {
      out.w = 0.0f;
    }
  }
  dst[y * dst_pitch + x] = out;
}
