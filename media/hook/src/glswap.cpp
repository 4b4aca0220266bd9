#include "glswap.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <vector>

#include "drawhooks.h"
#include "osdlayer.h"
#include "xcompose.h"
// Last: Xlib's macros (None, Bool) would meet the names above.
#include <GL/gl.h>
#include <GL/glx.h>

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif

namespace subtitle {

PFN_glXSwapBuffers Real_glXSwapBuffers = nullptr;

namespace {

// The GLX and GL calls the hook makes, taken from the libraries the
// renderer loaded (the hook links neither).
struct TGl {
    bool bOk = false;
    GLXContext (*GetCurrentContext)() = nullptr;
    GLXDrawable (*GetCurrentDrawable)() = nullptr;
    GLXDrawable (*GetCurrentReadDrawable)() = nullptr;
    Display* (*GetCurrentDisplay)() = nullptr;
    Bool (*MakeContextCurrent)(Display*, GLXDrawable, GLXDrawable, GLXContext) = nullptr;
    int (*QueryContext)(Display*, GLXContext, int, int*) = nullptr;
    void (*QueryDrawable)(Display*, GLXDrawable, int, unsigned*) = nullptr;
    GLXFBConfig* (*ChooseFBConfig)(Display*, int, const int*, int*) = nullptr;
    GLXContext (*CreateNewContext)(Display*, GLXFBConfig, int, GLXContext, Bool) = nullptr;
    void (*Viewport)(GLint, GLint, GLsizei, GLsizei) = nullptr;
    void (*Enable)(GLenum) = nullptr;
    void (*Disable)(GLenum) = nullptr;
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
    void* (*XFree)(void*) = nullptr;
};

const TGl& Gl() {
    static const TGl s_gl = [] {
        TGl g;
        void* glx = dlopen("libGLX.so.0", RTLD_NOW | RTLD_NOLOAD);
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!glx || !x11) return g;
        using PFN_GetProc = void* (*)(const GLubyte*);
        const auto getProc = reinterpret_cast<PFN_GetProc>(dlsym(glx, "glXGetProcAddress"));
        if (!getProc) return g;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(getProc(reinterpret_cast<const GLubyte*>(name)));
            return fn != nullptr;
        };
        g.XFree = reinterpret_cast<void* (*)(void*)>(dlsym(x11, "XFree"));
        g.bOk = g.XFree && get(g.GetCurrentContext, "glXGetCurrentContext") &&
                get(g.GetCurrentDrawable, "glXGetCurrentDrawable") &&
                get(g.GetCurrentReadDrawable, "glXGetCurrentReadDrawable") &&
                get(g.GetCurrentDisplay, "glXGetCurrentDisplay") &&
                get(g.MakeContextCurrent, "glXMakeContextCurrent") && get(g.QueryContext, "glXQueryContext") &&
                get(g.QueryDrawable, "glXQueryDrawable") && get(g.ChooseFBConfig, "glXChooseFBConfig") &&
                get(g.CreateNewContext, "glXCreateNewContext") && get(g.Viewport, "glViewport") &&
                get(g.Enable, "glEnable") && get(g.Disable, "glDisable") && get(g.BlendFunc, "glBlendFunc") &&
                get(g.GenTextures, "glGenTextures") && get(g.BindTexture, "glBindTexture") &&
                get(g.TexParameteri, "glTexParameteri") && get(g.TexImage2D, "glTexImage2D") &&
                get(g.PixelStorei, "glPixelStorei") &&
                get(g.Begin, "glBegin") && get(g.End, "glEnd") && get(g.TexCoord2f, "glTexCoord2f") &&
                get(g.Vertex2f, "glVertex2f") && get(g.Color4f, "glColor4f") && get(g.DrawBuffer, "glDrawBuffer") &&
                get(g.Finish, "glFinish");
        // The libraries stay loaded while the renderer that called us uses them.
        dlclose(glx);
        dlclose(x11);
        return g;
    }();
    return s_gl;
}

// The hook's own context for one display and frame-buffer configuration,
// with its texture: the ink box [x0, x1) x [y0, y1) of the layer built
// under qwLayerId. m_cs is held while the context is current on a thread.
struct TOwnContext {
    Display* dpy = nullptr;
    int nConfigId = 0;
    GLXContext ctx = nullptr;
    GLuint tex = 0;
    u64 qwLayerId = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::mutex m_cs;
};

// Contexts are kept for the process; s_cs guards the list.
TOwnContext* OwnContext(Display* dpy, int nConfigId) {
    static std::mutex s_cs;
    static std::vector<std::unique_ptr<TOwnContext>> s_list;
    std::lock_guard lock(s_cs);
    for (auto& c : s_list)
        if (c->dpy == dpy && c->nConfigId == nConfigId) return c.get();
    const TGl& gl = Gl();
    const int attrs[] = {GLX_FBCONFIG_ID, nConfigId, None};
    int n = 0;
    GLXFBConfig* cfgs = gl.ChooseFBConfig(dpy, DefaultScreen(dpy), attrs, &n);
    if (!cfgs || n < 1) {
        if (cfgs) gl.XFree(cfgs);
        return nullptr;
    }
    GLXContext ctx = gl.CreateNewContext(dpy, cfgs[0], GLX_RGBA_TYPE, nullptr, True);
    gl.XFree(cfgs);
    if (!ctx) return nullptr;
    auto c = std::make_unique<TOwnContext>();
    c->dpy = dpy;
    c->nConfigId = nConfigId;
    c->ctx = ctx;
    s_list.push_back(std::move(c));
    return s_list.back().get();
}

// Draws the layer over the back buffer of a w x h drawable in the own
// context: only the quad of its ink box, so that software GL blends no more
// than the OSD covers.
bool DrawQuad(const TGl& gl, TOwnContext& oc, const COsdLayer& layer, u64 qwLayerId, int w, int h) {
    if (oc.tex == 0) gl.GenTextures(1, &oc.tex);
    gl.BindTexture(GL_TEXTURE_2D, oc.tex);
    // The texture is uploaded only when the layer changed.
    if (oc.qwLayerId != qwLayerId) {
        oc.qwLayerId = qwLayerId;
        if (!InkBox(layer, &oc.x0, &oc.y0, &oc.x1, &oc.y1)) oc.x0 = oc.y0 = oc.x1 = oc.y1 = 0;
        if (oc.x1 > oc.x0) {
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl.PixelStorei(GL_UNPACK_ROW_LENGTH, layer.Width());
            gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, oc.x1 - oc.x0, oc.y1 - oc.y0, 0, GL_BGRA, GL_UNSIGNED_BYTE,
                          layer.Pixels() + static_cast<std::size_t>(oc.y0) * layer.Width() + oc.x0);
        }
    }
    if (oc.x1 <= oc.x0) return true;  // nothing to show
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
    gl.TexCoord2f(0, 1);
    gl.Vertex2f(fx(oc.x0), fy(oc.y1));
    gl.TexCoord2f(1, 1);
    gl.Vertex2f(fx(oc.x1), fy(oc.y1));
    gl.TexCoord2f(1, 0);
    gl.Vertex2f(fx(oc.x1), fy(oc.y0));
    gl.TexCoord2f(0, 0);
    gl.Vertex2f(fx(oc.x0), fy(oc.y0));
    gl.End();
    // The caller's context presents next: this one's drawing is done first.
    gl.Finish();
    return true;
}

}  // namespace

void Mine_glXSwapBuffers(Display* dpy, unsigned long d) {
    DrawSlotLayer(static_cast<std::uint32_t>(d), nullptr, HOOK_FLAG_GLX,
                  [&](const COsdLayer& layer, u64 qwLayerId, int) {
                      const TGl& gl = Gl();
                      if (!gl.bOk || !dpy) return false;
                      GLXContext cur = gl.GetCurrentContext();
                      Display* curDpy = gl.GetCurrentDisplay();
                      const GLXDrawable curDraw = gl.GetCurrentDrawable(), curRead = gl.GetCurrentReadDrawable();
                      // The drawable's configuration: the current context's
                      // when it draws there, else the drawable's own.
                      int nConfigId = 0;
                      if (cur && curDraw == d) {
                          gl.QueryContext(dpy, cur, GLX_FBCONFIG_ID, &nConfigId);
                      } else {
                          unsigned v = 0;
                          gl.QueryDrawable(dpy, d, GLX_FBCONFIG_ID, &v);
                          nConfigId = static_cast<int>(v);
                      }
                      if (nConfigId == 0) return false;
                      TOwnContext* oc = OwnContext(dpy, nConfigId);
                      if (!oc) return false;
                      std::lock_guard lock(oc->m_cs);
                      if (!gl.MakeContextCurrent(dpy, d, d, oc->ctx)) return false;
                      const bool bDrawn = DrawQuad(gl, *oc, layer, qwLayerId, layer.Width(), layer.Height());
                      if (cur)
                          gl.MakeContextCurrent(curDpy ? curDpy : dpy, curDraw, curRead, cur);
                      else
                          gl.MakeContextCurrent(dpy, None, None, nullptr);
                      return bDrawn;
                  });
    // Software GL presents with the X put calls: the picture has its OSD.
    CPassThrough pass;
    Real_glXSwapBuffers(dpy, d);
}

}  // namespace subtitle
