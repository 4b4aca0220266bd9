#pragma once
// Helpers of the overlay hook's tests: BMP images, text configurations,
// and TrueType files with a `name` table of the test's own.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nexohook/hapi.h"
#include "vxplay/osdbmp.h"

namespace hooktest {

constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
constexpr const char* kZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// A w x h 32-bit bottom-up BMP whose pixel (x, y), y counted from the top,
// is px(x, y) as 0x00RRGGBB.
template <class F>
std::vector<u8> Bmp(int w, int h, F px) {
    std::vector<u8> b(kVpBmpHeaderLen + static_cast<std::size_t>(w) * h * 4);
    VpWriteBmpHeader(b.data(), w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const u32 v = px(x, y);
            std::memcpy(&b[kVpBmpHeaderLen + (static_cast<std::size_t>(h - 1 - y) * w + x) * 4], &v, 4);
        }
    return b;
}
inline std::vector<u8> SolidBmp(int w, int h, u32 rgb) {
    return Bmp(w, h, [rgb](int, int) { return rgb; });
}

inline VX_OSD_MODECONFIG Text(const char* text, u32 argb = 0xFFFFFFFF, u32 size = 32, i32 angle = 0,
                              const char* font = kDejaVu) {
    VX_OSD_MODECONFIG c{};
    c.m_dwSize = sizeof c;
    c.m_dwMode = 1;
    c.m_dwEnable = 1;
    c.m_dwColor = argb;
    c.m_dwFontSize = size;
    c.m_nAngle = angle;
    c.m_nLayer = 1;
    std::strncpy(c.m_szText, text, sizeof c.m_szText);
    c.m_pszFontPath = font;
    return c;
}

inline std::vector<u8> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
inline void WriteFile(const std::string& path, const std::vector<u8>& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                static_cast<std::streamsize>(b.size()));
}

// One record of a `name` table.
struct NameRec {
    u16 platform, encoding, language, nameId;
    std::vector<u8> text;  // as stored
};
inline std::vector<u8> Utf16Be(const std::u16string& s) {
    std::vector<u8> b;
    for (char16_t u : s) {
        b.push_back(static_cast<u8>(u >> 8));
        b.push_back(static_cast<u8>(u));
    }
    return b;
}

// The TrueType file with its `name` table replaced by one of the given
// records (appended at the end; the table directory points at it).
inline std::vector<u8> WithNames(std::vector<u8> font, const std::vector<NameRec>& recs) {
    auto put16 = [](std::vector<u8>& b, u32 v) {
        b.push_back(static_cast<u8>(v >> 8));
        b.push_back(static_cast<u8>(v));
    };
    std::vector<u8> t, strings;
    put16(t, 0);
    put16(t, static_cast<u32>(recs.size()));
    put16(t, static_cast<u32>(6 + 12 * recs.size()));
    for (const NameRec& r : recs) {
        put16(t, r.platform);
        put16(t, r.encoding);
        put16(t, r.language);
        put16(t, r.nameId);
        put16(t, static_cast<u32>(r.text.size()));
        put16(t, static_cast<u32>(strings.size()));
        strings.insert(strings.end(), r.text.begin(), r.text.end());
    }
    t.insert(t.end(), strings.begin(), strings.end());
    while (font.size() % 4) font.push_back(0);
    const u32 off = static_cast<u32>(font.size());
    const int n = font[4] << 8 | font[5];
    for (int i = 0; i < n; ++i) {
        u8* rec = &font[12 + 16 * static_cast<std::size_t>(i)];
        if (std::memcmp(rec, "name", 4) != 0) continue;
        for (int k = 0; k < 4; ++k) {
            rec[8 + k] = static_cast<u8>(off >> (24 - 8 * k));
            rec[12 + k] = static_cast<u8>(t.size() >> (24 - 8 * k));
        }
    }
    font.insert(font.end(), t.begin(), t.end());
    return font;
}

}  // namespace hooktest
