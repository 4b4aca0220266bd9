#pragma once
// Detail-log switches of the file interface and the MP4 library, set by the
// debug commands vxmfiledebugon / vxmfiledebugoff / vxmfiledebug.
#include <atomic>

#include "zep/zeptypes.h"

struct TVxmFileDebug {
    std::atomic<bool> m_bDetail{false};  // file interface's and MP4 library's detail lines
    std::atomic<u32> m_dwMp4Value{0};    // MP4 library debug value
};
TVxmFileDebug& VxmFileDebug();

struct TVxmStreamProperty;
// Logs a stream's property, a line per part.
void VxmDumpProperty(const TVxmStreamProperty& t);

ZEP_API void vxmfilehelp();
ZEP_API void vxmfiledebugon();
ZEP_API void vxmfiledebugoff();
ZEP_API void vxmfiledebug(u32 dwValue);
ZEP_API void vxmfiletimeron();
ZEP_API void vxmfiletimeroff();
