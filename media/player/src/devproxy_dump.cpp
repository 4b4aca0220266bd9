// The built-in back end's debug dumps: the switches the debug console calls
// and the writers of the input, decode and capture paths.
#include "devproxy.h"

i32 CVXDevProxy::SetVideoBitDump(const char*, BOOL32, i32, i32) { return -1; }
i32 CVXDevProxy::SetYuvDump(const char*, BOOL32, i32) { return -1; }
i32 CVXDevProxy::SetAudioBitDump(const char*, BOOL32) { return -1; }
i32 CVXDevProxy::SetPcmDump(BOOL32, const char*) { return -1; }
i32 CVXDevProxy::SetCaptureDump(const char*, BOOL32) { return -1; }
void CVXDevProxy::DumpVideoInputFrame(const tagRawData*) {}
void CVXDevProxy::DumpAudioInputFrame(const tagRawData*, BOOL32) {}
void CVXDevProxy::NexoSaveVideoYuv(const __tVXFrameInfo*) {}
void CVXDevProxy::DumpDecodedAudio(const __tVXFrameInfo*, BOOL32) {}
i32 CVideoReEncode::SetDump(const char*, BOOL32, i32, i32) { return -1; }
