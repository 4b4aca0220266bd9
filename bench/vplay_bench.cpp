// 1920x1080 I420 frames drawn into a 1280x720 window through a player port,
// once through each renderer kind (DrawDib-style libyuv + MIT-SHM put,
// OpenGL through GLX with neutral colours and with a colour adjustment,
// MIT-SHM segments and pixmaps), and once with no draw mode chosen (the
// order the display's GL sets), beside GStreamer's ximagesink and ffplay -f
// rawvideo (SDL over X11) showing the same frames in a window of the same
// size on the same display.
// Prints frames per second and CPU per frame of the drawing process (its
// OpenGL threads included) and of the X server.
//   DISPLAY=:N [XSERVER_PID=pid] vplay_bench [frames]
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchclock.h"
#include "testing/rigenv.h"
#include "vxplay/vxvideoplay.h"

namespace {
constexpr int kW = 1920, kH = 1080, kWinW = 1280, kWinH = 720, kDistinct = 30;

// CPU seconds of another process (the X server), from /proc.
double CpuOfPid(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    unsigned long ut = 0, st = 0;
    std::sscanf(s.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st);
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The X server's pid: XSERVER_PID, else its lock file.
int ServerPid() {
    if (const char* p = std::getenv("XSERVER_PID")) return std::atoi(p);
    const char* d = std::getenv("DISPLAY");
    if (!d) return 0;
    const char* colon = std::strchr(d, ':');
    std::ifstream f(std::string("/tmp/.X") + std::to_string(colon ? std::atoi(colon + 1) : 0) + "-lock");
    int pid = 0;
    f >> pid;
    return pid;
}

// Moving bars, so no two neighbouring frames are alike.
std::vector<std::vector<std::uint8_t>> MakeFrames() {
    std::vector<std::vector<std::uint8_t>> frames(kDistinct);
    for (int k = 0; k < kDistinct; ++k) {
        auto& f = frames[k];
        f.resize(static_cast<std::size_t>(kW) * kH * 3 / 2);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) f[static_cast<std::size_t>(y) * kW + x] = static_cast<std::uint8_t>((x + k * 16) & 0xFF);
        for (std::size_t i = static_cast<std::size_t>(kW) * kH; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(64 + k);
    }
    return frames;
}

struct Figures {
    double fps, cpuMsPerFrame, serverMsPerFrame;
};

void Print(const char* name, const Figures& f) {
    std::printf("%-34s %8.1f fps   %6.2f ms CPU/frame   X server %6.2f ms CPU/frame   together %6.2f ms\n", name,
                f.fps, f.cpuMsPerFrame, f.serverMsPerFrame, f.cpuMsPerFrame + f.serverMsPerFrame);
}

// One run through a renderer kind; nBright other than 64 puts the OpenGL
// renderer on its colour program. No vertical sync: as fast as it draws.
Figures RunPlayer(const std::vector<std::vector<std::uint8_t>>& frames, int n, int server, int nMode, int nBright) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {0, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, it.data->root, 0, 0, kWinW, kWinH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      it.data->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, win);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    VXVP_Startup();
    if (nMode >= 0) VXVP_SetDrawMode(nMode);
    int port = -1;
    VXVP_Create(&port);
    VXVP_VerticalSyncEnable(port, 0);
    VXVP_HWND hw = win;
    if (VXVP_Open(port, &hw, kW, kH) != 0) std::fprintf(stderr, "open failed\n");
    VXVP_SetColor(port, 0, nBright, 64, 64, 64);
    auto feed = [&](int i) {
        __tVXFrameInfo f{};
        f.m_pData = const_cast<std::uint8_t*>(frames[i % kDistinct].data());
        f.m_dwLength = static_cast<std::uint32_t>(frames[0].size());
        f.m_dwFrameType = VE_FRAME_I420;
        f.video.m_wWidth = kW;
        f.video.m_wHeight = kH;
        f.video.m_wFrameRate = 25;
        return VXVP_InputVideoData(port, &f, 0);
    };
    for (int i = 0; i < 10; ++i) feed(i);  // warm: buffers and the shared segment made
    const double w0 = WallSeconds(), c0 = CpuSelf(), s0 = CpuOfPid(server);
    int bad = 0;
    for (int i = 0; i < n; ++i) bad += feed(i) != 0;
    const double w1 = WallSeconds(), c1 = CpuSelf(), s1 = CpuOfPid(server);
    if (bad) std::fprintf(stderr, "%d frames failed\n", bad);
    int drawn = -1;
    VXVP_GetDrawMode(port, &drawn);
    if (nMode < 0)
        std::printf("  (no draw mode chosen: drawn by renderer kind %d)\n", drawn);
    else if (drawn != nMode)
        std::fprintf(stderr, "drawn by renderer kind %d, not %d\n", drawn, nMode);
    VXVP_Delete(port);
    VXVP_Cleanup();
    xcb_destroy_window(c, win);
    xcb_disconnect(c);
    return Figures{n / (w1 - w0), (c1 - c0) * 1000 / n, (s1 - s0) * 1000 / n};
}

// The frames written once into a raw file of a new directory; "" on failure.
std::string WriteRaw(const std::vector<std::vector<std::uint8_t>>& frames, std::string* pDir) {
    char dir[] = "/tmp/vplaybenchXXXXXX";
    if (!::mkdtemp(dir)) return "";
    *pDir = dir;
    const std::string raw = std::string(dir) + "/in.yuv";
    std::ofstream f(raw, std::ios::binary);
    for (const auto& fr : frames) f.write(reinterpret_cast<const char*>(fr.data()), static_cast<std::streamsize>(fr.size()));
    return raw;
}

// GStreamer: n 1920x1080 I420 test pictures (colour bars; reading a raw
// file costs GStreamer more than drawing) scaled to 1280x720, converted and
// put by ximagesink (MIT-SHM images) into its own window, as fast as it takes
// them. With bFloor the pictures go to a fakesink: the source's own cost.
Figures RunGst(int n, int server, bool bFloor) {
    const std::string cmd = "gst-launch-1.0 -q videotestsrc pattern=smpte num-buffers=" + std::to_string(n) +
                            " ! video/x-raw,format=I420,width=1920,height=1080,framerate=1000/1 ! " +
                            (bFloor ? std::string("fakesink")
                                    : std::string("videoscale ! video/x-raw,width=1280,height=720 ! videoconvert ! "
                                                  "ximagesink sync=false")) +
                            " </dev/null";
    const double w0 = WallSeconds(), c0 = CpuChildren(), s0 = CpuOfPid(server);
    const int st = rig::Shell(cmd);
    const double w1 = WallSeconds(), c1 = CpuChildren(), s1 = CpuOfPid(server);
    if (st != 0) std::fprintf(stderr, "gst-launch-1.0 exit status %d\n", st);
    return Figures{n / (w1 - w0), (c1 - c0) * 1000 / n, (s1 - s0) * 1000 / n};
}

Figures RunFfplay(const std::vector<std::vector<std::uint8_t>>& frames, int n, int server) {
    std::string dir;
    const std::string raw = WriteRaw(frames, &dir);
    if (raw.empty()) return {};
    const int loops = (n + kDistinct - 1) / kDistinct;
    // As fast as it will show them: a high frame rate and no dropped frames.
    const std::string cmd = "ffplay -v error -nostats -an -f rawvideo -pixel_format yuv420p -video_size 1920x1080 "
                            "-framerate 1000 -noframedrop -x 1280 -y 720 -loop " +
                            std::to_string(loops) + " -autoexit " + raw + " </dev/null";
    const double w0 = WallSeconds(), c0 = CpuChildren(), s0 = CpuOfPid(server);
    const int st = rig::Shell(cmd);
    const double w1 = WallSeconds(), c1 = CpuChildren(), s1 = CpuOfPid(server);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (st != 0) std::fprintf(stderr, "ffplay exit status %d\n", st);
    const int shown = loops * kDistinct;
    return Figures{shown / (w1 - w0), (c1 - c0) * 1000 / shown, (s1 - s0) * 1000 / shown};
}
}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "set DISPLAY to a test display (Xvfb)\n");
        return 1;
    }
    const int n = argc > 1 ? std::atoi(argv[1]) : 600;
    const int server = ServerPid();
    const auto frames = MakeFrames();
    std::printf("%d frames of 1920x1080 I420 into a 1280x720 window on %s\n", n, std::getenv("DISPLAY"));
    // First: later runs choose a draw mode for the rest of the process.
    Print("no draw mode chosen (default order)", RunPlayer(frames, n, server, -1, 64));
    Print("DrawDib-style (libyuv + MIT-SHM put)", RunPlayer(frames, n, server, VP_RENDER_DRAWDIB, 64));
    Print("Direct3D-style (OpenGL, neutral)", RunPlayer(frames, n, server, VP_RENDER_D3D, 64));
    Print("Direct3D-style (OpenGL, brightness 80)", RunPlayer(frames, n, server, VP_RENDER_D3D, 80));
    Print("DirectDraw-style (MIT-SHM pixmap)", RunPlayer(frames, n, server, VP_RENDER_DDRAW, 64));
    const Figures gst = RunGst(n, server, false), gstFloor = RunGst(n, server, true);
    Print("gst-launch-1.0 ... ! ximagesink", gst);
    Print("  its source alone (! fakesink)", gstFloor);
    Print("  ximagesink pipeline above its source",
          Figures{gst.fps, gst.cpuMsPerFrame - gstFloor.cpuMsPerFrame, gst.serverMsPerFrame - gstFloor.serverMsPerFrame});
    Print("ffplay -f rawvideo (SDL over X11)", RunFfplay(frames, n, server));
    return 0;
}
