#pragma once
// The layer drawn over a back buffer as a blended textured quad, in a
// context of the hook's own: shared by the GLX and the EGL presentation
// hooks, which each make their context current and restore the caller's.
#include <GL/gl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "osdlayer.h"

namespace subtitle {

// The GL calls the quad needs, taken with the window system's
// GetProcAddress from the libraries the renderer loaded (the hook links
// no GL library).
struct TGlQuadFuncs {
    bool bOk = false;
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*Enable)(GLenum) = nullptr;
    void (*BlendFunc)(GLenum, GLenum) = nullptr;
    void (*GenTextures)(GLsizei, GLuint*) = nullptr;
    void (*BindTexture)(GLenum, GLuint) = nullptr;
    void (*TexParameteri)(GLenum, GLenum, GLint) = nullptr;
    void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) = nullptr;
    void (*PixelStorei)(GLenum, GLint) = nullptr;
    void (*Begin)(GLenum) = nullptr;
    void (*End)() = nullptr;
    void (*TexCoord2f)(GLfloat, GLfloat) = nullptr;
    void (*Vertex2f)(GLfloat, GLfloat) = nullptr;
    void (*Color4f)(GLfloat, GLfloat, GLfloat, GLfloat) = nullptr;
    void (*DrawBuffer)(GLenum) = nullptr;
    void (*Finish)() = nullptr;
};
using PFN_GetGlProc = void* (*)(const char* szName);
// bOk when every call was found.
TGlQuadFuncs LoadGlQuadFuncs(PFN_GetGlProc getProc);

// The texture of one own context: the ink box [x0, x1) x [y0, y1) of the
// layer built under qwLayerId.
struct TQuadTexture {
    GLuint tex = 0;
    std::uint64_t qwLayerId = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Draws the layer over the back buffer of the current w x h drawable: only
// the quad of its ink box, so that software GL blends no more than the OSD
// covers; the texture is uploaded only when the layer changed. Waits for
// the drawing to finish (the caller's context presents next).
bool DrawLayerQuad(const TGlQuadFuncs& gl, TQuadTexture& t, const COsdLayer& layer, std::uint64_t qwLayerId, int w,
                   int h);

// A context of the hook's own for one display and configuration, with its
// texture. m_cs is held while the context is current on a thread.
template <class Ctx>
struct TOwnGlContext {
    const void* pDisplay = nullptr;
    int nConfigId = 0;
    Ctx ctx{};
    TQuadTexture tex;
    std::mutex m_cs;
};

// The own contexts, kept for the process.
template <class Ctx>
class COwnGlContexts {
public:
    // The context for the display and configuration; made with make() (a
    // null context: none) when there is none yet.
    template <class Make>
    TOwnGlContext<Ctx>* Get(const void* pDisplay, int nConfigId, Make make) {
        std::lock_guard lock(m_cs);
        for (auto& c : m_list)
            if (c->pDisplay == pDisplay && c->nConfigId == nConfigId) return c.get();
        const Ctx ctx = make();
        if (!ctx) return nullptr;
        auto c = std::make_unique<TOwnGlContext<Ctx>>();
        c->pDisplay = pDisplay;
        c->nConfigId = nConfigId;
        c->ctx = ctx;
        m_list.push_back(std::move(c));
        return m_list.back().get();
    }

private:
    std::mutex m_cs;  // guards m_list
    std::vector<std::unique_ptr<TOwnGlContext<Ctx>>> m_list;
};

}  // namespace subtitle
