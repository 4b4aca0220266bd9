/*
 * Supplies the picture arithmetic of the OpenGL-drawn renderer: 4x4 matrices in row-vector form, a
 * colour matrix built from saturation and hue around the luminance axis, and a contrast factor. It
 * also lays out a cropped, rotated picture quad over a client area, lists the halving steps of a
 * smooth downscale and picks point or linear filtering. VpHueMatrices runs once per renderer, and
 * its two results are passed to VpColorMatrix whenever saturation or hue change. Nothing here
 * keeps state.
 */
#include "d3dcolor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
// The product is taken in double and narrowed to float only at the end.
float Radians(double deg) { return static_cast<float>(deg * std::numbers::pi / 180.0); }
}  // namespace

TVpMat4 VpMatIdentity() {
    TVpMat4 r{};
    for (int i = 0; i < 4; ++i) r.m[i][i] = 1;
    return r;
}

// In row-vector form the left operand acts first. Each entry is the dot product of row i of a with
// column j of b.
TVpMat4 VpMatMultiply(const TVpMat4& a, const TVpMat4& b) {
    TVpMat4 r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a.m[i][k] * b.m[k][j];
            r.m[i][j] = s;
        }
    return r;
}

TVpMat4 VpMatRotationX(float a) {
    TVpMat4 r = VpMatIdentity();
    r.m[1][1] = std::cos(a);
    r.m[1][2] = std::sin(a);
    r.m[2][1] = -std::sin(a);
    r.m[2][2] = std::cos(a);
    return r;
}

TVpMat4 VpMatRotationY(float a) {
    TVpMat4 r = VpMatIdentity();
    r.m[0][0] = std::cos(a);
    r.m[0][2] = -std::sin(a);
    r.m[2][0] = std::sin(a);
    r.m[2][2] = std::cos(a);
    return r;
}

TVpMat4 VpMatRotationZ(float a) {
    TVpMat4 r = VpMatIdentity();
    r.m[0][0] = std::cos(a);
    r.m[0][1] = std::sin(a);
    r.m[1][0] = -std::sin(a);
    r.m[1][1] = std::cos(a);
    return r;
}

TVpMat4 VpMatShear(float a, float b) {
    TVpMat4 r = VpMatIdentity();
    r.m[0][2] = a;
    r.m[1][2] = b;
    return r;
}

void VpVec3TransformCoord(const TVpMat4& m, const float in[3], float out[3]) {
    float v[4];
    for (int j = 0; j < 4; ++j) v[j] = in[0] * m.m[0][j] + in[1] * m.m[1][j] + in[2] * m.m[2][j] + m.m[3][j];
    // A zero w would divide by zero, so it is taken as 1 and the coordinates come out untouched.
    const float w = v[3] != 0 ? v[3] : 1.0f;
    for (int j = 0; j < 3; ++j) out[j] = v[j] / w;
}

void VpHueMatrices(TVpMat4* pPre, TVpMat4* pPost) {
    // Brings the grey axis (1,1,1) close to z. The 45-degree turn about x zeroes its y part
    // (giving 1, 0, 1.414), and the -35-degree turn about y leaves only about 0.008 in x.
    TVpMat4 pre = VpMatMultiply(VpMatRotationX(Radians(45)), VpMatRotationY(Radians(-35)));
    const float lum[3] = {kVpLumR, kVpLumG, kVpLumB};
    float l[3];
    VpVec3TransformCoord(pre, lum, l);
    // a and b are the turned luminance weights' x and y over their z. They feed the shear that is
    // folded into pre and undone in post.
    const float a = l[0] / l[2], b = l[1] / l[2];
    *pPre = VpMatMultiply(pre, VpMatShear(a, b));
    *pPost = VpMatMultiply(VpMatMultiply(VpMatShear(-a, -b), VpMatRotationY(Radians(35))), VpMatRotationX(Radians(-45)));
}

TVpMat4 VpColorMatrix(int nSaturation, int nHue, const TVpMat4& pre, const TVpMat4& post) {
    // Saturation 64 gives s = 1 and an identity block. At 0 every output channel becomes the
    // weighted luminance, and because the weights sum to 1, grey stays grey. At 128, s = 2 pushes
    // colours away from grey.
    const float s = static_cast<float>(nSaturation) / 64.0f;
    const float w[3] = {kVpLumR, kVpLumG, kVpLumB};
    TVpMat4 sat = VpMatIdentity();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) sat.m[i][j] = w[i] * (1 - s) + (i == j ? s : 0.0f);
    // Hue 64 turns by 0 degrees, 32 by 90, 0 by 180 and 128 by -180.
    const TVpMat4 rot = VpMatRotationZ(Radians((64.0 - nHue) * 180.0 / 64.0));
    return VpMatMultiply(VpMatMultiply(VpMatMultiply(sat, pre), rot), post);
}

float VpContrastFactor(int c) {
    // The factor is linear up to 64 (0 gives 0, 32 gives 0.5, 64 gives 1), then grows slower
    // above: 128 gives 1 + 64 x 0.00625 = 1.4.
    return c <= 64 ? static_cast<float>(c) / 64.0f : 1.0f + static_cast<float>(c - 64) * 0.00625f;
}

namespace {
// A value in hundredths of a pixel, truncated, back in pixels.
float Hundredths(double v) { return static_cast<float>(static_cast<long long>(v * 100.0)) * 0.01f; }
}  // namespace

int VpQuadGeometry(int W, int H, float l, float t, float r, float b, int nRotate, TVpQuadCorner aOut[4]) {
    if (r <= l || b <= t) return 1;
    const double dl = l, dt = t, dr = r, db = b;
    double qw = 0, qh = 0, x0 = 0, y0 = 0;
    // Texture places of the window's corners top-left, top-right, bottom-right, bottom-left.
    float tex[4][2];
    auto setTex = [&](std::initializer_list<float> v) { std::copy(v.begin(), v.end(), &tex[0][0]); };
    switch (nRotate) {
        case 0:
            // The whole picture is scaled so that the crop fills the client area. For example, W
            // 800 with l 0.25 and r 0.75 gives qw 1600 and x0 -400.5, so the crop spans -0.5 to
            // 799.5.
            qw = W / (dr - dl), qh = H / (db - dt);
            x0 = -dl * qw - 0.5, y0 = -dt * qh - 0.5;
            setTex({0, 0, 1, 0, 1, 1, 0, 1});
            break;
        case 90:
            // At 90 and 270 the picture stands turned, so the window's width is filled by the
            // crop's vertical extent and its height by the horizontal one.
            qw = W / (db - dt), qh = H / (dr - dl);
            x0 = -dt * qw - 0.5, y0 = -(1 - dr) * qh - 0.5;
            setTex({1, 0, 1, 1, 0, 1, 0, 0});
            break;
        case 180:
            qw = W / (dr - dl), qh = H / (db - dt);
            x0 = -(1 - dr) * qw - 0.5, y0 = -(1 - db) * qh - 0.5;
            setTex({1, 1, 0, 1, 0, 0, 1, 0});
            break;
        case 270:
            qw = W / (db - dt), qh = H / (dr - dl);
            x0 = -(1 - db) * qw - 0.5, y0 = -dl * qh - 0.5;
            setTex({0, 1, 0, 0, 1, 0, 1, 1});
            break;
        default: return 1;
    }
    // Truncation is toward zero: -400.567 becomes -400.56.
    const float fw = Hundredths(qw), fh = Hundredths(qh), fx = Hundredths(x0), fy = Hundredths(y0);
    const float pos[4][2] = {{fx, fy}, {fx + fw, fy}, {fx + fw, fy + fh}, {fx, fy + fh}};
    for (int i = 0; i < 4; ++i) aOut[i] = TVpQuadCorner{pos[i][0], pos[i][1], tex[i][0], tex[i][1]};
    return 0;
}

std::vector<TVpSize> VpZoomChain(int sw, int sh, int dw, int dh) {
    std::vector<TVpSize> steps;
    // For example, 1920x1080 onto 400x300 gives steps 960x540 and 480x300, after which 400x300 is
    // reached and the loop stops. When the destination is at least half the source in both
    // directions, no steps are returned.
    int m = std::max(dw, sw / 2), o = std::max(dh, sh / 2);
    for (int i = 0; i < 5; ++i) {
        if (dw >= m && dh >= o) break;
        steps.push_back(TVpSize{m, o});
        m = std::max(dw, m / 2);
        o = std::max(dh, o / 2);
    }
    return steps;
}

bool VpPointFilter(int nSurfaceHeight, int nSrcHeight, int nDstHeight, int bFourceLiner) {
    // The halving is integer division. For example, a source of 1080 rows shown at 541 gives 540 <
    // 541, so point filtering is chosen; shown at 540 it is not.
    return nSurfaceHeight == 1088 && nSrcHeight / 2 < nDstHeight && !bFourceLiner;
}
