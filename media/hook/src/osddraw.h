#pragma once
// Drawing one slot's OSD into its layer: the bitmap scaled from window to
// frame coordinates and keyed on black, or the text watermark, a grid of
// rotated copies of the text filled through cairo over FreeType.
#include <cairo.h>

#include <memory>
#include <string>

#include "hookdefs.h"
#include "osdlayer.h"
#include "vxplay/osdbmp.h"

// The watermark's face: the font file the family name was read from,
// through FreeType, bold synthesised when the face has none. The FreeType
// library and face live as long as cairo keeps the face.
class COsdFont {
public:
    COsdFont() = default;
    COsdFont(const COsdFont&) = delete;
    COsdFont& operator=(const COsdFont&) = delete;
    // Loads the face of the file (again only when the path changed); false
    // when FreeType refuses the file.
    bool Load(const std::string& path);
    cairo_font_face_t* Face() const { return m_pFace.get(); }

private:
    struct FaceFree {
        void operator()(cairo_font_face_t* p) const { cairo_font_face_destroy(p); }
    };
    std::unique_ptr<cairo_font_face_t, FaceFree> m_pFace;
    std::string m_path;
};

// Maps the OSD rectangle from window (destination) to frame (source)
// coordinates by scaling alone, truncating. 36 for a null argument, 1 when
// a rectangle is empty (left not below right or top not below bottom).
int TransferOsdRect(int nPort, const TNexoRect* pOsd, TNexoRect* pOut, const TNexoRect* pDst, const TNexoRect* pSrc);

// Bitmap mode: the picture stretched nearest-neighbour into the mapped
// rectangle of the layer (frame coordinates from the frame's top-left);
// black pixels stay transparent, the others are opaque. 0, or the result of
// TransferOsdRect.
int OsdModeTest(int nPort, COsdLayer* pDc, const TNexoRect& rcOsd, const TVpBmpView& bmp, const TNexoRect& rcDst,
                const TNexoRect& rcSrc);

// Text mode: copies of the configuration's text, bold at its font size,
// rotated by its angle (degrees, reduced into 0..359), tiled from the
// top-left over the destination's size, filled in its ARGB colour. 0; 9
// when the text measures 0 across or down (no family name or face, empty
// text, font size 0); 36 for a null argument.
int DrawTextGDIPlus(int nPort, COsdLayer* pDc, const VX_OSD_MODECONFIG* pConfig, const TNexoRect& rcDst,
                    const TNexoRect& rcSrc, const char16_t* szFamily, const COsdFont& font);

// The tile A x B of one rotated copy of the configuration's text: 0, or 9
// when it measures 0 across or down.
int TextTile(const VX_OSD_MODECONFIG* pConfig, const COsdFont& font, i64* pA, i64* pB);

// Most copies of the text one watermark draws.
constexpr long kHookMaxCopies = 16384;
