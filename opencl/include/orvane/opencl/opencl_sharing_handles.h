#pragma once

// Direct3D 11 and WGL handles named by the sharing options. Where the Windows headers are
// absent they are opaque declarations with the same names, so the options keep their shape;
// no device can share with them there.
#if defined(_WIN32)
#include <windows.h>
struct ID3D11Device;
#else
struct ID3D11Device;
struct HGLRC__;
struct HDC__;
using HGLRC = HGLRC__*;
using HDC = HDC__*;
#endif
