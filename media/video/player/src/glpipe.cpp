// Draws the picture with OpenGL shaders sharing one vertex stage, which maps pixel positions to
// clip space and flips rows when asked. A copy program draws 32-bit textures, a colour program
// builds RGB from three plane textures with contrast, brightness and a matrix, and an OSD program
// leaves black out. Build must run first with the context current; the colour and OSD programs are
// linked on first use. BeginWindow and BeginBackBuffer pick where draws go, and the target flag
// and sizes they set steer Quad, Fill and DrawTransSurface. Release deletes the GL objects and
// Forget only zeroes the names.
#define GL_GLEXT_PROTOTYPES 1
#include "glpipe.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>

namespace {
// Window positions in pixels, pixel centres at whole numbers; rows counted
// from the top in the window and in every texture alike.
constexpr const char* kVertex = R"(#version 120
attribute vec2 aPos;
attribute vec2 aTex;
uniform vec2 uSize;
uniform float uFlipY;
varying vec2 vTex;
void main() {
    vTex = aTex;
    gl_Position = vec4((aPos.x + 0.5) / uSize.x * 2.0 - 1.0, uFlipY * (1.0 - (aPos.y + 0.5) / uSize.y * 2.0), 0.0, 1.0);
}
)";

// Used for the plain picture, each smooth-downscale step and the back buffer shown on the window.
constexpr const char* kCopy = R"(#version 120
uniform sampler2D Tex0S;
varying vec2 vTex;
void main() { gl_FragColor = texture2D(Tex0S, vTex); }
)";

// Contrast, brightness and the colour matrix on the picture's Y, U, V.
constexpr const char* kColor = R"(#version 120
uniform sampler2D YTextue;
uniform sampler2D UTextue;
uniform sampler2D VTextue;
uniform mat3 colorMatrix;
uniform float nContrast;
uniform float nBright;
varying vec2 vTex;
void main() {
    float Y = texture2D(YTextue, vTex).r;
    float U = texture2D(UTextue, vTex).r - 0.5;
    float V = texture2D(VTextue, vTex).r - 0.5;
    float k = nContrast <= 64.0 ? nContrast / 64.0 : 1.0 + (nContrast - 64.0) * 0.00625;
    float Y1 = k * Y, U1 = k * U, V1 = k * V;
    float Y2 = Y1, U2 = U1, V2 = V1;
    if (nBright != 64.0) {
        float g, o, z;
        if (nBright < 64.0) {
            g = nBright / 64.0; o = 30.0 - 0.46875 * nBright; z = 1.0;
        } else {
            g = 2.0 - nBright / 64.0; o = 3.984375 * nBright - 255.0; z = 0.7;
        }
        Y2 = g * Y1 + o / 255.0;
        if (Y1 > 0.05) {
            U2 = z * g * Y2 * U1 / Y1;
            V2 = z * g * Y2 * V1 / Y1;
        }
    }
    Y2 = clamp(Y2, 0.0, 1.0);
    U2 = clamp(U2, -0.436, 0.436);
    V2 = clamp(V2, -0.615, 0.615);
    vec3 rgb = vec3(Y2 + 1.13983 * V2, Y2 - 0.39465 * U2 - 0.58060 * V2, Y2 + 2.03211 * U2);
    gl_FragColor = vec4(clamp(rgb * colorMatrix, 0.0, 1.0), 1.0);
}
)";

// Black OSD pixels are transparent.
constexpr const char* kOsd = R"(#version 120
uniform sampler2D Tex0S;
varying vec2 vTex;
void main() {
    vec3 c = texture2D(Tex0S, vTex).rgb;
    if (c.r + c.g + c.b == 0.0) discard;
    gl_FragColor = vec4(c, 1.0);
}
)";

// Returns 0 after logging the compiler's message; the zeroed buffer and the size minus one keep
// the message terminated.
GLuint Compile(GLenum kind, const char* src, int nPort) {
    const GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char szLog[512] = {};
        glGetShaderInfoLog(s, sizeof szLog - 1, nullptr, szLog);
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> shader: %s", nPort, "CGLPipe::Build", szLog);
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Each program compiles its own copy of the shared vertex shader; the fragment shader is compiled
// only when that succeeds.
GLuint Link(const char* szFrag, int nPort) {
    const GLuint vs = Compile(GL_VERTEX_SHADER, kVertex, nPort);
    const GLuint fs = vs ? Compile(GL_FRAGMENT_SHADER, szFrag, nPort) : 0;
    if (!fs) {
        if (vs) glDeleteShader(vs);
        return 0;
    }
    const GLuint p = glCreateProgram();
    glAttachShader(p, vs);
    glAttachShader(p, fs);
    // Bound before linking so positions are attribute 0 and texture places attribute 1, the slots
    // Quad feeds.
    glBindAttribLocation(p, 0, "aPos");
    glBindAttribLocation(p, 1, "aTex");
    glLinkProgram(p);
    // Safe to delete once linked: the program keeps what it needs, and the shaders go when it
    // does.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> program link failed", nPort, "CGLPipe::Build");
        glDeleteProgram(p);
        return 0;
    }
    // Samplers on fixed units: Y, U, V on 0, 1, 2; single textures on 0.
    glUseProgram(p);
    const char* names[] = {"YTextue", "UTextue", "VTextue", "Tex0S"};
    const GLint units[] = {0, 1, 2, 0};
    // Names a program lacks give -1 and are skipped, so one table serves every program.
    for (int i = 0; i < 4; ++i)
        if (GLint loc = glGetUniformLocation(p, names[i]); loc >= 0) glUniform1i(loc, units[i]);
    glUseProgram(0);
    return p;
}

void SetFilter(GLenum f) {
    // Both filters without mipmaps: these textures have only level 0, and a mipmapped minifying
    // filter would leave them incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(f));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(f));
}

GLuint NewTexture() {
    GLuint t = 0;
    glGenTextures(1, &t);
    // The new texture stays bound; EnsureTarget relies on this to give it storage.
    glBindTexture(GL_TEXTURE_2D, t);
    SetFilter(GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    return t;
}

// The quad of a whole-rectangle draw: r in target pixels, texture (u0, v0)-(u1, v1).
void RectQuad(const TVXVPRect& r, float u0, float v0, float u1, float v1, TVpQuadCorner q[4]) {
    // Corners sit half a pixel up-left, and the vertex shader adds half back, so edges land on
    // whole pixels: left 0 and right 800 in an 800-wide target map to clip x -1 and +1.
    const float l = static_cast<float>(r.left) - 0.5f, t = static_cast<float>(r.top) - 0.5f;
    const float rr = static_cast<float>(r.right) - 0.5f, b = static_cast<float>(r.bottom) - 0.5f;
    q[0] = {l, t, u0, v0};
    q[1] = {rr, t, u1, v0};
    q[2] = {rr, b, u1, v1};
    q[3] = {l, b, u0, v1};
}
}  // namespace

bool CGLPipe::Build(int nPort) {
    // The port is kept even when already built, so later lazy links log under the current port.
    m_nPort = nPort;
    if (Built()) return true;
    // A plain texture copy: what Mesa's software rasteriser draws fastest.
    // The colour and OSD programs are built on first use.
    m_progCopy = Link(kCopy, nPort);
    if (!m_progCopy) return false;
    glGenBuffers(1, &m_vbo);
    for (auto& t : m_aPlane) t = NewTexture();
    m_rgbTex = NewTexture();
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    // Byte alignment lets odd-width planes upload without row padding, such as a chroma plane 3
    // bytes wide.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    return true;
}

void CGLPipe::ReleaseColor() {
    if (m_progColor) glDeleteProgram(m_progColor);
    m_progColor = 0;
}

void CGLPipe::SetColor(const TVpMat4& m, int nContrast, int nBright) {
    // Links on first use; if the link fails the call does nothing and ColorBuilt stays false.
    // Contrast 64 leaves levels unchanged, 32 halves them and 128 scales by 1.4.
    if (!m_progColor) m_progColor = Link(kColor, m_nPort);
    if (!m_progColor) return;
    float a[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[i * 3 + j] = m.m[i][j];
    glUseProgram(m_progColor);
    // Rows as stored: the program multiplies (R, G, B) as a row vector.
    glUniformMatrix3fv(glGetUniformLocation(m_progColor, "colorMatrix"), 1, GL_TRUE, a);
    glUniform1f(glGetUniformLocation(m_progColor, "nContrast"), static_cast<float>(nContrast));
    glUniform1f(glGetUniformLocation(m_progColor, "nBright"), static_cast<float>(nBright));
    glUseProgram(0);
}

void CGLPipe::DeleteTarget(TTarget& t) {
    if (t.fbo) glDeleteFramebuffers(1, &t.fbo);
    if (t.tex) glDeleteTextures(1, &t.tex);
    t = TTarget{};
}

void CGLPipe::Release() {
    ReleaseColor();
    for (GLuint* p : {&m_progCopy, &m_progOsd})
        if (*p) glDeleteProgram(*p);
    if (m_vbo) glDeleteBuffers(1, &m_vbo);
    // All three plane names go at once; GL ignores zero names there.
    glDeleteTextures(3, m_aPlane);
    if (m_rgbTex) glDeleteTextures(1, &m_rgbTex);
    if (m_osdTex) glDeleteTextures(1, &m_osdTex);
    for (auto& t : m_aTarget) DeleteTarget(t);
    DeleteTarget(m_back);
    // Zeroing sizes as well makes the next upload and target allocate anew.
    Forget();
}

void CGLPipe::Forget() {
    m_progCopy = m_progColor = m_progOsd = 0;
    m_vbo = 0;
    for (auto& t : m_aPlane) t = 0;
    m_nTexW = m_nTexH = 0;
    m_rgbTex = 0;
    m_nRgbW = m_nRgbH = 0;
    for (auto& t : m_aTarget) t = TTarget{};
    m_back = TTarget{};
    m_bToBack = false;
    m_osdTex = 0;
    m_nOsdW = m_nOsdH = 0;
}

bool CGLPipe::UploadI420(const u8* p, int w, int h) {
    // Chroma sizes round up: 5 x 3 gives 3 x 2. In 640 x 480 the U plane starts at 307200 and V at
    // 384000.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    const u8* planes[3] = {p, p + static_cast<std::size_t>(w) * h, p + static_cast<std::size_t>(w) * h + cw * ch};
    const int pw[3] = {w, cw, cw}, ph[3] = {h, ch, ch};
    // A new size gets fresh storage; the same size overwrites in place.
    const bool bNew = w != m_nTexW || h != m_nTexH;
    for (int i = 0; i < 3; ++i) {
        glBindTexture(GL_TEXTURE_2D, m_aPlane[i]);
        if (bNew)
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, pw[i], ph[i], 0, GL_RED, GL_UNSIGNED_BYTE, planes[i]);
        else
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, pw[i], ph[i], GL_RED, GL_UNSIGNED_BYTE, planes[i]);
    }
    if (glGetError() != GL_NO_ERROR) {
        // Sizes zeroed on error so the next upload allocates again.
        m_nTexW = m_nTexH = 0;
        return false;
    }
    m_nTexW = w;
    m_nTexH = h;
    return true;
}

bool CGLPipe::UploadArgb(const u8* p, int w, int h) {
    glBindTexture(GL_TEXTURE_2D, m_rgbTex);
    if (w != m_nRgbW || h != m_nRgbH)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, p);
    else
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, p);
    // Same rule as the plane upload: a failure zeroes the size so storage is remade.
    if (glGetError() != GL_NO_ERROR) {
        m_nRgbW = m_nRgbH = 0;
        return false;
    }
    m_nRgbW = w;
    m_nRgbH = h;
    return true;
}

void CGLPipe::BeginWindow(int W, int H) {
    m_nWinW = W;
    m_nWinH = H;
    // Leaves back-buffer mode, so draws and fills use the window's bottom-up rows again.
    m_bToBack = false;
    BindDrawTarget();
}

void CGLPipe::BindDrawTarget() {
    glBindFramebuffer(GL_FRAMEBUFFER, m_bToBack ? m_back.fbo : 0);
    glViewport(0, 0, m_nWinW, m_nWinH);
}

bool CGLPipe::BeginBackBuffer(int bw, int bh, int W, int H) {
    if (!EnsureTarget(m_back, bw, bh)) return false;
    // The back buffer may be larger than the picture; only its W x H corner is drawn and later
    // shown.
    m_nBackW = W;
    m_nBackH = H;
    m_nWinW = W;
    m_nWinH = H;
    m_bToBack = true;
    BindDrawTarget();
    return true;
}

bool CGLPipe::ShowBackBuffer(int W, int H) {
    if (!m_back.tex) return false;
    // Switches to the window first, so the back buffer is read, not drawn to.
    BeginWindow(W, H);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_back.tex);
    SetFilter(GL_LINEAR);
    TVpQuadCorner q[4];
    // Only the used corner is sampled: 800 x 600 in a 1024 x 1024 buffer gives u1 = 0.78125 and v1
    // = 0.5859375.
    RectQuad(TVXVPRect{0, 0, W, H}, 0, 0, static_cast<float>(m_nBackW) / static_cast<float>(m_back.w),
             static_cast<float>(m_nBackH) / static_cast<float>(m_back.h), q);
    Quad(m_progCopy, q, W, H, true);
    return glGetError() == GL_NO_ERROR;
}

void CGLPipe::Quad(GLuint prog, const TVpQuadCorner q[4], int W, int H, bool bWindow) {
    // Fan order: top-left, top-right, bottom-right, bottom-left.
    glBindBuffer(GL_ARRAY_BUFFER, m_vbo);
    // The four corners are uploaded anew for every quad.
    glBufferData(GL_ARRAY_BUFFER, sizeof(TVpQuadCorner) * 4, q, GL_STREAM_DRAW);
    glUseProgram(prog);
    glUniform2f(glGetUniformLocation(prog, "uSize"), static_cast<float>(W), static_cast<float>(H));
    // Textures, the back buffer among them, keep the picture's top row first.
    glUniform1f(glGetUniformLocation(prog, "uFlipY"), bWindow && !m_bToBack ? 1.0f : -1.0f);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(TVpQuadCorner), nullptr);
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(TVpQuadCorner),
                          reinterpret_cast<const void*>(offsetof(TVpQuadCorner, u)));
    glDrawArrays(GL_TRIANGLE_FAN, 0, 4);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glUseProgram(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void CGLPipe::BindPlanes(bool bPoint) {
    // Counts down so unit 0 is the active unit when done, as later single-texture binds expect.
    for (int i = 2; i >= 0; --i) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
        glBindTexture(GL_TEXTURE_2D, m_aPlane[i]);
        SetFilter(bPoint ? GL_NEAREST : GL_LINEAR);
    }
}

bool CGLPipe::EnsureTarget(TTarget& t, int w, int h) {
    // Reused when the size matches; any other size remakes texture and framebuffer.
    if (t.tex && t.w == w && t.h == h) return true;
    if (t.tex)
        NexoPrintLog(NEXO_LOG_DEBUG, kVpTag, "[%d]<%s> transsurface release %dx%d to %dx%d", m_nPort,
                     "CD3DShowRect::DrawTransSurface", t.w, t.h, w, h);
    DeleteTarget(t);
    t.tex = NewTexture();
    // Storage only, no pixels: each step draws the whole target.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &t.fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.tex, 0);
    const bool ok = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    // Unbound after the check; callers bind the target they draw to.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!ok) {
        NexoPrintLog(NEXO_LOG_ERROR, kVpTag, "[%d]<%s> CreateRenderTarget failed %x", m_nPort,
                     "CD3DShowRect::DrawTransSurface", 0);
        DeleteTarget(t);
        return false;
    }
    t.w = w;
    t.h = h;
    return true;
}

bool CGLPipe::DrawTransSurface(const TVXVPRect& src, const TVXVPRect& dst, bool bPoint, bool bSmooth,
                               std::vector<TVpSize>* pSteps) {
    pSteps->clear();
    // Needs a successful UploadArgb first.
    if (!m_nRgbW || !m_nRgbH) return false;
    const int sw = src.right - src.left, sh = src.bottom - src.top;
    const int dw = dst.right - dst.left, dh = dst.bottom - dst.top;
    // Texture places of the source rectangle in the picture's texture.
    float u0 = static_cast<float>(src.left) / static_cast<float>(m_nRgbW);
    float v0 = static_cast<float>(src.top) / static_cast<float>(m_nRgbH);
    float u1 = static_cast<float>(src.right) / static_cast<float>(m_nRgbW);
    float v1 = static_cast<float>(src.bottom) / static_cast<float>(m_nRgbH);
    GLuint srcTex = m_rgbTex;
    glActiveTexture(GL_TEXTURE0);
    if (bSmooth) {
        const std::vector<TVpSize> steps = VpZoomChain(sw, sh, dw, dh);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            // Targets alternate, so each step reads the previous one and writes the other; after
            // the first step the whole texture, 0 to 1, is the source.
            TTarget& t = m_aTarget[i % 2];
            const TVpSize sz = steps[i];
            if (!EnsureTarget(t, sz.w, sz.h)) return false;
            glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
            glViewport(0, 0, sz.w, sz.h);
            glBindTexture(GL_TEXTURE_2D, srcTex);
            SetFilter(GL_LINEAR);
            TVpQuadCorner q[4];
            RectQuad(TVXVPRect{0, 0, sz.w, sz.h}, u0, v0, u1, v1, q);
            Quad(m_progCopy, q, sz.w, sz.h, false);
            pSteps->push_back(sz);
            srcTex = t.tex;
            u0 = v0 = 0;
            u1 = v1 = 1;
        }
        // Restores the window or back buffer and its viewport, which the steps replaced.
        BindDrawTarget();
    }
    glBindTexture(GL_TEXTURE_2D, srcTex);
    SetFilter(bPoint ? GL_NEAREST : GL_LINEAR);
    TVpQuadCorner q[4];
    RectQuad(dst, u0, v0, u1, v1, q);
    // The last pass uses the current draw target's size, not the step size.
    Quad(m_progCopy, q, m_nWinW, m_nWinH, true);
    return glGetError() == GL_NO_ERROR;
}

void CGLPipe::DrawColor(const TVpQuadCorner aQuad[4]) {
    // Does nothing until SetColor has linked the program.
    if (!m_progColor) return;
    BindPlanes(false);
    Quad(m_progColor, aQuad, m_nWinW, m_nWinH, true);
}

void CGLPipe::Fill(int x, int y, int w, int h, u8 r, u8 g, u8 b) {
    glEnable(GL_SCISSOR_TEST);
    // Window rows count from the bottom: with H = 600, a 50-row fill at y = 0 becomes scissor y
    // 550. The back buffer's rows already run top-first.
    glScissor(x, m_bToBack ? y : m_nWinH - y - h, w, h);
    glClearColor(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

bool CGLPipe::DrawOsd(const u8* pPixels, int w, int h, bool bTopDown, const TVXVPRect& rc, bool bNew) {
    if (!m_progOsd && !(m_progOsd = Link(kOsd, m_nPort))) return false;
    // A new texture has no storage, so it must be uploaded whatever bNew says.
    if (!m_osdTex) {
        m_osdTex = NewTexture();
        bNew = true;
    }
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, m_osdTex);
    SetFilter(GL_NEAREST);
    // Pixels are uploaded again only when asked or when the size changed; otherwise the last OSD
    // is redrawn.
    if (bNew || w != m_nOsdW || h != m_nOsdH) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pPixels);
        m_nOsdW = w;
        m_nOsdH = h;
    }
    TVpQuadCorner q[4];
    // Stored bottom row first: the texture's first row is the picture's last.
    if (bTopDown)
        RectQuad(rc, 0, 0, 1, 1, q);
    else
        RectQuad(rc, 0, 1, 1, 0, q);
    Quad(m_progOsd, q, m_nWinW, m_nWinH, true);
    return glGetError() == GL_NO_ERROR;
}
