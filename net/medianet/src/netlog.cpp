// The library's log calls, its debug level and its version.
#include "medianet/netlog.h"

#include <cstdarg>
#include <cstdio>

#include "medianet/netsettings.h"
#include "zep/zeplog.h"

#ifndef MEDIANET_BRANCH
// Default used when the build does not set a branch.
#define MEDIANET_BRANCH "unknown"
#endif
#ifndef MEDIANET_REVISION
// Default used when the build does not set a revision.
#define MEDIANET_REVISION "unknown"
#endif

namespace {

constexpr const char* kLibVersion = "davezodized 1.0.0";

// Formats into a 2048-byte stack buffer. An empty result, or one of 2048 characters or more, is
// not printed; a fixed error line goes out in its place. Otherwise the text gets a [Medianet]
// prefix and a closing newline.
void PrintV(const char* szFormat, va_list ap) {
    char buf[2048];
    const int n = std::vsnprintf(buf, sizeof buf, szFormat, ap);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) {
        ZepPrintf(TRUE, FALSE, "[error]: Medianet vsprintf() failed.\n");
        return;
    }
    ZepPrintf(TRUE, FALSE, "[Medianet]%s\n", buf);
}

}  // namespace

bool MedianetLevelOn(int nLevel) {
    const int nDebug = MedianetSettings().nDebugLevel;
    // Only the exact configured level passes, except that a debug level of 255 lets every level
    // through. For example, with level 3 set, level 1 calls stay silent.
    return nLevel == nDebug || nDebug == 255;
}

void MedianetPrint(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    PrintV(szFormat, ap);
    va_end(ap);
}

void MedianetLevelPrint(int nLevel, const char* szFormat, ...) {
    if (!MedianetLevelOn(nLevel)) return;
    va_list ap;
    va_start(ap, szFormat);
    PrintV(szFormat, ap);
    va_end(ap);
}

void MedianetLevelLine(int nLevel, const char* szFormat, ...) {
    if (!MedianetLevelOn(nLevel)) return;
    char buf[2048];
    va_list ap;
    va_start(ap, szFormat);
    // Unlike PrintV, the result is not checked: text longer than 2047 characters is cut, and no
    // prefix or newline is added.
    std::vsnprintf(buf, sizeof buf, szFormat, ap);
    va_end(ap);
    ZepPrintf(TRUE, FALSE, "%s", buf);
}

int pdinfo(int nLevel) {
    MedianetSettings().nDebugLevel = nLevel;
    return nLevel;
}

void vxvmedianetver() {
    ZepPrintf(TRUE, FALSE, " vxvmedianet version: %s   branch:%s   version:%s", kLibVersion, MEDIANET_BRANCH,
              MEDIANET_REVISION);
    ZepPrintf(TRUE, FALSE, " compile time: %s,%s \n", __TIME__, __DATE__);
    ZepLogPrintVersion();
}

char** VxvGetMedianetVer(char** ppszVersion) {
    static char s_szVersion[256];
    // The static initialiser fills the buffer once, on the first call, and later calls hand out
    // the same buffer.
    static const int s_init = std::snprintf(s_szVersion, sizeof s_szVersion,
                                            " vxvmedianet version: %s, compile time:%s, date:%s\n", kLibVersion,
                                            __TIME__, __DATE__);
    (void)s_init;
    // A null argument is returned as null and nothing is written.
    if (ppszVersion) *ppszVersion = s_szVersion;
    return ppszVersion;
}
