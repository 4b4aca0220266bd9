// qepush: one push per process, started by zorb with the push parameters on
// its command line, or without arguments to list the camera resolutions.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/clock.h"
#include "pushcommon/midlog.h"
#include "pushlib.h"
#include "qepushinst.h"
#include "zep/zepnode.h"
#include "zep/zepos.h"

ZEP_API int version() {
    return ZepPrintf(TRUE, FALSE, "Version: 1.1.0.2, compile time %s %s \n", __DATE__, __TIME__), 0;
}

ZEP_API int setosd() {
    TMpOsdCtl osd{};
    osd.m_bCreate = 1;
    std::snprintf(osd.m_szFile, sizeof osd.m_szFile, "%s", "D:/testimg/9.bmp");
    return ZepPost(ZEP_IID(MP_QEPUSH_APP, CInstance::DAEMON), MPEVT_OSDCTL, &osd, sizeof osd, 0,
                   ZEP_IID(0, CInstance::ALIAS));
}

namespace {
void SetCurDirToExeDir() {
    const std::string dir = ProgramDir();
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        // a failure changes nothing
    }
}
}  // namespace

int main(int argc, char** argv) {
    const pid_t parent = getppid();
    SetCurDirToExeDir();
    // librtmp writes to sockets the server may have closed.
    ::signal(SIGPIPE, SIG_IGN);
    ZepInit(FALSE);
    ZepSetTelePrompt("qepush");
    // The debug shell calls only the commands of registered modules.
    ZepRegistModule("qepush");
    // Named after the program: log/qepush-qepush-<time>-N.runlog.
    if (ZepIsInitialized()) ZepOpenLogFileEx("qepush", "log", 10240, 25);
    MIDLog(MIDLOG_DEBUG, "qepush run !!!!!");

    static CQePushApp app;  // lives as long as the process
    do {
        if (app.CreateApp("qesspushapp", MP_QEPUSH_APP, 80, 80) != 0) {
            MIDLog(MIDLOG_ERR, "Create App failed !!!!!!");
            break;
        }
        const u32 daemon = ZEP_IID(MP_QEPUSH_APP, CInstance::DAEMON);
        ZepPost(daemon, ZEP_POWERON, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS));

        TMpStartParam param{};
        const int mode = MpParseCmdLine(argc, argv, &param);
        if (mode == 1) {
            MIDLog(MIDLOG_DEBUG, "[CMainApp::Init] get sulotion !!!");
            // A probe serves the zorb that started it and ends with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
        }
        if (mode == 2) {
            MIDLogSetLevel(0);
            std::printf("开始测试;\n");
        }
        if (mode < 0) {
            MIDLog(MIDLOG_ERR, "param failed !!!");
            break;
        }
        if (!SIO_Init()) {
            MIDLog(MIDLOG_ERR, "[CMainApp::Init] SIO_Init init failed !!!");
            break;
        }
        MIDLog(MIDLOG_DEBUG, "qepush   isdesk:%d  out(%d,%d)", param.m_bDesktop, param.m_nOutW, param.m_nOutH);
        if (mode == 1) {
            if (ZepPost(daemon, MPEVT_GET_CAP_RESOLUTION, nullptr, 0, 0, ZEP_IID(0, CInstance::ALIAS)) != 0)
                MIDLog(MIDLOG_ERR, "ZepPost MPEVT_GET_CAP_RESOLUTION failed !!!");
        } else if (ZepPost(daemon, MPEVT_START, &param, sizeof param, 0, ZEP_IID(0, CInstance::ALIAS)) != 0) {
            MIDLog(MIDLOG_ERR, "ZepPost failed !!!");
        }
    } while (false);

    for (;;) plat::SleepMs(1000);
}
