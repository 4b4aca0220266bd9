/*
 * Fills a start parameter from the command line after presetting bitrate 512, hardware encoding on
 * and audio on. An argc of 1 returns 1 (probe). An argc of 3 reads the URL and desktop flag and
 * returns 2. An argc of 13 or more returns 0, and any other count returns -1.
 */
#include <cstdlib>
#include <cstring>

#include "qepush/mprecords.h"

int MpParseCmdLine(int argc, const char* const* argv, TMpStartParam* p) {
    std::memset(p, 0, sizeof *p);
    p->m_nBitrate = 512;
    p->m_nHwEncode = 1;
    p->m_bAudio = 1;
    if (argc == 1) return 1;
    if (argc != 3 && argc < 13) return -1;
    std::strncpy(p->m_szUrl, argv[1], sizeof p->m_szUrl - 1);
    if (argc == 3) {
        p->m_bDesktop = std::atoi(argv[2]);
        return 2;
    }
    auto arg = [&](int i) { return std::atoi(argv[i]); };
    p->m_bAudioHighQuality = arg(2);
    p->m_bWriteAudioFile = arg(3);
    p->m_nBitrate = arg(4);
    p->m_wKeyFrameInterval = static_cast<u16>(arg(5));
    p->m_nOutW = arg(6);
    p->m_nOutH = arg(7);
    p->m_bDesktop = arg(8);
    p->m_nRectX = arg(9);
    p->m_nRectY = arg(10);
    p->m_nRectW = arg(11);
    p->m_nRectH = arg(12);
    // At argc 14 the last value is ignored: frame rate stays 0 and hardware encoding keeps its
    // preset 1.
    if (argc >= 15) {
        p->m_nFrameRate = arg(13);
        p->m_nHwEncode = arg(14);
    }
    if (argc >= 16) p->m_hPreviewWnd = arg(15);
    if (argc >= 17) p->m_bAudio = arg(16);
    return 0;
}
