// Console commands that switch a built-in port's dump files on (with a
// path) and off (without one).
#include "console/console.h"
#include "devproxy.h"
#include "videoreencode.h"

using namespace nexocon;  // the console's helpers

namespace {

void PrintSwitch(ZepParam nPort, const char* szCmd, i32 nResult, ZepParam szPath) {
    ZPrint("[%d]<%s> return:%d path:%s\n", Int(nPort), szCmd, nResult, Shown(szPath));
}

// Runs the switch on the port's built-in back end and prints its result.
template <class Switch>
void DumpSwitch(ZepParam nPort, const char* szCmd, ZepParam szPath, Switch&& sw) {
    i32 r = 0;
    if (WithBuiltIn(nPort, szCmd, [&](CVXDevProxy& p) { r = sw(p, Str(szPath), Str(szPath) != nullptr); }))
        PrintSwitch(nPort, szCmd, r, szPath);
}

}  // namespace

// The video input dump: P.dat, P.txt, P.info; save type 1 starts new files
// every key-frame interval.
ZEP_API void nexosavebit(ZepParam nPort, ZepParam szPath, ZepParam nSaveType, ZepParam nKeyInterval) {
    DumpSwitch(nPort, "nexosavebit", szPath, [&](CVXDevProxy& p, const char* path, BOOL32 on) {
        return p.SetVideoBitDump(path, on, Int(nSaveType), Int(nKeyInterval));
    });
}

// Kind 0: the re-encoded video dump; other kinds do nothing (result 0).
ZEP_API void nexosavevidencbit(ZepParam nPort, ZepParam szPath, ZepParam nSaveType, ZepParam nKeyInterval,
                               ZepParam nKind) {
    DumpSwitch(nPort, "nexosavevidencbit", szPath, [&](CVXDevProxy& p, const char* path, BOOL32 on) {
        return nKind == 0 ? p.VideoReEncode().SetDump(path, on, Int(nSaveType), Int(nKeyInterval)) : 0;
    });
}

ZEP_API void nexosaveyuv(ZepParam nPort, ZepParam szPath, ZepParam nCount) {
    DumpSwitch(nPort, "nexosaveyuv", szPath, [&](CVXDevProxy& p, const char* path, BOOL32 on) {
        return p.SetYuvDump(path, on, Int(nCount));
    });
}

ZEP_API void nexosaveaudbit(ZepParam nPort, ZepParam szPath) {
    DumpSwitch(nPort, "nexosaveaudbit", szPath,
               [](CVXDevProxy& p, const char* path, BOOL32 on) { return p.SetAudioBitDump(path, on); });
}

ZEP_API void nexosavepcm(ZepParam nPort, ZepParam szPath) {
    DumpSwitch(nPort, "nexosavepcm", szPath,
               [](CVXDevProxy& p, const char* path, BOOL32 on) { return p.SetPcmDump(on, path); });
}

// Without a path the capture dump files are closed and the dump is off.
ZEP_API void nexosavecap(ZepParam nPort, ZepParam szPath) {
    DumpSwitch(nPort, "nexosavecap", szPath, [](CVXDevProxy& p, const char* path, BOOL32 on) {
        const i32 r = p.SetCaptureDump(path, on);
        return on ? r : 0;
    });
}
