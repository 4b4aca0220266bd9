/*
 * Loads the GL calls the overlay quad needs and draws a layer's non-transparent box over the
 * current drawable as one blended textured quad. LoadGlQuadFuncs fills a TGlQuadFuncs through a
 * lookup the caller passes in. DrawLayerQuad uses that table together with a TQuadTexture that
 * holds the texture name, the layer id last uploaded and its ink box, so pixels go up only when
 * the id changes. A context must already be current when DrawLayerQuad is called.
 */
#include "glquad.h"

#include <type_traits>

#include "xcompose.h"

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace subtitle {

TGlQuadFuncs LoadGlQuadFuncs(PFN_GetGlProc getProc) {
    TGlQuadFuncs g;
    // A null lookup gives a table with bOk false and every call null.
    if (!getProc) return g;
    auto get = [&](auto& fn, const char* name) {
        // The cast takes the exact pointer type of whichever field is passed, so one generic
        // lambda serves every signature.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(getProc(name));
        return fn != nullptr;
    };
    // && stops at the first call not found, so the fields after it stay null; bOk must be checked
    // before any pointer is used.
    g.bOk = get(g.Viewport, "glViewport") && get(g.Enable, "glEnable") && get(g.BlendFunc, "glBlendFunc") &&
            get(g.GenTextures, "glGenTextures") && get(g.BindTexture, "glBindTexture") &&
            get(g.TexParameteri, "glTexParameteri") && get(g.TexImage2D, "glTexImage2D") &&
            get(g.PixelStorei, "glPixelStorei") && get(g.Begin, "glBegin") && get(g.End, "glEnd") &&
            get(g.TexCoord2f, "glTexCoord2f") && get(g.Vertex2f, "glVertex2f") && get(g.Color4f, "glColor4f") &&
            get(g.DrawBuffer, "glDrawBuffer") && get(g.Finish, "glFinish");
    return g;
}

bool DrawLayerQuad(const TGlQuadFuncs& gl, TQuadTexture& t, const COsdLayer& layer, std::uint64_t qwLayerId, int w,
                   int h) {
    // The texture name is made on the first draw; texture names belong to a context, which is why
    // each own context keeps its own TQuadTexture.
    if (t.tex == 0) gl.GenTextures(1, &t.tex);
    gl.BindTexture(GL_TEXTURE_2D, t.tex);
    // An id seen before skips the upload. An all-transparent layer resets the box to 0,0,0,0,
    // which the check below turns into drawing nothing until a new id arrives.
    if (t.qwLayerId != qwLayerId) {
        t.qwLayerId = qwLayerId;
        if (!InkBox(layer, &t.x0, &t.y0, &t.x1, &t.y1)) t.x0 = t.y0 = t.x1 = t.y1 = 0;
        if (t.x1 > t.x0) {
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            // The row length is the full layer width in pixels, so only the box's w x h
            // sub-rectangle is read, starting at the pointer to its top-left pixel.
            gl.PixelStorei(GL_UNPACK_ROW_LENGTH, layer.Width());
            gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, t.x1 - t.x0, t.y1 - t.y0, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                          layer.Pixels() + static_cast<std::size_t>(t.y0) * layer.Width() + t.x0);
        }
    }
    if (t.x1 <= t.x0) return true;  // nothing to show
    gl.DrawBuffer(GL_BACK);
    gl.Viewport(0, 0, w, h);
    gl.Enable(GL_TEXTURE_2D);
    gl.Enable(GL_BLEND);
    // The layer's colours are premultiplied by its alpha.
    gl.BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl.Color4f(1, 1, 1, 1);
    // Layer pixels to clip space; row 0 of the layer is the top.
    const auto fx = [&](int x) { return -1.0F + 2.0F * static_cast<float>(x) / static_cast<float>(w); };
    const auto fy = [&](int y) { return 1.0F - 2.0F * static_cast<float>(y) / static_cast<float>(h); };
    gl.Begin(GL_QUADS);
    // Texture row 0 holds layer row y0, the first row uploaded, so t = 1 belongs to the bottom
    // edge y1 and t = 0 to the top edge y0.
    gl.TexCoord2f(0, 1);
    gl.Vertex2f(fx(t.x0), fy(t.y1));
    gl.TexCoord2f(1, 1);
    gl.Vertex2f(fx(t.x1), fy(t.y1));
    gl.TexCoord2f(1, 0);
    gl.Vertex2f(fx(t.x1), fy(t.y0));
    gl.TexCoord2f(0, 0);
    gl.Vertex2f(fx(t.x0), fy(t.y0));
    gl.End();
    // The call returns only after drawing ends, so the layer is in the back buffer before the
    // caller's context is restored and presents.
    gl.Finish();
    return true;
}

}  // namespace subtitle
