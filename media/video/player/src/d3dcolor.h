#pragma once
// Arithmetic of the Direct3D-style renderer's picture adjustments: the 4x4
// colour matrix built from saturation and hue, the contrast and brightness
// terms of the colour programs, the picture quad laid out for crop and
// rotation, the halving steps of a smooth downscale and the filter choice.
// Pure functions: the renderer feeds their results to OpenGL.
#include <vector>

#include "vpdefs.h"

// A 4x4 matrix in row-vector form: v' = v x M, products read left to right.
struct TVpMat4 {
    float m[4][4];
};

TVpMat4 VpMatIdentity();
TVpMat4 VpMatMultiply(const TVpMat4& a, const TVpMat4& b);
TVpMat4 VpMatRotationX(float fRadians);
TVpMat4 VpMatRotationY(float fRadians);
TVpMat4 VpMatRotationZ(float fRadians);
// Identity with a and b in the x and y rows' z places: z' = z + a x + b y.
// (Shearing x and y by z instead would not keep the luminance plane level:
// a hue turn would then colour grey pixels.)
TVpMat4 VpMatShear(float a, float b);
// (x, y, z, 1) x M, divided by its w.
void VpVec3TransformCoord(const TVpMat4& m, const float in[3], float out[3]);

// Luminance weights of the colour matrix.
constexpr float kVpLumR = 0.3086f, kVpLumG = 0.6094f, kVpLumB = 0.0820f;

// The hue pre- and post-matrices around the luminance axis.
void VpHueMatrices(TVpMat4* pPre, TVpMat4* pPost);
// Saturation S x Pre x RotZ(theta) x Post, theta = (64 - hue) x 180 / 64 degrees.
TVpMat4 VpColorMatrix(int nSaturation, int nHue, const TVpMat4& pre, const TVpMat4& post);

// Contrast factor k of the colour programs.
float VpContrastFactor(int nContrast);

// One corner of the picture quad: window position in pixels (pixel centres
// at whole numbers, so the quad's top-left lies at -0.5) and texture place.
struct TVpQuadCorner {
    float x, y;
    float u, v;
};
// Corners top-left, top-right, bottom-right, bottom-left of the quad that lays
// the crop (l, t, r, b fractions) of the picture over a W x H client area at
// rotation 0, 90, 180 or 270 (counter-clockwise). 0, or 1 for another angle
// or an empty crop.
int VpQuadGeometry(int W, int H, float l, float t, float r, float b, int nRotate, TVpQuadCorner aOut[4]);

struct TVpSize {
    int w, h;
    bool operator==(const TVpSize&) const = default;
};
// The intermediate sizes a smooth downscale of sw x sh onto dw x dh passes,
// halving at each step (at most five).
std::vector<TVpSize> VpZoomChain(int sw, int sh, int dw, int dh);
// True when a picture is best drawn with point filtering: a 1088-high decoder
// surface shown at least half its height, unless linear filtering is forced.
bool VpPointFilter(int nSurfaceHeight, int nSrcHeight, int nDstHeight, int bFourceLiner);
