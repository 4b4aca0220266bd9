#pragma once
// What the debug commands of the telnet console share: the two printers,
// the debug print level and the port checks.
//
// A command is an exported C function named as typed; its arguments arrive
// as pointer-wide integers (a missing one is 0, strings as pointers to the
// text the shell parsed). Commands run one at a time on the shell's thread.
#include <cstdarg>

#include "nexoplay/idevproxy.h"
#include "zep/zeptypes.h"

class CVXDevProxy;

namespace nexocon {

// The largest port a command takes.
constexpr u32 kMaxConsolePort = 255;

// The debug print level (initially 0): a plain byte written by nexopl and
// nexolog and read by every D line.
u8 PrintLevel();
void SetPrintLevel(u8 byLevel);

// The Z printer: the Zep print to the telnet screen only.
void ZPrint(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// An argument as the port number, a signed number or a string.
inline i32 Int(ZepParam v) { return static_cast<i32>(static_cast<u32>(v)); }
inline const char* Str(ZepParam v) { return reinterpret_cast<const char*>(v); }
// A string argument for a "%s": "(null)" for a missing one.
inline const char* Shown(ZepParam v) { return v ? Str(v) : "(null)"; }

// The port check of most commands: port 0..255.
inline bool PortOk(ZepParam nPort) { return static_cast<u32>(nPort) <= kMaxConsolePort; }

// Runs op on the port's built-in back end under the port's lock and answers
// true. A port above 255 does nothing; a free port or another kind of back
// end logs "[port]<cmd>no decode" at level 1. Both answer false.
bool WithBuiltIn(ZepParam nPort, const char* szCmd, void (*op)(CVXDevProxy& proxy, void* ctx), void* ctx);
template <class Op>
bool WithBuiltIn(ZepParam nPort, const char* szCmd, Op&& op) {
    return WithBuiltIn(
        nPort, szCmd, [](CVXDevProxy& proxy, void* ctx) { (*static_cast<Op*>(ctx))(proxy); }, &op);
}

// The configuration nexolog passes to DUDOVO_SetLogConfig for its switches
// (each compared as a byte with 1) and level.
struct TLogConfig {
    u32 dwFlags;
    u32 dwLevelMask;
};
TLogConfig LogConfigOf(u32 dwLevel, u32 dwFile, u32 dwTelnet, u32 dwPrint, u32 dwLogcat);

}  // namespace nexocon

// The D printer: "[NexoDec]-" and the formatted text on the Z printer when
// byLevel (the low byte of the level) is not above the debug print level.
// An empty text, and one that does not fit with the prefix in 1024 bytes,
// is dropped.
void NexoDecPrint(u32 dwLevel, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
