#pragma once
// nexoplay's exported library calls: start-up and clean-up, log and console
// configuration, version, and the port's last error. Every DUDOVO_* call
// returns 1 for success and 0 for failure unless noted.
#include "nexort/nexoapi.h"

// Counted start-up: the first one starts the Zep platform (unless the host
// runs it), the console, the log configuration and the sub-modules. 0 only
// when the console mode could not be set on a platform started here.
NEXO_API BOOL32 DUDOVO_Startup();
// Counted clean-up: the one that balances the first start-up while no port
// exists stops everything again. The count never goes below 0.
NEXO_API void DUDOVO_Cleanup();
// Log outputs (1 off, 2 stdout, 4 console screen, 8 file "nexoplay.log" in
// szLogDir), level mask, directory, file count (0 or less: 32). The fifth
// argument is not used; callers that pass one are served. Before the first
// start-up it starts the platform so that the file log can open.
NEXO_API BOOL32 DUDOVO_SetLogConfig(u32 dwFlags, u32 dwLevelMask, const char* szLogDir, i32 nMaxFiles,
                                   i32 nUnused);
// Console mode (0 closed, 1 loopback only, 2 any address) and login (user
// name and password, 1..19 characters each). Opening the console needs a
// login; a login the console would refuse changes nothing and answers 0.
NEXO_API BOOL32 DUDOVO_SetZepParameter(u32 dwTelMode, const char* szUser, const char* szPassword);
// Logs the versions of the sub-modules; returns 0x01021084.
NEXO_API u32 DUDOVO_GetVersion();
// The port's last error, cleared by the read; 37 for a port without a back end.
NEXO_API u32 DUDOVO_GetLastError(i32 nPort);
// Renderer of the video players made from now on: 0 Direct3D-style (the
// default), 1 DirectDraw-style, 2 DrawDib-style. 0 when the video player
// refuses it (an unknown mode, or while any player port exists).
NEXO_API BOOL32 DUDOVO_SetDrawMode(i32 nDrawMode);
// The process-wide decryption switch that file playback reads when a file
// starts. Always 1.
NEXO_API BOOL32 DUDOVO_OpenSSL(BOOL32 bSSLOn);
// A raw picture of the caller as a 32-bit BMP file, or as a JPEG file of
// quality 100. nType: 112 I420, 111 NV12, 100 YV12. pBuf must hold a whole
// picture (nSize at least nWidth x nHeight x 3 / 2 bytes, the chroma of an
// odd side rounded up); each side 1..16384. 0 for any other argument, with
// no file written.
NEXO_API BOOL32 DUDOVO_ConvertToBmpFile(const u8* pBuf, i32 nSize, i32 nWidth, i32 nHeight, i32 nType,
                                        const char* szFileName);
NEXO_API BOOL32 DUDOVO_ConvertToJpegFile(const u8* pBuf, i32 nSize, i32 nWidth, i32 nHeight, i32 nType,
                                         const char* szFileName);

constexpr u32 DUDOVO_VERSION = 0x01021084;
constexpr u32 DUDOVO_ERR_NO_BACKEND = 37;
