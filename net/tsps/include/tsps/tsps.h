#pragma once
// The TS/PS library: the end and close calls of its writer handles, its log
// with the debug id and the rotating log files, its console commands, and
// VxvAES, the AES call of the RTP payload encryption and of the TS writer's
// segment files.
#include <cstdio>
#include <memory>
#include <string>

#include "zep/zepos.h"
#include "zep/zeptypes.h"

// Result codes of the writer calls.
enum : u32 {
    TSPS_OK = 0,
    TSPS_ERR_HANDLE = 18000,    // NULL or not valid writer handle
    TSPS_ERR_TS_WRITER = 18101,  // NULL TS writer
    TSPS_ERR_PS_WRITER = 18301,  // NULL PS writer
};

// Kinds of a writer handle.
enum : u32 { TSPS_KIND_TS = 0, TSPS_KIND_PS = 1 };

// Level masks of the library log: a line prints when the debug id is 255,
// when its mask is 0, or when the mask has the bit numbered by the debug id.
enum : u8 {
    TSPS_LOG_ERR = 0,        // handle-function errors
    TSPS_LOG_TS_READ = 4,
    TSPS_LOG_PS_WRITE = 8,
    TSPS_LOG_PS_READ = 16,
    TSPS_LOG_PES_READ = 20,  // both readers
};

struct TFileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, TFileCloser>;

struct TTspsSemDeleter {
    void operator()(plat::Semaphore* h) const { ZepSemDelete(h); }
};

// Program-stream output: the bytes, their count, the context and a flag (0).
using TPsOutCallBack = void (*)(const u8* pbyData, u32 dwLen, void* pContext, u32 dwFlag);

// A program-stream writer as far as its end and close use it.
struct TPsWriter {
    TPsOutCallBack m_pfnOutput = nullptr;
    void* m_pContext = nullptr;
    std::unique_ptr<u8[]> m_pbyPackBuf;
    std::unique_ptr<u8[]> m_pbyPesBuf;
};

constexpr u32 TS_MAX_STREAMS = 4;
constexpr u32 TS_AES_BLOCK = 16;

struct TTsStream {
    std::unique_ptr<u8[]> m_pbyBuf;
};

// The segment files of a TS writer still on disk: "<base>-<index>.ts" from the
// first to the last index, listed in the list file.
struct TTsSegment {
    u32 m_dwFirstIndex = 0;
    u32 m_dwLastIndex = 0;
    std::string m_strListFile;
    std::string m_strBaseName;
    FilePtr m_pFile;  // the open segment, if any
};

// A transport-stream writer as far as its close uses it. Encrypted segments
// are one AES-CBC chain over the whole file with PKCS#7 padding at its end.
struct TTsWriter {
    std::unique_ptr<u8[]> m_pbyWorkBuf;
    std::unique_ptr<TTsStream> m_aptStream[TS_MAX_STREAMS];
    std::unique_ptr<u8[]> m_apbyBuf[3];
    std::unique_ptr<TTsSegment> m_ptSegment;
    // Serialises the writer's calls; closed at close.
    std::unique_ptr<plat::Semaphore, TTspsSemDeleter> m_hLock;
    const u8* m_pbyKey = nullptr;  // the caller's key bytes
    u16 m_wKeyLen = 0;             // 0: segments are not encrypted
    u8 m_abyIV[TS_AES_BLOCK] = {};       // running vector of the chain
    u8 m_abyPending[TS_AES_BLOCK] = {};  // plaintext not yet a whole block
    u16 m_wPendingLen = 0;               // 0..15
};

// A writer handle: valid when kind TSPS_KIND_PS has a PS writer or kind
// TSPS_KIND_TS a TS writer.
struct TTspsWriteHandle {
    u32 m_dwKind = TSPS_KIND_TS;
    std::unique_ptr<TTsWriter> m_ptTsWriter;
    std::unique_ptr<TPsWriter> m_ptPsWriter;
};
using TSPSWRITEHANDLE = TTspsWriteHandle*;

// PS writer: hands the program end code 00 00 01 B9 to the output; TS
// writer: nothing. 0 or a code.
u32 TspsWriteWriteEnd(TSPSWRITEHANDLE hHandle);
// Closes the writer of either kind and frees the handle (taking ownership
// of it, also when the close failed). 0 or a code.
u32 TspsWriteClose(TSPSWRITEHANDLE hHandle);

// AES through the cryptographic library: direction 0 encrypt, 1 decrypt;
// key of 16, 24 or 32 bytes; mode 1 ECB, 2 CBC, 3 CFB-1; IV of 16 bytes or
// NULL for zeros. Only whole 16-byte blocks of the input are ciphered: the
// count of bits ciphered, or -1 bad direction, -2 bad key length, -4 bad
// mode, -3 missing buffer or key, -5 a failure of the cipher.
int VxvAES(u8* pbyOut, u8 byDirection, const u8* pbyKey, u32 dwKeyLen, u8 byMode, const u8* pbyIV,
           const u8* pbyIn, u32 dwInLen);

// The library log: "[TsPs] <text>" on standard output and the screen log.
void TspsLog(u8 byMask, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
bool TspsLogOn(u8 byMask);
// Appends a time-stamped line to the current file of "./tspslog" (a ring of
// three files of up to 4 MiB each).
void TspsLogFile(const char* szText);
// The log-file switch (set by tspslog): the program-stream reader's warnings
// go to the log files while it is non-zero.
bool TspsLogFileOn();
// Index of the log file the last line went to (0..2).
int TspsLogFileIndex();

// Console commands.
ZEP_API void tspsver();
ZEP_API void tspshelp();
ZEP_API void tspspd(u8 byId);
ZEP_API int tspslog(int nSwitch);
ZEP_API void tswopen();
