#include "dumpfile/dumpwrite.h"

bool DumpFileName(const char*, const char*, std::array<char, kDumpNameBytes>*) { return false; }
int CRawDump::Open(const char*, const char*) { return -1; }
void CRawDump::Close() {}
void CRawDump::Write(const tagRawData&, bool) {}
int CCyclicRawDump::Switch(const char*, BOOL32, i32, i32) { return -1; }
void CCyclicRawDump::Write(const tagRawData&) {}
int CFrameDump::Open(const char*, const char*, const char*) { return -1; }
void CFrameDump::Close() {}
bool CFrameDump::WriteData(const void*, std::size_t) { return false; }
bool CFrameDump::WriteRecord(const __tVXFrameInfo&, bool) { return false; }
int CCaptureDump::Switch(const char*, BOOL32) { return -1; }
void CCaptureDump::Write(const void*, u32) {}
