// The time the overlay hook adds to a renderer's drawing calls: XShmPutImage
// of a 1920x1080 picture and glXSwapBuffers of a 1920x1080 window, each
// unhooked, then hooked on a window bound to a bitmap OSD and on an unbound
// window, in one run on a private Xvfb. Figures per call (the call alone,
// and the call with the XSync or glFinish that waits for the server):
// median and 99th percentile in microseconds.
#include "benchclock.h"
#include "gat669api.h"
#include "platform/module.h"
#include "testing/child.h"
#include "vxplay/osdbmp.h"
// Last: Xlib's macros (None, Bool) would meet the names above.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr int kCalls = 400;

double Us() { return WallSeconds() * 1e6; }

struct TFigures {
    SampleFigures call, synced;
};

template <class F, class S>
TFigures Measure(F call, S sync) {
    std::vector<double> a, b;
    for (int i = 0; i < kCalls + 10; ++i) {
        const double t0 = Us();
        call();
        const double t1 = Us();
        sync();
        const double t2 = Us();
        if (i < 10) continue;  // warm-up
        a.push_back(t1 - t0);
        b.push_back(t2 - t0);
    }
    return {SampleStats(a), SampleStats(b)};
}

void Print(const char* what, const TFigures& f) {
    std::printf("%-34s call median %8.1f us p99 %8.1f us | with sync median %8.1f us p99 %8.1f us\n", what,
                f.call.median, f.call.p99, f.synced.median, f.synced.p99);
}

}  // namespace

int main() {
    rig::TChildSpec spec;
    spec.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "3840x1080x24", "-nolisten", "tcp", "-noreset"};
    spec.pipeOut = true;
    rig::Child xvfb;
    std::string n;
    if (!xvfb.Start(spec) || !xvfb.ReadLine(&n, 10000)) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    ::setenv("DISPLAY", (":" + n).c_str(), 1);
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return 1;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window win[2];
    for (int i = 0; i < 2; ++i) {
        win[i] = XCreateWindow(dpy, DefaultRootWindow(dpy), i * kW, 0, kW, kH, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect, &a);
        XMapWindow(dpy, win[i]);
    }
    XSync(dpy, False);

    XShmSegmentInfo shm{};
    XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, nullptr, &shm, kW, kH);
    shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * kH, IPC_CREAT | 0600);
    shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    XShmAttach(dpy, &shm);
    XSync(dpy, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);
    for (int i = 0; i < img->bytes_per_line * kH; ++i) img->data[i] = static_cast<char>(i * 7);

    static const int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
    auto shmPut = [&](Window w) {
        return Measure([&] { XShmPutImage(dpy, w, DefaultGC(dpy, 0), img, 0, 0, 0, 0, kW, kH, False); },
                       [&] { XSync(dpy, False); });
    };
    // Mesa's software renderer starts threads that block every signal: once
    // they exist, no hook can be installed (the hold needs every thread). The
    // unhooked presentation is measured in a forked copy of this process.
    auto swapOn = [&](Display* d, Window w) {
        XVisualInfo* vi = glXChooseVisual(d, DefaultScreen(d), const_cast<int*>(attrs));
        GLXContext ctx = vi ? glXCreateContext(d, vi, nullptr, True) : nullptr;
        if (!ctx) std::exit(1);
        glXMakeCurrent(d, w, ctx);
        return Measure(
            [&] {
                glClear(GL_COLOR_BUFFER_BIT);
                glXSwapBuffers(d, w);
            },
            [&] {
                glFinish();
                XSync(d, False);
            });
    };
    // In the same order as the hooked process: a context on the first
    // window, then a second one on the other window.
    TFigures swapBare{}, swapBare2{};
    {
        rig::TChildSpec fs;
        fs.pipeOut = true;
        rig::Child fork;
        const bool bStarted = fork.Fork(fs, [&] {
            Display* d = XOpenDisplay(nullptr);
            if (!d) return 1;
            const TFigures f = swapOn(d, win[0]), f2 = swapOn(d, win[1]);
            std::printf("%f %f %f %f %f %f %f %f\n", f.call.median, f.call.p99, f.synced.median, f.synced.p99,
                        f2.call.median, f2.call.p99, f2.synced.median, f2.synced.p99);
            std::fflush(stdout);
            return 0;
        });
        std::string line;
        if (!bStarted || !fork.ReadLine(&line, 120000) ||
            std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &swapBare.call.median, &swapBare.call.p99,
                        &swapBare.synced.median, &swapBare.synced.p99, &swapBare2.call.median, &swapBare2.call.p99,
                        &swapBare2.synced.median, &swapBare2.synced.p99) != 8) {
            std::fprintf(stderr, "the unhooked presentation was not measured\n");
            return 1;
        }
        fork.Wait(10000);
    }

    const TFigures shmBare = shmPut(win[0]);

    std::string err;
    void* lib = plat::LoadModule(plat::ProgramFolder() + plat::SharedObjectName("nexogathook.dll"), &err);
    auto set = lib ? reinterpret_cast<PFN_HAPI_SetOsdParam>(plat::ModuleSymbol(lib, "HAPI_SetOsdParam")) : nullptr;
    if (!set) {
        std::fprintf(stderr, "no hook library: %s\n", err.c_str());
        return 1;
    }
    // A 400 x 200 bitmap OSD of a single colour at (100, 100).
    std::vector<u8> bmp(kVpBmpHeaderLen + 400 * 200 * 4, 0x80);
    VpWriteBmpHeader(bmp.data(), 400, 200);
    const u32 fileLen = static_cast<u32>(bmp.size());
    TVXOsdBmpParam p{100, 100, 500, 300, fileLen, bmp.data()};
    if (const int r = set(0, win[0], &p, 1); r != 0) {
        std::fprintf(stderr, "set call failed: %d\n", r);
        return 1;
    }
    const TFigures shmOsd = shmPut(win[0]), shmFree = shmPut(win[1]);
    const TFigures swapOsd = swapOn(dpy, win[0]), swapFree = swapOn(dpy, win[1]);

    std::printf("hook cost, %d calls each, %dx%d, machine shared with other builds\n", kCalls, kW, kH);
    Print("XShmPutImage unhooked", shmBare);
    Print("XShmPutImage hooked, OSD on", shmOsd);
    Print("XShmPutImage hooked, unbound window", shmFree);
    Print("glXSwapBuffers unhooked", swapBare);
    Print("glXSwapBuffers hooked, OSD on", swapOsd);
    Print("glXSwapBuffers unhooked, 2nd context", swapBare2);
    Print("glXSwapBuffers hooked, unbound window", swapFree);
    auto goal = [](const char* what, const TFigures& bare, const TFigures& osd, const TFigures& bareFree,
                   const TFigures& free) {
        std::printf("%s: OSD on %.2fx the unhooked call with sync (goal <= 2x); unbound adds %.1f us to the call "
                    "(goal <= 2 us)\n",
                    what, osd.synced.median / bare.synced.median, free.call.median - bareFree.call.median);
    };
    goal("XShmPutImage", shmBare, shmOsd, shmBare, shmFree);
    goal("glXSwapBuffers", swapBare, swapOsd, swapBare2, swapFree);
    XShmDetach(dpy, &shm);
    XCloseDisplay(dpy);
    return 0;
}
