/*
 * Holds a slot's drawn OSD as one premultiplied ARGB32 pixel per entry, plus one span per row, and
 * blends it onto 4-byte B, G, R, X frames. Reset sizes the layer and clears it, the caller draws
 * into Pixels, and Seal must then run: Reset leaves every span empty, so CompositeLayer on an
 * unsealed layer changes nothing. Seal's spans let the blend skip the transparent ends of each
 * row.
 */
#include "osdlayer.h"

#include <algorithm>
#include <cstring>
#include <new>

bool COsdLayer::Reset(int w, int h) {
    // The size is cleared first, so any failure below leaves Width and Height at 0.
    m_nWidth = m_nHeight = 0;
    if (w <= 0 || h <= 0) return false;
    try {
        m_aPixels.assign(static_cast<std::size_t>(w) * h, 0u);
        m_aSpans.assign(static_cast<std::size_t>(h), Span{});
    } catch (const std::bad_alloc&) {
        m_aPixels = {};
        m_aSpans = {};
        return false;
    }
    m_nWidth = w;
    m_nHeight = h;
    return true;
}

void COsdLayer::Seal() {
    for (int y = 0; y < m_nHeight; ++y) {
        const u32* row = m_aPixels.data() + static_cast<std::size_t>(y) * m_nWidth;
        int x0 = 0;
        while (x0 < m_nWidth && row[x0] >> 24 == 0) ++x0;
        int x1 = m_nWidth;
        while (x1 > x0 && row[x1 - 1] >> 24 == 0) --x1;
        m_aSpans[static_cast<std::size_t>(y)] = Span{x0, x1};
    }
}

namespace {
// d x (255 - a) / 255 for the two channels in bits 0-7 and 16-23 of d,
// rounded; the blue and red channels, or green and X shifted down.
inline u32 Scale2(u32 d, u32 inv) {
    // Both channels are scaled in one multiply; the +0x80 per channel and the (t + t>>8) >> 8 step
    // round the division by 255. With d = 255 and inv = 128: 32640 + 128 = 32768, then (32768 +
    // 128) >> 8 = 128.
    u32 t = (d & 0x00FF00FFu) * inv + 0x00800080u;
    t = (t + ((t >> 8) & 0x00FF00FFu)) >> 8;
    return t & 0x00FF00FFu;
}
}  // namespace

void CompositeLayer(const COsdLayer& layer, u8* pBgrx, int w, int h, int nStride) {
    if (!pBgrx) return;
    const int cw = std::min(w, layer.Width());
    const int ch = std::min(h, layer.Height());
    for (int y = 0; y < ch; ++y) {
        const COsdLayer::Span& sp = layer.RowSpan(y);
        // The span's end is clipped to the frame's width; when x0 is at or beyond that end, the
        // loop does not run.
        const int x1 = std::min(sp.x1, cw);
        const u32* src = layer.Pixels() + static_cast<std::size_t>(y) * layer.Width();
        u8* dst = pBgrx + static_cast<std::size_t>(y) * nStride;
        for (int x = sp.x0; x < x1; ++x) {
            const u32 s = src[x];
            const u32 a = s >> 24;
            if (a == 0) continue;
            u32 d;
            std::memcpy(&d, dst + x * 4, 4);
            if (a == 255) {
                // Fully opaque: the colour bytes are replaced and the frame's X byte is kept.
                d = (s & 0x00FFFFFFu) | (d & 0xFF000000u);
                std::memcpy(dst + x * 4, &d, 4);
                continue;
            }
            const u32 inv = 255 - a;
            // Premultiplied Over: s + d x (1 - a), per colour channel.
            const u32 rb = Scale2(d, inv) + (s & 0x00FF00FFu);
            // Green is shifted into bits 0-7 for Scale2; the X byte then sits in bits 16-23 and is
            // masked away.
            const u32 g = (Scale2(d >> 8, inv) & 0xFFu) + ((s >> 8) & 0xFFu);
            // With premultiplied input each colour of s is at most a, and the scaled d is at most
            // 255 - a, so each sum fits in 8 bits without carrying into the next channel.
            d = (rb & 0x00FF00FFu) | (g << 8) | (d & 0xFF000000u);
            std::memcpy(dst + x * 4, &d, 4);
        }
    }
}
