// Frame-rate conversion. The interpolation library ("UPRATE_DLL.dll") has no
// Linux build here, so every channel answers as for a missing library and
// the software back end shows the decoded pictures alone.
#include "vdfrc.h"

#include "nexort/nexolog.h"
#include "vdlog.h"

int VP_Frc_Process(u32 dwPort, __tVXFrameInfo*, u8*, i32, u8*, i32, u8*, i32, void*, i32) {
    if (dwPort >= VD_FRC_CHANNELS) return 32;  // no such channel
    NexoPrintLog(NEXO_LOG_FRAME, kVdTag, "<%s> no dll\n", "VP_Frc_Process");
    return 44;
}
