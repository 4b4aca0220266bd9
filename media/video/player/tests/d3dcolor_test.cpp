// The picture-adjustment arithmetic of the Direct3D-style renderer: colour
// matrix, contrast factor, quad geometry, downscale steps and filter choice.
#include <gtest/gtest.h>

#include "d3dcolor.h"

namespace {

TVpMat4 Matrix(int sat, int hue) {
    TVpMat4 pre{}, post{};
    VpHueMatrices(&pre, &post);
    return VpColorMatrix(sat, hue, pre, post);
}

// (r, g, b) as a row vector times the matrix's upper 3x3.
void Apply(const TVpMat4& m, const float in[3], float out[3]) {
    for (int j = 0; j < 3; ++j) out[j] = in[0] * m.m[0][j] + in[1] * m.m[1][j] + in[2] * m.m[2][j];
}

TEST(ColorMatrix, NeutralHueAndSaturationIsTheIdentity) {
    const TVpMat4 m = Matrix(64, 64);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(m.m[i][j], i == j ? 1.0f : 0.0f, 1e-5f) << i << "," << j;
}

TEST(ColorMatrix, SaturationZeroGivesTheLuminanceGrey) {
    const TVpMat4 m = Matrix(0, 64);
    const float colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0.7f, 0.4f}};
    for (const auto& c : colours) {
        float out[3];
        Apply(m, c, out);
        const float grey = 0.3086f * c[0] + 0.6094f * c[1] + 0.0820f * c[2];
        for (float v : out) EXPECT_NEAR(v, grey, 1e-5f);
    }
}

TEST(ColorMatrix, HueTurnsBothWaysToTheSameHalfTurnAndKeepsGrey) {
    const TVpMat4 a = Matrix(64, 0), b = Matrix(64, 128);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(a.m[i][j], b.m[i][j], 1e-5f);
    // A half turn moves red away from red but keeps its luminance; grey stays
    // grey within the 35-degree approximation of the axis.
    auto lum = [](const float c[3]) { return 0.3086f * c[0] + 0.6094f * c[1] + 0.0820f * c[2]; };
    const float red[3] = {1, 0, 0};
    float out[3];
    Apply(a, red, out);
    EXPECT_LT(out[0], 0.0f);
    EXPECT_NEAR(lum(out), lum(red), 1e-4f);
    const float grey[3] = {0.5f, 0.5f, 0.5f};
    Apply(a, grey, out);
    for (float v : out) EXPECT_NEAR(v, 0.5f, 0.01f);
}

TEST(ColorMatrix, ContrastFactor) {
    const struct {
        int c;
        float k;
    } cases[] = {{128, 1.4f}, {32, 0.5f}, {64, 1.0f}, {0, 0.0f}, {96, 1.2f}};
    for (const auto& t : cases) EXPECT_NEAR(VpContrastFactor(t.c), t.k, 1e-6f) << t.c;
}

struct GeoCase {
    int rot;
    float l, t, r, b;
    float x0, y0, w, h;     // top-left corner and quad size
    float tl[2], tr[2];     // texture places of the window's top corners
};

TEST(QuadGeometry, CropAndRotationLayTheQuad) {
    const int W = 320, H = 240;
    const GeoCase cases[] = {
        {0, 0, 0, 1, 1, -0.5f, -0.5f, 320, 240, {0, 0}, {1, 0}},
        // The right half: a quad twice the client width from x = -W - 0.5.
        {0, 0.5f, 0, 1, 1, -320.5f, -0.5f, 640, 240, {0, 0}, {1, 0}},
        // The picture's top edge along the window's left edge.
        {90, 0, 0, 1, 1, -0.5f, -0.5f, 320, 240, {1, 0}, {1, 1}},
        {180, 0, 0, 1, 1, -0.5f, -0.5f, 320, 240, {1, 1}, {0, 1}},
        {270, 0, 0, 1, 1, -0.5f, -0.5f, 320, 240, {0, 1}, {0, 0}},
        // Lower half at 90: the quad is stretched sideways and shifted left.
        {90, 0, 0.5f, 1, 1, -320.5f, -0.5f, 640, 240, {1, 0}, {1, 1}},
    };
    for (const auto& c : cases) {
        TVpQuadCorner q[4];
        ASSERT_EQ(VpQuadGeometry(W, H, c.l, c.t, c.r, c.b, c.rot, q), 0);
        SCOPED_TRACE(testing::Message() << "rot " << c.rot << " crop " << c.l << "," << c.t);
        EXPECT_NEAR(q[0].x, c.x0, 0.011f);
        EXPECT_NEAR(q[0].y, c.y0, 0.011f);
        EXPECT_NEAR(q[2].x - q[0].x, c.w, 0.011f);
        EXPECT_NEAR(q[2].y - q[0].y, c.h, 0.011f);
        EXPECT_EQ(q[1].x, q[2].x);
        EXPECT_EQ(q[3].y, q[2].y);
        EXPECT_EQ(q[0].u, c.tl[0]);
        EXPECT_EQ(q[0].v, c.tl[1]);
        EXPECT_EQ(q[1].u, c.tr[0]);
        EXPECT_EQ(q[1].v, c.tr[1]);
    }
    TVpQuadCorner q[4];
    EXPECT_EQ(VpQuadGeometry(W, H, 0, 0, 1, 1, 45, q), 1);
    EXPECT_EQ(VpQuadGeometry(W, H, 0.5f, 0, 0.5f, 1, 0, q), 1);
}

TEST(QuadGeometry, ValuesAreWholeHundredths) {
    TVpQuadCorner q[4];
    // 100 / 0.3 = 333.333...: kept as 333.33.
    ASSERT_EQ(VpQuadGeometry(100, 100, 0.7f, 0, 1, 1, 0, q), 0);
    EXPECT_NEAR(q[1].x - q[0].x, 333.33f, 0.005f);
}

TEST(ZoomChain, HalvesUntilTheDestinationIsReached) {
    EXPECT_EQ(VpZoomChain(1920, 1080, 200, 100), (std::vector<TVpSize>{{960, 540}, {480, 270}, {240, 135}}));
    EXPECT_TRUE(VpZoomChain(1920, 1080, 960, 540).empty());
    EXPECT_TRUE(VpZoomChain(640, 480, 1280, 720).empty());
    // One side already small enough: the other is still halved, the first held at its destination.
    EXPECT_EQ(VpZoomChain(1920, 1080, 1000, 100), (std::vector<TVpSize>{{1000, 540}, {1000, 270}, {1000, 135}}));
    // At most five steps.
    EXPECT_EQ(VpZoomChain(6112, 4096, 1, 1).size(), 5u);
}

TEST(ZoomChain, PointFilterOnlyForTallDecoderSurfaces) {
    const struct {
        int surf, src, dst, liner;
        bool point;
    } cases[] = {{1088, 1088, 600, 0, true},  {1088, 1088, 600, 1, false}, {1088, 1088, 500, 0, false},
                 {1080, 1080, 600, 0, false}, {1088, 1080, 541, 0, true}};
    for (const auto& c : cases)
        EXPECT_EQ(VpPointFilter(c.surf, c.src, c.dst, c.liner), c.point) << c.surf << " " << c.dst << " " << c.liner;
}

}  // namespace
