// Console commands that show a port's state: status and statistics,
// the recorded decoder mode, file playback figures and the OSD state.
#include <array>
#include <cstdio>

#include "console/console.h"
#include "devproxy.h"
#include "nexoplay/nexoplay.h"
#include "nexoplay/portcalls.h"
#include "portframe.h"
#include "vxdecode/vxvideodecode.h"

using namespace nexocon;  // the console's helpers

namespace {

// The built-in back end's part of the status: its window, sub-module ports,
// input positions, auto stop flag, decoder buffer and status block.
void ShowProxy(CVXDevProxy& p) {
    ZPrint("     video Wnd:%x；\n", static_cast<unsigned>(p.PlayWnd()));
    ZPrint("     VidDecPort:%d; VidPlayPort:%d; AudDecPort:%d; AudPlayPort:%d-%d-%d; AudCapPort:%d\n", p.VdPort(),
           p.VpPort(), p.AdPort(), p.ApPort(0), p.ApPort(1), p.ApPort(2), p.AcPort());
    const std::array<i32, 3> lines = p.InputLines();
    ZPrint("     input line %d %d %d\n", lines[0], lines[1], lines[2]);
    ZPrint("     auto dec stop: %d\n", p.AutoDecStopped());
    // The decoder is asked for its buffered frame count only when a decoder port exists; -1 marks
    // none, and 0 is printed in that case.
    ZPrint("     VideoDec buf Num:%d\n\n", p.VdPort() != -1 ? VXVD_GetBufFrameNum(p.VdPort()) : 0);
    p.ShowDecoderStatus();
}

// Prints every field of the extended statistics in a fixed order, video first and then audio. The
// u32 counters are cast to int to match %d, so a count above INT_MAX would print as negative.
void ShowStatis(const TVxvDecStatisEx& s) {
    ZPrint("\n*************DecoderStatis*************\n");
    ZPrint("     video dec rate:%d\n", s.byVideoFrameRate);
    ZPrint("     video dec bitRate:%d\n", s.wVideoBitRate);
    ZPrint("     video recv frame num:%d\n", static_cast<int>(s.dwVideoRecvFrame));
    ZPrint("     video lose frame num:%d\n", static_cast<int>(s.dwVideoLoseFrame));
    ZPrint("     video lose persent:%d%%\n", s.wVideoLoseRatio);
    ZPrint("     video random frame:%d\n", static_cast<int>(s.dwOutOfOrder));
    ZPrint("     video index lose frame:%d\n", static_cast<int>(s.dwIndexLose));
    ZPrint("     video size lose frame:%d\n", static_cast<int>(s.dwSizeLose));
    ZPrint("     video full lose frame:%d\n", static_cast<int>(s.dwFullLose));
    ZPrint("     video dec bitRate per minute:%d\n", static_cast<int>(s.dwAvrVideoBitRate));
    ZPrint("     video for key frame:%d\n", static_cast<int>(s.dwWaitKeyFrame));
    ZPrint("     video width:%d\n", static_cast<int>(s.dwDecdWidth));
    ZPrint("     video height:%d\n", static_cast<int>(s.dwDecdHeight));
    ZPrint("     video dec type:%d(soft:0;hw:1;yuvcb:2;)\n", static_cast<int>(s.dwDecodeType));
    ZPrint("     video render type:%d(d3d:0;ddraw:1;drawdib:2;direct:3)\n", static_cast<int>(s.dwDrawMode));
    ZPrint("     vertical synchronization:%d(0:close,1:open)\n\n", static_cast<int>(s.dwVerticalSync));
    ZPrint("     audio dec bitRate:%d\n", s.wAudioBitRate);
    ZPrint("     audio recv frame num:%d\n", static_cast<int>(s.dwAudioRecvFrame));
    ZPrint("     audio lose frame:%d\n", static_cast<int>(s.dwAudioLoseFrame));
    ZPrint("     audio lose persent:%d%%\n", s.wAudioLoseRatio);
    ZPrint("     audio dec bitRate per minute:%d\n", static_cast<int>(s.dwAvrAudioBitRate));
}

// The key-frame record of DUDOVO_GetKeyFramePos: four 32-bit values.
struct TKeyFramePos {
    u32 dwFilePos;
    u32 dwFrameLen;
    u32 dwFrameNum;
    u32 dwFrameTime;
};
// The record's address is passed to both key-frame calls, which fill four 32-bit values, so its
// size must stay exactly 16 bytes; an added field or padding stops the build here.
static_assert(sizeof(TKeyFramePos) == 16);

// Looks up the port's back end under the port's CFuncLock and prints what its GetOsdParam reports
// for szPath: the window, the set flag and a status value in hexadecimal, then a fixed legend of
// the status bits. An invalid port, or a port with no entry, prints nothing.
void GetOsd(ZepParam nPort, const char* szPath) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    CFuncLock lock(port);
    IDevProxy* p = PortEntry(port);
    if (!p) return;
    DUDOVO_HWND hWnd = 0;
    i32 bSet = 0, status = 0;
    p->GetOsdParam(port, szPath, &hWnd, &bSet, &status);
    NexoDecPrint(0, "[%d]<%s> %p; path: %s, wnd:%x bSet:%d, status: %x\n", port, "nexogetosd", p->m_hModule,
                 szPath ? szPath : "(null)", static_cast<unsigned>(hWnd), bSet, static_cast<unsigned>(status));
    NexoDecPrint(0, "status: DDraw7_Blt:1\n BltFast2\n DDraw2_Surface_Blt4\n DrawDibDraw8\n StretchDIBits:10\n");
    NexoDecPrint(0,
                 "status: StretchBlt20\n BitBlt40\n D3D9Device_Present80\n D3D9SwapChain_Present100\n "
                 "DDraw7_rgbBlt200\n DDraw2_rgbBlt400\n");
}

}  // namespace

// Prints the play rate, the picture size, the built-in back end's part and the extended
// statistics. When DUDOVO_GetDecoderStatisEx does not return 1, only the play rate and "no Statis"
// are shown.
ZEP_API void nexoshow(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    ZPrint("     video play rate:%d\n", DUDOVO_GetCurrentFrameRate(port));
    // The older record is asked for as the console always did; only the
    // newer one is shown.
    TVxvDecStatis plain{};
    DUDOVO_GetDecoderStatis(port, &plain);
    TVxvDecStatisEx s{};
    s.dwSize = sizeof s;
    if (DUDOVO_GetDecoderStatisEx(port, &s) != 1) {
        ZPrint("no Statis\n");
        return;
    }
    ZPrint("\n*************Decoder Statis*************\n");
    i32 width = 0, height = 0;
    DUDOVO_GetPictureSize(port, &width, &height);
    ZPrint("     video render:width%d； Height:%d\n", width, height);
    {
        // The port lock covers only the lookup and ShowProxy; ShowStatis works on the local copy s
        // after the lock is released.
        CFuncLock lock(port);
        IDevProxy* p = PortEntry(port);
        // Only an entry whose m_hModule is DEVPROXY_BUILTIN is cast to CVXDevProxy; any other back
        // end skips this part.
        if (p && p->m_hModule == DEVPROXY_BUILTIN) ShowProxy(*static_cast<CVXDevProxy*>(p));
    }
    ShowStatis(s);
}

// Prints the version text, then runs nexoshow for every port from 0 to kMaxConsolePort inclusive
// that has an entry, then prints the port count read under the library lock.
ZEP_API void nexoshowall() {
    std::array<char, 256> version{};
    // The array is zero-filled and larger than the text GetVersionEx copies, which carries no
    // terminator of its own, so the zeros behind the text end the string; len comes back as the
    // text's length.
    i32 len = static_cast<i32>(version.size() - 1);
    CVXDevProxy::GetVersionEx(version.data(), &len);
    ZPrint("     nexoplay GetVersionEx:%s； len:%d; GetVersion:%x\n", version.data(), len, CVXDevProxy::kVersion);
    for (ZepParam port = 0; port <= nexocon::kMaxConsolePort; ++port) {
        if (!PortEntry(static_cast<i32>(port))) continue;
        ZPrint("\n解码器%.02d\n", static_cast<int>(port));
        nexoshow(port);
    }
    i32 count = 0;
    {
        std::lock_guard lib(LibraryLock());
        count = PortCount();
    }
    ZPrint("\nnexoplay decode num: %d\n", count);
}

ZEP_API void nexogettimer(ZepParam nPort) {
    // WithBuiltIn gives the lambda the port's CVXDevProxy, and the lambda prints the recorded
    // decoder mode and the speed index, on the scale where 4 stands for normal speed.
    nexocon::WithBuiltIn(nPort, "nexogettimer", [](CVXDevProxy& p) {
        ZPrint("记录的解码模式: %d(0-实时模式 1-统计帧率模式 2-固定帧率模式 3-时间戳模式 4-实时均衡模式)\n",
               p.DecoderMode());
        ZPrint("播放速度: %d(div_8:1,div_4:2;div_2:3,1:4,2:5,4:6,8:7,16:8)\n", p.PlaySpeedIndex());
    });
}

// Prints the file playback figures one call after another; both key-frame queries pass 0 and 0 as
// their second and third arguments.
ZEP_API void nexofilestatis(ZepParam nPort) {
    if (!PortOk(nPort)) return;
    const i32 port = Int(nPort);
    const char* cmd = "nexofilestatis";
    ZPrint("[%d]<%s> TotalFrameNum:%d \n", port, cmd, DUDOVO_GetTotalFrameNum(port));
    ZPrint("[%d]<%s> GetTotalTime:%d \n", port, cmd, DUDOVO_GetTotalTime(port));
    TKeyFramePos pos{};
    BOOL32 r = DUDOVO_GetKeyFramePos(port, 0, 0, &pos);
    ZPrint("[%d]<%s> return:%d KeyFramePos:FilePos%d-FrameLen%d-FrameNum%d-FrameTime%d\n", port, cmd, r,
           static_cast<int>(pos.dwFilePos), static_cast<int>(pos.dwFrameLen), static_cast<int>(pos.dwFrameNum),
           static_cast<int>(pos.dwFrameTime));
    // The record is cleared between the two key-frame calls, so a second call that fills nothing
    // prints zeros rather than the first call's values.
    pos = {};
    r = DUDOVO_GetNextKeyFramePos(port, 0, 0, &pos);
    ZPrint("[%d]<%s> return:%d NextKeyFramePos:FilePos%d-FrameLen%d-FrameNum%d-FrameTime%d\n", port, cmd, r,
           static_cast<int>(pos.dwFilePos), static_cast<int>(pos.dwFrameLen), static_cast<int>(pos.dwFrameNum),
           static_cast<int>(pos.dwFrameTime));
    ZPrint("[%d]<%s> PlayPos:%f \n", port, cmd, static_cast<double>(DUDOVO_GetPlayPos(port)));
    ZPrint("[%d]<%s> PlayTime:%d \n", port, cmd, DUDOVO_GetPlayTime(port));
    ZPrint("[%d]<%s> PlayedFrames:%d \n", port, cmd, DUDOVO_GetPlayedFrames(port));
}

ZEP_API void nexogetosd(ZepParam nPort, ZepParam szPath) { GetOsd(nPort, Str(szPath)); }

// Runs GetOsd for each port that has an entry, each with its own path: the prefix "osd" and port 3
// give "osd3.bmp", and a missing prefix gives "3.bmp"; snprintf cuts any path longer than 511
// bytes.
ZEP_API void nexogetosdall(ZepParam szPrefix) {
    for (ZepParam port = 0; port <= nexocon::kMaxConsolePort; ++port) {
        if (!PortEntry(static_cast<i32>(port))) continue;
        char path[512];
        std::snprintf(path, sizeof path, "%s%d.bmp", Str(szPrefix) ? Str(szPrefix) : "", static_cast<int>(port));
        GetOsd(port, path);
    }
}
