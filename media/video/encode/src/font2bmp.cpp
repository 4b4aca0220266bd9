// Text to a 32-bit picture: FreeType glyphs laid out on a fixed canvas,
// coloured without blending, then rotated about the centre.
#include "vxencode/font2bmp.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

// Return values of this file besides FreeType's own error numbers, which Init passes back
// unchanged; kErrTooLarge means a line or a character ran past the canvas, and kErrEmpty means the
// text string is empty.
enum : int { kErrNullText = 36, kErrNoFont = 61, kErrEmpty = 1, kErrTooLarge = 46, kErrMemory = 6 };

// Canvas the unrotated text is drawn on before it is cropped: Font2Bmp always uses this size,
// while Font2BmpOnCanvas lets the caller choose another.
constexpr int kCanvasWidth = 4096;
constexpr int kCanvasHeight = 1080;
// The line conversion buffer holds 256 UTF-16 units with its terminator.
constexpr std::size_t kMaxLineUnits = 255;

// Searched in this order by FindFontFile: the first name that matches the file name of any
// installed font, ignoring case, wins, so simhei.ttf is taken over msyh.ttf when both are present.
const char* const kFontNames[] = {"simhei.ttf", "msyh.ttf",   "msyhbd.ttf", "msyh.ttc",
                                  "msyhbd.ttc", "simsun.ttc", "tahoma.ttf", "tahomabd.ttf"};

// Deleters that let unique_ptr release the FreeType objects on every early return of Init and
// CharInsert2Bmp.
struct FtLibraryDone {
    void operator()(FT_Library l) const { FT_Done_FreeType(l); }
};
struct FtFaceDone {
    void operator()(FT_Face f) const { FT_Done_Face(f); }
};
struct FtGlyphDone {
    void operator()(FT_Glyph g) const { FT_Done_Glyph(g); }
};
using FtLibrary = std::unique_ptr<std::remove_pointer_t<FT_Library>, FtLibraryDone>;
using FtFace = std::unique_ptr<std::remove_pointer_t<FT_Face>, FtFaceDone>;
using FtGlyph = std::unique_ptr<std::remove_pointer_t<FT_Glyph>, FtGlyphDone>;

// Pixel buffers come from malloc or calloc because the final one leaves through TTextBmp and is
// released with std::free, either by FreeBmp or by the renderer's destructor.
struct MallocFree {
    void operator()(void* p) const { std::free(p); }
};
using Pixels = std::unique_ptr<u32[], MallocFree>;

// A count of zero still asks for one byte, so an empty 0 x 0 block gives a non-null pointer and is
// not taken for a failed allocation; otherwise each 32-bit pixel takes 4 bytes.
Pixels AllocPixels(std::size_t n, bool zero) {
    const std::size_t bytes = n ? n * 4 : 1;
    return Pixels(static_cast<u32*>(zero ? std::calloc(bytes, 1) : std::malloc(bytes)));
}

// UTF-8 to UTF-16 units; a malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // n is the number of continuation bytes the lead byte announces; -1 marks a stray
        // continuation byte or a lead byte of 0xF8 or more.
        int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        char32_t cp = n == 0 ? b : n == 1 ? b & 0x1F : n == 2 ? b & 0x0F : b & 0x07;
        // The n continuation bytes must all lie inside the string: for C3 A9 at i = 0 in a 2-byte
        // string, n = 1 and 1 < 2 passes. An ASCII byte (n = 0) always passes because of the added
        // 1.
        bool ok = n >= 0 && i + n < s.size() + (n == 0);
        for (int k = 1; ok && k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = cp << 6 | (c & 0x3F);
        }
        // Smallest code point each length may carry, so overlong forms are rejected: C0 80 decodes
        // to 0, which is below 0x80. Surrogate values and values above U+10FFFF are rejected too.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (ok && (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        // Only the lead byte is consumed, so the bytes after it are examined again and each stray
        // continuation byte yields its own U+FFFD.
        if (!ok) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Above the BMP the code point is split into a surrogate pair: U+1F600 minus 0x10000 is
        // 0xF600, giving high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        // Skips the lead byte and its n continuation bytes.
        i += static_cast<std::size_t>(n) + 1;
    }
    return out;
}

}  // namespace

// The renderer of one Font2Bmp call.
class CFont2Bmp {
public:
    // The fonts found through fontconfig: the usual Windows font files when
    // installed, else the best sans-serif font for Chinese. Empty when none.
    static std::string FindFontFile();

    // Must run before Process: it opens the library and the face that CharInsert2Bmp draws with.
    // On failure it returns FreeType's error number, and whatever was already opened is released
    // by the member unique_ptrs.
    int Init(const std::string& fontPath, const char* text, u32 colour, int fontSize, int angle, int dpi);
    void SetCanvas(int nWidth, int nHeight) {
        m_nCanvasWidth = nWidth;
        m_nCanvasHeight = nHeight;
    }
    int Process();
    // The pixels still belong to this object until ReleasePixels is called.
    TTextBmp& Result() { return m_resimg; }
    ~CFont2Bmp() { std::free(m_resimg.imgdata); }
    // Called after the caller has copied Result, so that the destructor does not free the buffer
    // the caller now holds.
    u8* ReleasePixels() {
        u8* p = m_resimg.imgdata;
        m_resimg.imgdata = nullptr;
        return p;
    }

private:
    // Unrotated block, top row first; W, H -1 when the text does not fit.
    Pixels CharInsert2Bmp(int& W, int& H);
    // Rotated picture N x M, rows bottom-up.
    static Pixels RotationBmp(const u32* block, int W, int H, int angle, int& N, int& M);

    // Declared before m_face, so on destruction the face is closed before the library it came
    // from.
    FtLibrary m_library;
    FtFace m_face;
    // Split out of the packed colour by Init and packed again into one pixel value by
    // CharInsert2Bmp.
    u8 m_byRed = 0, m_byGreen = 0, m_byBlue = 0;
    std::string m_text;
    int m_nAngle = 0;
    u8 m_byAlpha = 0;
    int m_nCanvasWidth = kCanvasWidth;
    int m_nCanvasHeight = kCanvasHeight;
    // Rotated result; its imgdata is owned here, freed by Process before it is replaced and by the
    // destructor.
    TTextBmp m_resimg{};
};

std::string CFont2Bmp::FindFontFile() {
    std::string found;
    // Returns an empty path when fontconfig cannot start, which Font2BmpOnCanvas reports as
    // kErrNoFont.
    if (!FcInit()) return found;
    FcConfig* cfg = FcConfigGetCurrent();
    // Files of the installed fonts, searched for the usual names in order.
    if (FcPattern* pat = FcPatternCreate()) {
        if (FcObjectSet* os = FcObjectSetBuild(FC_FILE, nullptr)) {
            if (FcFontSet* fs = FcFontList(cfg, pat, os)) {
                for (const char* want : kFontNames) {
                    // The preferred names form the outer loop, so the order of kFontNames decides
                    // priority rather than the order of fontconfig's list. Only the part after the
                    // last slash is compared.
                    for (int i = 0; i < fs->nfont && found.empty(); ++i) {
                        FcChar8* file = nullptr;
                        if (FcPatternGetString(fs->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
                        const char* path = reinterpret_cast<const char*>(file);
                        const char* slash = std::strrchr(path, '/');
                        if (strcasecmp(slash ? slash + 1 : path, want) == 0) found = path;
                    }
                    if (!found.empty()) break;
                }
                FcFontSetDestroy(fs);
            }
            FcObjectSetDestroy(os);
        }
        FcPatternDestroy(pat);
    }
    if (!found.empty()) return found;
    // A default that can show Chinese as well as Latin text.
    if (FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"))) {
        FcConfigSubstitute(cfg, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult res = FcResultNoMatch;
        if (FcPattern* m = FcFontMatch(cfg, pat, &res)) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch && file) {
                // The match is taken only if its file can actually be opened for reading.
                if (std::FILE* fp = std::fopen(reinterpret_cast<const char*>(file), "rb")) {
                    std::fclose(fp);
                    found = reinterpret_cast<const char*>(file);
                }
            }
            FcPatternDestroy(m);
        }
        FcPatternDestroy(pat);
    }
    return found;
}

int CFont2Bmp::Init(const std::string& fontPath, const char* text, u32 colour, int fontSize, int angle, int dpi) {
    FT_Library lib = nullptr;
    if (FT_Error e = FT_Init_FreeType(&lib)) return e;
    m_library.reset(lib);
    FT_Face face = nullptr;
    if (FT_Error e = FT_New_Face(lib, fontPath.c_str(), 0, &face)) return e;
    m_face.reset(face);
    // A dpi of 0 means 72. At 72 dpi one point equals one pixel.
    const FT_UInt r = dpi ? static_cast<FT_UInt>(dpi) : 72;
    // FreeType takes character sizes in 26.6 fixed point, so a size of 20 is passed as 1280.
    const FT_F26Dot6 size = static_cast<FT_F26Dot6>(fontSize) * 64;
    if (FT_Error e = FT_Set_Char_Size(face, size, size, r, r)) return e;
    // colour is laid out as 0xAARRGGBB: 0x80FF0000 gives alpha 0x80, red 0xFF, green 0 and blue 0.
    m_byBlue = static_cast<u8>(colour);
    m_byGreen = static_cast<u8>(colour >> 8);
    m_byRed = static_cast<u8>(colour >> 16);
    m_byAlpha = static_cast<u8>(colour >> 24);
    m_text = text;
    // Into 0..359 without arithmetic that could overflow: the rotation uses
    // 360 - angle.
    m_nAngle = angle % 360;
    // C++ % keeps the sign of the dividend: -90 % 360 is -90, which becomes 270. An angle of 450
    // becomes 90.
    if (m_nAngle < 0) m_nAngle += 360;
    return 0;
}

Pixels CFont2Bmp::CharInsert2Bmp(int& W, int& H) {
    W = H = 0;
    std::vector<std::string_view> lines;
    for (std::string_view rest = m_text; !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        // An empty segment (nl == 0) is dropped, so "a\n\nb" yields two lines and a blank line
        // takes no height. A last segment with no newline is kept whole.
        if (nl != 0) lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    // Zero-filled, so every pixel without ink is fully transparent black.
    Pixels canvas = AllocPixels(static_cast<std::size_t>(m_nCanvasWidth) * m_nCanvasHeight, true);
    if (!canvas) {
        std::printf("<CFont2Bmp::CharInsert2Bmp> arrayColor malloc fail\n");
        return nullptr;
    }
    const u32 pixel = static_cast<u32>(m_byAlpha) << 24 | static_cast<u32>(m_byRed) << 16 |
                      static_cast<u32>(m_byGreen) << 8 | m_byBlue;
    FT_Face face = m_face.get();
    // Line height and ascender, converted from 26.6 to whole pixels by truncation.
    const long L = face->size->metrics.height / 64;
    const long A = face->size->metrics.ascender / 64;
    long x = 0, y = 0, width = 0;
    for (std::string_view line : lines) {
        // Each line must fit entirely: with L = 30 and a 1080-row canvas, 36 lines fit and a 37th
        // makes the whole text fail as too large.
        if (y + L > m_nCanvasHeight) {
            W = H = -1;
            return nullptr;
        }
        std::u16string units = Utf8ToUtf16(line);
        if (units.size() > kMaxLineUnits) {
            // Cut to what the conversion buffer holds, never half a pair.
            std::size_t keep = kMaxLineUnits;
            // If unit 254 is a high surrogate, the cut falls at 254 so that no lone half of a pair
            // remains.
            if (units[keep - 1] >= 0xD800 && units[keep - 1] <= 0xDBFF) --keep;
            units.resize(keep);
        }
        for (std::size_t i = 0; i < units.size(); ++i) {
            char32_t code = units[i];
            // A valid pair is joined back into one code point for the font lookup. An unpaired
            // surrogate is passed to the lookup unchanged.
            if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
            }
            // A character the font lacks maps to glyph 0 (the empty box): skipped, no room.
            const FT_UInt index = FT_Get_Char_Index(face, code);
            // A glyph that fails to load is skipped without taking any horizontal room.
            if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_DEFAULT)) continue;
            FT_Glyph raw = nullptr;
            if (FT_Get_Glyph(face->glyph, &raw)) continue;
            FtGlyph glyph(raw);
            // The advance is checked before anything is drawn, so a single character crossing the
            // right edge fails the whole text with -1, -1.
            const long a = face->glyph->advance.x / 64;
            if (x + a > m_nCanvasWidth) {
                W = H = -1;
                return nullptr;
            }
            // FT_Glyph_To_Bitmap replaces the glyph through g and, with destroy set to 1, frees
            // the old one, so ownership passes through g and back into glyph. If rendering fails,
            // the character still advances x.
            FT_Glyph g = glyph.release();
            if (FT_Glyph_To_Bitmap(&g, FT_RENDER_MODE_NORMAL, nullptr, 1)) {
                glyph.reset(g);
                x += a;
                continue;
            }
            glyph.reset(g);
            const auto* bg = reinterpret_cast<FT_BitmapGlyph>(g);
            const FT_Bitmap& bm = bg->bitmap;
            for (unsigned k = 0; k < bm.rows; ++k) {
                // The baseline sits A rows below the line top, and the bitmap's top row lies
                // bg->top rows above that baseline.
                const long row = y + A - bg->top + k;
                if (row < 0 || row >= m_nCanvasHeight) continue;
                const unsigned char* cov = bm.buffer + static_cast<long>(k) * bm.pitch;
                for (unsigned c = 0; c < bm.width; ++c) {
                    const long col = x + bg->left + c;
                    // Any nonzero coverage writes the full colour, so edges are hard and not
                    // blended. Ink outside the canvas is clipped.
                    if (!cov[c] || col < 0 || col >= m_nCanvasWidth) continue;
                    canvas[static_cast<std::size_t>(row) * m_nCanvasWidth + col] = pixel;
                }
            }
            x += a;
        }
        // The block is as wide as the widest line.
        width = std::max(width, x);
        y += L;
        x = 0;
    }
    // Text made only of newlines has no lines, so W = H = 0 and AllocPixels still returns a
    // one-byte block.
    W = static_cast<int>(width);
    H = static_cast<int>(y);
    Pixels block = AllocPixels(static_cast<std::size_t>(W) * H, false);
    if (!block) {
        std::printf("<CFont2Bmp::CharInsert2Bmp> localarrayColor malloc fail\n");
        return nullptr;
    }
    // Crops the top-left W x H pixels out of the canvas, row by row.
    for (int r = 0; r < H; ++r)
        std::memcpy(&block[static_cast<std::size_t>(r) * W], &canvas[static_cast<std::size_t>(r) * m_nCanvasWidth],
                    static_cast<std::size_t>(W) * 4);
    return block;
}

Pixels CFont2Bmp::RotationBmp(const u32* block, int W, int H, int angle, int& N, int& M) {
    constexpr double pi = 3.1415926535;
    const int hw = W / 2, hh = H / 2;
    const double t = angle * pi / 180, s = std::sin(t), c = std::cos(t);
    // Truncates toward zero, going through float first.
    auto tr = [](double v) { return static_cast<long>(static_cast<float>(v)); };
    // Output size from the rotated half extents: at angle 0 it gives N = 2*hw and M = 2*hh, so an
    // odd width of 101 comes out 100 wide.
    N = static_cast<int>(std::max(std::labs(tr(hh * s + hw * c) - tr(-hw * c - hh * s)),
                                  std::labs(tr(hw * c - hh * s) - tr(hh * s - hw * c))));
    M = static_cast<int>(std::max(std::labs(tr(hh * c - hw * s) - tr(-hh * c + hw * s)),
                                  std::labs(tr(-hh * c - hw * s) - tr(hh * c + hw * s))));
    Pixels out = AllocPixels(static_cast<std::size_t>(N) * M, true);
    if (!out) {
        std::printf("<CFont2Bmp::RotationBmp> desBuf malloc fail\n");
        return nullptr;
    }
    // Inverse mapping: each output pixel is rotated back by 360 - angle to find its source pixel.
    const double t2 = (360 - angle) * pi / 180, S = std::sin(t2), C = std::cos(t2);
    for (int i = 0; i < M; ++i) {
        // E is the row's offset from the centre, positive upward.
        const int E = M / 2 - i;
        for (int j = 0; j < N; ++j) {
            const long u = tr(S * E + C * (j - N / 2));
            // Only offsets strictly inside the half extents are sampled, so the outermost source
            // rows and columns are never copied. Targets with no source stay transparent.
            if (u < 1 - hw || u > hw - 1) continue;
            const long v = tr(C * E + S * (N / 2 - j));
            if (v < 1 - hh || v > hh - 1) continue;
            // Output row M - 1 - i stores the picture bottom-up. Source row hh - v turns the
            // upward offset back into a top-first row.
            out[static_cast<std::size_t>(M - 1 - i) * N + j] = block[static_cast<std::size_t>(hh - v) * W + hw + u];
        }
    }
    return out;
}

int CFont2Bmp::Process() {
    // A text made only of newlines passes this test and gives a 0 x 0 picture.
    if (m_text.empty()) {
        std::printf("error:没有有效字符！\n");
        return kErrEmpty;
    }
    int W = 0, H = 0;
    Pixels block = CharInsert2Bmp(W, H);
    if (!block) {
        std::printf("<CFont2Bmp::Process> CharInsert2Bmp malloc fail: %d %d\n", H, W);
        // -1, -1 is CharInsert2Bmp's sign that the text did not fit the canvas. Any other null
        // result is treated as an allocation failure.
        return W == -1 && H == -1 ? kErrTooLarge : kErrMemory;
    }
    int N = 0, M = 0;
    Pixels pic = RotationBmp(block.get(), W, H, m_nAngle, N, M);
    if (!pic) {
        std::printf("<CFont2Bmp::Process> RotationBmp malloc fail\n");
        return kErrMemory;
    }
    // The rotated buffer is already a malloc'd block of N x M pixels.
    std::free(m_resimg.imgdata);
    m_resimg.imgdata = reinterpret_cast<u8*>(pic.release());
    m_resimg.width = N;
    m_resimg.height = M;
    m_resimg.size = N * M * 4;
    m_resimg.bytesPerPixel = 4;
    return 0;
}

int Font2BmpOnCanvas(int nCanvasWidth, int nCanvasHeight, const char* fontPath, const char* text, u32 colour,
                     int fontSize, int angle, int dpi, TTextBmp* out) {
    if (!text) return kErrNullText;
    // A NULL font path makes every call search fontconfig again.
    const std::string path = fontPath ? std::string(fontPath) : CFont2Bmp::FindFontFile();
    if (path.empty()) return kErrNoFont;
    auto r = std::unique_ptr<CFont2Bmp>(new (std::nothrow) CFont2Bmp);
    if (!r) return kErrMemory;
    if (int e = r->Init(path, text, colour, fontSize, angle, dpi)) return e;
    r->SetCanvas(nCanvasWidth, nCanvasHeight);
    if (int e = r->Process()) return e;
    // With out NULL, the text is rendered and then freed together with the renderer.
    if (out) {
        *out = r->Result();
        r->ReleasePixels();
    }
    return 0;
}

NEXO_API int Font2Bmp(const char* fontPath, const char* text, u32 colour, int fontSize, int angle, int dpi,
                      TTextBmp* out) {
    return Font2BmpOnCanvas(kCanvasWidth, kCanvasHeight, fontPath, text, colour, fontSize, angle, dpi, out);
}

// Matches the malloc and calloc allocations made by AllocPixels.
NEXO_API void FreeBmp(void* imgdata) { std::free(imgdata); }
