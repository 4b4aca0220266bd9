// Console commands of a port's picture: display regions and window,
// snapshots, colour, display buffers, decoder buffers and post-processing.
#include <unistd.h>

#include <cstdio>

#include "console/console.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "vxdecode/vxbasecodec.h"
#include "vxplay/vxvideoplay.h"

using namespace nexocon;  // the console's helpers

// The four edge values go into the rectangle in left, top, right, bottom order, and the print
// reads them back from the rectangle, so it shows what each member received; the window handle is
// passed through unchanged together with the region and enable flag.
ZEP_API void nexosetregion(ZepParam nPort, ZepParam nRegion, ZepParam nLeft, ZepParam nTop, ZepParam nRight,
                           ZepParam nBottom, ZepParam hWnd, ZepParam bEnable) {
    if (!PortOk(nPort)) return;
    TVXVPRect rect{Int(nLeft), Int(nTop), Int(nRight), Int(nBottom)};
    const BOOL32 r = DUDOVO_SetDisplayRegion(Int(nPort), Int(nRegion), &rect, hWnd, Int(bEnable));
    // The window value is cut to an unsigned int to match the %x conversion, so only its low 32
    // bits are shown.
    ZPrint("[%d]<%s> return:%d rect:%d-%d-%d-%d Wnd:%x\n", Int(nPort), "nexosetregion", r, rect.left, rect.top,
           rect.right, rect.bottom, static_cast<unsigned>(hWnd));
}

ZEP_API void nexosetvb(ZepParam nPort, ZepParam bEnable) {
    if (!PortOk(nPort)) return;
    const BOOL32 r = DUDOVO_VerticalSyncEnable(Int(nPort), Int(bEnable));
    // The port's last error is printed even when the call succeeded, so it may come from an
    // earlier call.
    ZPrint("[%d]<%s> return:%d enable:%d err:%d\n", Int(nPort), "nexosetvb", r, Int(bEnable), LastError(Int(nPort)));
}

ZEP_API void nexoclrwin(ZepParam nPort, ZepParam nFlag) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> %d eFlag:%d \n", Int(nPort), "nexoclrwin", DUDOVO_ClearWindow(Int(nPort), Int(nFlag)), Int(nFlag));
}

ZEP_API void nexosetangle(ZepParam nPort, ZepParam nAngle) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d angle:%d\n", Int(nPort), "nexosetangle", DUDOVO_SetRotateAngle(Int(nPort), Int(nAngle)),
           Int(nAngle));
    // A fixed legend of the angle values, printed whatever the call returned.
    ZPrint("0度旋转（正常），90度旋转，180旋转，270旋转（目前不予实现），默认为正常\n");
}

ZEP_API void nexogetdrawmode(ZepParam nPort) {
    i32 mode = -1;
    // The mode starts at -1 and is set to -1 again on failure, so a failed query prints -1
    // whatever the call may have written.
    if (!DUDOVO_GetDrawMode(Int(nPort), &mode)) mode = -1;
    ZPrint("[%d]<%s> %d, d3d:0;ddraw:1; drawdib:2\n", Int(nPort), "nexogetdrawmode", mode);
}

ZEP_API void nexosetstreammode(ZepParam nPort, ZepParam nMode) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> return:%d streammode:%d\n", Int(nPort), "nexosetstreammode",
           DUDOVO_SetStreamMode(Int(nPort), Int(nMode)), Int(nMode));
    // A fixed legend of the two stream modes, printed after the result.
    ZPrint("0：实时，1，文件流\n");
}

ZEP_API void nexosnap(ZepParam nPort, ZepParam szPath, ZepParam nPicType, ZepParam hWnd) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    // Two independent steps: a nonzero window shows a snapshot in it, a non-null path saves one to
    // a file of the given picture type; either, both or neither may run, and with neither nothing
    // is printed.
    if (hWnd)
        ZPrint("[%d]<%s> DUDOVO_Snapshot:%d hWnd:%x\n", port, "nexosnap", DUDOVO_Snapshot(port, Int(hWnd)),
               static_cast<unsigned>(hWnd));
    if (Str(szPath))
        ZPrint("[%d]<%s> DUDOVO_SaveSnapshot:%d file: %s\n", port, "nexosnap",
               DUDOVO_SaveSnapshot(port, Str(szPath), Int(nPicType)), Str(szPath));
}

ZEP_API void nexocat(ZepParam nPort, ZepParam szPath, ZepParam nWidth, ZepParam nHeight, ZepParam nType) {
    if (!PortOk(nPort)) return;
    const BOOL32 r = DUDOVO_CatchResizePic(Int(nPort), Str(szPath), Int(nWidth), Int(nHeight), Int(nType));
    // A level-0 line is never above the print level, so it always prints; a missing path shows as
    // "(null)".
    NexoDecPrint(0, "[%d]<%s> return:%d file: %s\n", Int(nPort), "nexocat", r, Shown(szPath));
}

ZEP_API void nexosetcolor(ZepParam nPort, ZepParam nRegion, ZepParam nBright, ZepParam nContrast, ZepParam nSat,
                          ZepParam nHue) {
    if (!PortOk(nPort)) return;
    const BOOL32 r =
        DUDOVO_SetColor(Int(nPort), Int(nRegion), Int(nBright), Int(nContrast), Int(nSat), Int(nHue));
    ZPrint("[%d]<%s> %d region:%d; color:%d-%d-%d-%d\n", Int(nPort), "nexosetcolor", r, Int(nRegion), Int(nBright),
           Int(nContrast), Int(nSat), Int(nHue));
}

ZEP_API void nexogetcolor(ZepParam nPort, ZepParam nRegion) {
    if (!PortOk(nPort)) return;
    // The values start at 0, so any the call leaves unwritten print as 0.
    i32 bright = 0, contrast = 0, sat = 0, hue = 0;
    const BOOL32 r = DUDOVO_GetColor(Int(nPort), Int(nRegion), &bright, &contrast, &sat, &hue);
    ZPrint("[%d]<%s> %d region:%d; color:%d-%d-%d-%d\n", Int(nPort), "nexogetcolor", r, Int(nRegion), bright, contrast,
           sat, hue);
}

ZEP_API void nexorefresh(ZepParam nPort, ZepParam nRegion) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> %d region:%d\n", Int(nPort), "nexorefresh", DUDOVO_RefreshPlay(Int(nPort), Int(nRegion)),
           Int(nRegion));
}

ZEP_API void nexodenoise(ZepParam nPort, ZepParam bEnable, ZepParam nLevel) {
    if (!PortOk(nPort)) return;
    ZPrint("[%d]<%s> %d enable:%d level:%d\n", Int(nPort), "nexodenoise",
           DUDOVO_DenoiseFilter(Int(nPort), Int(bEnable), Int(nLevel)), Int(bEnable), Int(nLevel));
}

// The result goes back to the shell as the command's value instead of being printed.
ZEP_API int nexosetdrawnum(ZepParam nPort, ZepParam nCount) { return DUDOVO_SetDisplayBuf(Int(nPort), Int(nCount)); }

ZEP_API void nexogetdrawnum(ZepParam nPort) {
    // The call's result is ignored; both counts start at 0, so a failed query prints 0 for each.
    i32 count = 0, filled = 0;
    DUDOVO_GetDisplayBuf(Int(nPort), &count, &filled);
    NexoDecPrint(0, "[%d]<%s> max: %d; now: %d\n", Int(nPort), "nexogetdrawnum", count, filled);
}

ZEP_API void nexosethw(ZepParam nPort, ZepParam bOn) {
    const BOOL32 r = DUDOVO_EnableHwAcceleration(Int(nPort), Int(bOn));
    NexoDecPrint(0, "[%d]<%s> set hw: %d, Ret: %d\n", Int(nPort), "nexosethw", Int(bOn), r);
}

ZEP_API void nexogetremain(ZepParam nPort) {
    const i32 port = Int(nPort);
    // Line k is the format for buffer kind k; each line takes the port, the command name and one
    // value.
    static constexpr const char* kLines[] = {
        "[%d]<%s>未解码视频帧数: %d\n",
        "[%d]<%s>cache视频帧数: %d\n",
        "[%d]<%s>未解码buffer已使用size: %d\n",
        "[%d]<%s>cache buffer已使用size: %d\n",
    };
    // Kinds 0..3 are queried one by one, one call and one line each; the bound 4 must match the
    // size of kLines.
    for (i32 kind = 0; kind < 4; ++kind)
        NexoDecPrint(0, kLines[kind], port, "nexogetremain", DUDOVO_GetSourceBufferRemainEx(port, kind));
}

// Asks on the process's own console for the four picture values, each read
// with "%d"; only when its standard input is a terminal, otherwise they are
// 0 and a line says so (nobody could type them).
namespace {
void AskPictureValues(TModuConfig& c) {
    // Without a terminal nothing is read and the four fields keep the 0 the caller's zeroed config
    // gave them.
    if (!::isatty(STDIN_FILENO)) {
        NexoDecPrint(0, "<%s> no terminal on the standard input: picture values 0\n", "nexosetmodu");
        return;
    }
    struct TAsk {
        const char* line;
        i32* value;
    };
    // Each prompt is paired with the config field its answer fills, in the order they are asked.
    const TAsk asks[] = {{"set 亮度调节值\n", &c.nBrightness},
                         {"set 对比度调节值\n", &c.nContrast},
                         {"set 饱和度调节值\n", &c.nSaturation},
                         {"set 色度调节值\n", &c.nHue}};
    for (const TAsk& a : asks) {
        std::fputs(a.line, stdout);
        // The flush puts the prompt on screen before scanf blocks waiting for input.
        std::fflush(stdout);
        int v = 0;
        // A value is stored only when a number was parsed; a non-number stays in the input, so the
        // remaining asks fail the same way and their fields stay 0.
        if (std::scanf("%d", &v) == 1) *a.value = v;
    }
}
}  // namespace

ZEP_API void nexosetmodu(ZepParam nPort, ZepParam dwFlags, ZepParam nDenoise, ZepParam nSharpen, ZepParam nFrc,
                         ZepParam nStab, ZepParam nEnable) {
    const i32 port = Int(nPort);
    const i32 flags = Int(dwFlags);
    // Zero-initialised, so the four picture values are 0 unless VD_MODU_ADJUST asks for them.
    TModuConfig c{};
    c.nDenoise = Int(nDenoise);
    c.nSharpen = Int(nSharpen);
    c.nFrcMode = Int(nFrc);
    c.nStabMode = Int(nStab);
    if (flags & VD_MODU_ADJUST) AskPictureValues(c);
    // On failure a level-0 line adds the last error; the level-1 line below prints in either case.
    if (!DUDOVO_SetModuConfig(port, flags, &c, Int(nEnable)))
        NexoDecPrint(0, "[%d]<%s> mode: 0x%x, denoise: %d, sharp: %d, frc: %d, stab: %d fail: %d\n", port,
                     "nexosetmodu", flags, c.nDenoise, c.nSharpen, c.nFrcMode, c.nStabMode, LastError(port));
    NexoDecPrint(1, "[%d]<%s> mode: 0x%x, denoise: %d, sharp: %d, frc: %d, stab: %d\n", port, "nexosetmodu", flags,
                 c.nDenoise, c.nSharpen, c.nFrcMode, c.nStabMode);
}

ZEP_API void nexogetmodu(ZepParam nPort) {
    const i32 port = Int(nPort);
    i32 flags = 0;
    // Flags and config start at 0, so a failed query prints zeros after its failure line.
    TModuConfig c{};
    if (!DUDOVO_GetModuConfig(port, &flags, &c))
        NexoDecPrint(0, "[%d]<%s> fail: %d\n", port, "nexogetmodu", LastError(port));
    NexoDecPrint(1, "[%d]<%s> mode: 0x%x, denoise: %d, sharp: %d, frc: %d, stab: %d\n", port, "nexogetmodu", flags,
                 c.nDenoise, c.nSharpen, c.nFrcMode, c.nStabMode);
}

// Region k is a dx-by-dy box 2(k+1) steps along the diagonal from (x, y).
ZEP_API void nexosetmoduregion(ZepParam nPort, ZepParam nCount, ZepParam nX, ZepParam nY, ZepParam nDx,
                               ZepParam nDy) {
    const i32 port = Int(nPort);
    // With x=10, y=20, dx=5, dy=4: region 0 is 20-28-25-32 and region 1 is 30-36-35-40; a count of
    // 0 or less sets nothing.
    for (i32 k = 0; k < Int(nCount); ++k) {
        TVXVPRect rect{};
        rect.left = Int(nX) + 2 * (k + 1) * Int(nDx);
        rect.top = Int(nY) + 2 * (k + 1) * Int(nDy);
        rect.right = rect.left + Int(nDx);
        rect.bottom = rect.top + Int(nDy);
        // A failure is printed at level 0 and the loop goes on; the rectangle of every region is
        // printed at level 1.
        if (!DUDOVO_SetModuRegion(port, k, &rect))
            NexoDecPrint(0, "[%d][%d]<%s> fail: %d\n", port, k, "nexosetmoduregion", LastError(port));
        NexoDecPrint(1, "[%d]<%s> region: %d; rect: %d-%d-%d-%d\n", port, "nexosetmoduregion", k, rect.left, rect.top,
                     rect.right, rect.bottom);
    }
}
