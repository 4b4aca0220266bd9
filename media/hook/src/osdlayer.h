#pragma once
// The OSD of a slot as drawn: an ARGB32 layer of the frame's size
// (premultiplied alpha, as cairo draws it; transparent where nothing is
// drawn), and its blend onto B, G, R, X frames in memory.
#include <cstddef>
#include <vector>

#include "hookdefs.h"

class COsdLayer {
public:
    // w x h, all transparent; false (and an empty layer) when the size is
    // not positive or memory cannot be had.
    bool Reset(int w, int h);
    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    int Stride() const { return m_nWidth * 4; }
    u32* Pixels() { return m_aPixels.data(); }
    const u32* Pixels() const { return m_aPixels.data(); }
    u32 At(int x, int y) const { return m_aPixels[static_cast<std::size_t>(y) * m_nWidth + x]; }
    // After drawing: notes each row's span of pixels that are not
    // transparent, which the blend keeps to.
    void Seal();

    struct Span {
        i32 x0 = 0, x1 = 0;  // [x0, x1); empty when x0 == x1
    };
    const Span& RowSpan(int y) const { return m_aSpans[static_cast<std::size_t>(y)]; }

private:
    int m_nWidth = 0;
    int m_nHeight = 0;
    std::vector<u32> m_aPixels;
    std::vector<Span> m_aSpans;
};

// Blends the layer (Over) onto the w x h B, G, R, X picture at pBgrx, rows
// nStride bytes apart, both from their top-left corner; the X bytes stay.
// Only the part both cover is touched.
void CompositeLayer(const COsdLayer& layer, u8* pBgrx, int w, int h, int nStride);
