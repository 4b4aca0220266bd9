#include "dumpfile/dumpread.h"

bool DumpNamesFromPath(const char*, const char*, const char*, std::string*, std::string*) { return false; }
u8* CDumpPayload::Fit(u32) { return nullptr; }
bool CDumpRawReader::Open(const char*, const char*, bool) { return false; }
bool CDumpRawReader::Attach(DumpFilePtr, DumpFilePtr, bool) { return false; }
int CDumpRawReader::Next(tagRawData*) { return DUMPREAD_END; }
void CDumpRawReader::Rewind() {}
void CDumpRawReader::Close() {}
bool CDumpFrameReader::Open(const char*, const char*) { return false; }
bool CDumpFrameReader::Attach(DumpFilePtr, DumpFilePtr) { return false; }
int CDumpFrameReader::Next(__tVXFrameInfo*) { return DUMPREAD_END; }
void CDumpFrameReader::Rewind() {}
void CDumpFrameReader::Close() {}
bool CDumpLengthReader::Open(const char*) { return false; }
bool CDumpLengthReader::Attach(DumpFilePtr) { return false; }
bool CDumpLengthReader::Next(i32*) { return false; }
void CDumpLengthReader::Rewind() {}
