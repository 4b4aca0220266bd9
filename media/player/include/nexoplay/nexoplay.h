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

constexpr u32 DUDOVO_VERSION = 0x01021084;
constexpr u32 DUDOVO_ERR_NO_BACKEND = 37;
