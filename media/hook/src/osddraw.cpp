/*
 * Draws the OSD into a COsdLayer with cairo: OsdModeTest scales a stored 32-bit bitmap into the
 * layer, and DrawTextGDIPlus tiles rotated copies of a text over it. COsdFont::Load builds a cairo
 * face from a FreeType face of a file and caches it by path. MeasureTile sets that face on a
 * context and computes the text's ink box and the box of one rotated copy; TextTile and
 * DrawTextGDIPlus share it. TransferOsdRect maps the OSD rectangle from window coordinates to
 * frame coordinates.
 */
#include "osddraw.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstring>

namespace {

// The FreeType library and face of one cairo face, freed when cairo lets
// go of the face.
struct TFtFace {
    // Each cairo face owns a FreeType library of its own; cairo frees both through FreeFtFace when
    // it drops the face.
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    ~TFtFace() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};
const cairo_user_data_key_t kFtKey{};

void FreeFtFace(void* p) { delete static_cast<TFtFace*>(p); }

struct CairoFree {
    void operator()(cairo_t* p) const { cairo_destroy(p); }
    void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
};

}  // namespace

bool COsdFont::Load(const std::string& path) {
    // The same path with a face already loaded is a cache hit; otherwise, the old face is dropped
    // first, so a failure leaves no face.
    if (m_pFace && path == m_path) return true;
    m_pFace.reset();
    m_path.clear();
    auto ft = std::make_unique<TFtFace>();
    if (FT_Init_FreeType(&ft->lib) != 0) return false;
    if (FT_New_Face(ft->lib, path.c_str(), 0, &ft->face) != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "<%s> FreeType refuses %s", "COsdFont::Load", path.c_str());
        return false;
    }
    const bool bBold = (ft->face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
    std::unique_ptr<cairo_font_face_t, FaceFree> face(cairo_ft_font_face_create_for_ft_face(ft->face, 0));
    if (cairo_font_face_status(face.get()) != CAIRO_STATUS_SUCCESS) return false;
    // If attaching fails, ft still owns the FreeType objects and frees them with the face.
    if (cairo_font_face_set_user_data(face.get(), &kFtKey, ft.get(), FreeFtFace) != CAIRO_STATUS_SUCCESS) return false;
    ft.release();  // cairo owns it now
    // Faces without a bold style get synthesized bold.
    if (!bBold) cairo_ft_font_face_set_synthesize(face.get(), CAIRO_FT_SYNTHESIZE_BOLD);
    m_pFace = std::move(face);
    m_path = path;
    return true;
}

int TransferOsdRect(int nPort, const TNexoRect* pOsd, TNexoRect* pOut, const TNexoRect* pDst, const TNexoRect* pSrc) {
    if (!pOsd || !pOut || !pDst || !pSrc) return HOOK_ERR_PARAM;
    if (!pOsd->Proper() || !pDst->Proper() || !pSrc->Proper()) return HOOK_ERR_MODE;
    // The products are computed in 64 bits and truncated. For example, left 100 in an 800-wide
    // window with a 1920-wide frame gives 240; top 50 in a 600-high window with a 1080-high frame
    // gives 90.
    const i64 sw = pSrc->Width(), sh = pSrc->Height(), dw = pDst->Width(), dh = pDst->Height();
    pOut->left = static_cast<i32>(pOsd->left * sw / dw);
    pOut->right = static_cast<i32>(pOsd->right * sw / dw);
    pOut->top = static_cast<i32>(sh * pOsd->top / dh);
    pOut->bottom = static_cast<i32>(sh * pOsd->bottom / dh);
    NexoPrintLog(NEXO_LOG_DEBUG, kHookTag, "[%d]<%s> SrcOSDfREect %d-%d-%d-%d", nPort, "TransferOsdRect", pOut->left,
                 pOut->top, pOut->right, pOut->bottom);
    return 0;
}

int OsdModeTest(int nPort, COsdLayer* pDc, const TNexoRect& rcOsd, const TVpBmpView& bmp, const TNexoRect& rcDst,
                const TNexoRect& rcSrc) {
    if (!pDc || !bmp.pPixels) return HOOK_ERR_PARAM;
    TNexoRect rc;
    const int nRet = TransferOsdRect(nPort, &rcOsd, &rc, &rcDst, &rcSrc);
    if (nRet != 0) return nRet;
    const i64 ow = rc.Width(), oh = rc.Height();
    // Truncation can shrink a small rectangle to zero width or height.
    if (ow <= 0 || oh <= 0) return HOOK_ERR_MODE;
    // Clipped to the layer; the parts of the rectangle outside it are not drawn.
    const int y0 = std::max(rc.top, 0), y1 = std::min<i32>(rc.bottom, pDc->Height());
    const int x0 = std::max(rc.left, 0), x1 = std::min<i32>(rc.right, pDc->Width());
    for (int y = y0; y < y1; ++y) {
        // Nearest source row. For example, bitmap height 100 in a 200-row rectangle maps row
        // offset 51 to 25.
        const i64 by = (y - rc.top) * i64{bmp.nHeight} / oh;
        // Rows are stored bottom-up unless the header says otherwise.
        const i64 row = bmp.bTopDown ? by : bmp.nHeight - 1 - by;
        const u8* src = bmp.pPixels + row * bmp.nWidth * 4;
        u32* dst = pDc->Pixels() + static_cast<std::size_t>(y) * pDc->Width();
        for (int x = x0; x < x1; ++x) {
            const u8* p = src + (x - rc.left) * i64{bmp.nWidth} / ow * 4;
            // The bytes are read in BMP order (blue, green, red) into 0x00RRGGBB; the source's
            // fourth byte is ignored.
            const u32 rgb = p[0] | p[1] << 8 | static_cast<u32>(p[2]) << 16;
            // Black is the transparent colour.
            dst[x] = rgb == 0 ? 0u : 0xFF000000u | rgb;
        }
    }
    return 0;
}

namespace {

// The text's ink box and the tile of one rotated copy.
struct TTile {
    // One byte longer, so a text filling m_szText still ends with a terminator.
    char szText[sizeof(VX_OSD_MODECONFIG::m_szText) + 1] = {};
    double bx = 0, by = 0;  // ink box's top-left, from the text's origin
    double W = 0, H = 0;
    int angle = 0;          // degrees, 0..359
    double c = 1, s = 0;
    i64 A = 0, B = 0;
};

// Sets the bold face and em size on cr and measures the text: false when
// it measures 0 across or down (then logged).
bool MeasureTile(int nPort, cairo_t* cr, const VX_OSD_MODECONFIG* pConfig, const COsdFont& font, TTile* t) {
    std::memcpy(t->szText, pConfig->m_szText, sizeof pConfig->m_szText);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_face(cr, font.Face());
    cairo_set_font_size(cr, static_cast<double>(pConfig->m_dwFontSize));
    // The text's outline at the origin: its ink box W x H.
    cairo_move_to(cr, 0, 0);
    cairo_text_path(cr, t->szText);
    double x2 = 0, y2 = 0;
    cairo_path_extents(cr, &t->bx, &t->by, &x2, &y2);
    cairo_new_path(cr);
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        NexoPrintLog(NEXO_LOG_ERROR, kHookTag, "[%d]<%s> text refused: %s", nPort, "DrawTextGDIPlus",
                     cairo_status_to_string(cairo_status(cr)));
        return false;
    }
    t->W = x2 - t->bx;
    t->H = y2 - t->by;
    // Normalizes any angle to 0..359; for example, -30 becomes 330.
    t->angle = ((pConfig->m_nAngle % 360) + 360) % 360;
    const double a = t->angle * 3.1415 / 180;
    t->c = std::cos(a);
    t->s = std::sin(a);
    // The rotated box, truncated. At angle 0, a 100.6 x 20.3 ink box gives A 100 and B 20.
    t->A = static_cast<i64>(std::fabs(t->W * t->c) + std::fabs(t->H * t->s));
    t->B = static_cast<i64>(std::fabs(t->W * t->s) + std::fabs(t->H * t->c));
    // A zero size is refused here, so the tile counts below never divide by zero.
    if (t->A == 0 || t->B == 0) {
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d]<%s> text measures %.1f x %.1f", nPort, "DrawTextGDIPlus", t->W,
                     t->H);
        return false;
    }
    return true;
}

}  // namespace

int TextTile(const VX_OSD_MODECONFIG* pConfig, const COsdFont& font, i64* pA, i64* pB) {
    if (!pConfig || !pA || !pB) return HOOK_ERR_PARAM;
    // Without a loaded face, there is nothing to measure.
    if (!font.Face()) return HOOK_ERR_EMPTY_TEXT;
    std::unique_ptr<cairo_surface_t, CairoFree> surf(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surf.get()));
    TTile t;
    if (!MeasureTile(-1, cr.get(), pConfig, font, &t)) return HOOK_ERR_EMPTY_TEXT;
    *pA = t.A;
    *pB = t.B;
    return 0;
}

int DrawTextGDIPlus(int nPort, COsdLayer* pDc, const VX_OSD_MODECONFIG* pConfig, const TNexoRect& rcDst,
                    const TNexoRect& rcSrc, const char16_t* szFamily, const COsdFont& font) {
    (void)rcSrc;
    if (!pDc || !pConfig || !szFamily) return HOOK_ERR_PARAM;
    if (szFamily[0] == 0 || !font.Face() || pDc->Width() <= 0) {
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d]<%s> no font family", nPort, "DrawTextGDIPlus");
        return HOOK_ERR_EMPTY_TEXT;
    }
    // Cairo draws straight into the layer's pixel memory, using the layer's stride.
    std::unique_ptr<cairo_surface_t, CairoFree> surf(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pDc->Pixels()), CAIRO_FORMAT_ARGB32, pDc->Width(), pDc->Height(),
        pDc->Stride()));
    std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surf.get()));
    TTile t;
    if (!MeasureTile(nPort, cr.get(), pConfig, font, &t)) return HOOK_ERR_EMPTY_TEXT;
    const i64 A = t.A, B = t.B;
    const double W = t.W, H = t.H, c = t.c, s = t.s;
    const int angle = t.angle;
    const char* szText = t.szText;
    // Tiles over the destination's size; those past the frame are not seen.
    const i64 cols = std::min<i64>((rcDst.Width() + A - 1) / A, (pDc->Width() + A - 1) / A);
    const i64 rows = std::min<i64>((rcDst.Height() + B - 1) / B, (pDc->Height() + B - 1) / B);
    // Copies are drawn row by row up to kHookMaxCopies, so the cap drops the later rows.
    if (cols * rows > kHookMaxCopies)
        NexoPrintLog(NEXO_LOG_WARN, kHookTag, "[%d]<%s> %lld x %lld copies, the first %ld drawn", nPort,
                     "DrawTextGDIPlus", static_cast<long long>(cols), static_cast<long long>(rows), kHookMaxCopies);

    // The rotation applies to the whole context; the move_to below converts each copy's position
    // into that rotated space.
    cairo_rotate(cr.get(), angle * M_PI / 180);
    const u32 argb = pConfig->m_dwColor;
    // m_dwColor is read as 0xAARRGGBB; for example, 0x80FF0000 is half-transparent red.
    cairo_set_source_rgba(cr.get(), (argb >> 16 & 0xFF) / 255.0, (argb >> 8 & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          (argb >> 24) / 255.0);
    long nCopies = 0;
    for (i64 k = 0; k < rows && nCopies < kHookMaxCopies; ++k) {
        for (i64 i = 0; i < cols && nCopies < kHookMaxCopies; ++i, ++nCopies) {
            // Where the copy's unrotated box starts so that its rotated box
            // starts at (i A, k B); y counted upwards.
            double x0 = 0, y0 = 0;
            // Each quarter of the turn puts the rotated box's top-left at a different corner of
            // the unrotated box.
            if (angle <= 90) {
                x0 = s * H + i * A;
                y0 = -k * B;
            } else if (angle <= 180) {
                x0 = (i + 1) * A;
                y0 = c * H - k * B;
            } else if (angle <= 270) {
                x0 = i * A - W * c;
                y0 = -(k + 1) * B;
            } else {
                x0 = i * A;
                y0 = W * s - k * B;
            }
            // Shifting by the ink box's origin places the ink itself, not the text baseline, at
            // the computed corner.
            cairo_move_to(cr.get(), x0 * c - y0 * s - t.bx, -(x0 * s + y0 * c) - t.by);
            cairo_text_path(cr.get(), szText);
        }
    }
    // One fill of all copies: where neighbours touch, a pixel is covered once.
    cairo_fill(cr.get());
    // Flushed so the layer's memory holds the pixels before the layer is sealed.
    cairo_surface_flush(surf.get());
    return 0;
}
