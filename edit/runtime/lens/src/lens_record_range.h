#pragma once

// The ranges a lens record's inputs must lie in before a correction counts as calibrated. A
// database can hold any number: a centre of "nan", a real focal length of 1e-44 or crop bounds
// of 1e30 are finite or positive enough to pass a plain check, yet turn every pixel of the
// correction into NaN or zero, or the crop into one pixel.
#include "orvane/lens/lens_calib_gpu_params.h"

namespace orvane::lens_detail {

// The optical centre, in half short sides from the frame's centre, lies inside the frame.
bool LensCentreInRange(float center_x, float center_y);

// A lens's real focal length is within a factor of 4 of the focal length it is used at.
bool RealFocalInRange(float real_focal, float focal);

// The frame's half-diagonal, in effective focal lengths, D35 / 2 / crop / f_eff, is finite and
// within what a lens can image (far beyond any fisheye), so normalised coordinates and the
// polynomials of them stay finite.
bool NormalisationInRange(float crop, float effective_focal);

// Crop bounds are fractions of the frame (left, right, top, bottom), in order: a rectangle lies
// within the frame; a circle, whose square may reach past a fisheye's frame, within one frame of
// it.
bool CropBoundsInRange(int crop_mode, const float (&bounds)[4]);

// A record bound to an image size has a finite, positive normalisation and a finite centre.
bool BoundRecordInRange(const LensCalibGpuParams& params);

}  // namespace orvane::lens_detail
