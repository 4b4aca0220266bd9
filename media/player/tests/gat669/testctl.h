#pragma once
// The control functions of the test libraries that stand in for a GA/T 669
// vendor decoder library and for the overlay hook: the tests find them by
// name in the loaded library and read back what it was called with.
#include <cstdint>

#include "vxencode/vxencdef.h"

// The vendor library's test picture colour (B, G, R) and the size of its
// pictures when the stream head carries none.
constexpr std::uint8_t kVendorB = 0x40, kVendorG = 0xA0, kVendorR = 0x20;
constexpr int kVendorDefaultWidth = 64, kVendorDefaultHeight = 48;

// One recorded vendor call: the GA/T 669 port, two arguments (by function:
// OpenStream head length and buffer size, Play the window, InputVideoData
// the payload's first 8 bytes and its length, Pause the flag, ReplaySpeed
// and SetReplayPos the value, SetDecCallBack whether a function was given),
// and the steady clock in nanoseconds.
struct TGat669TestCall {
    int nPort;
    long long a;
    long long b;
    long long ns;
};

// One recorded hook call.
struct THookTestCall {
    int nPort;
    unsigned long hWnd;
    int bShow;
    int bRecord;  // a record was given
    TVXOsdBmpParam bmp;
    VX_OSD_MODECONFIG cfg;
    char szFont[520];
    unsigned char abyBmp[64];  // the image's first bytes
};

extern "C" {
// Vendor library: forget calls and answers; set the answer of a function
// ("Init", "InputVideoData", ... without "GAT669_"; "RecordTime",
// "ReplayPos", "LastError" for the values they give, "DropData" to keep no payloads);
// count and read calls
// (nth from 0, -1 the last); copy the nth payload of InputVideoData.
using PFN_Gat669TestReset = void (*)();
using PFN_Gat669TestSet = void (*)(const char* szName, long long value);
using PFN_Gat669TestCount = int (*)(const char* szName);
using PFN_Gat669TestCall = int (*)(const char* szName, int nth, TGat669TestCall* pCall);
using PFN_Gat669TestData = int (*)(int nth, unsigned char* pBuf, int nCap);

// Hook library: forget calls, set the code a function answers, count and
// read calls.
using PFN_HookTestReset = void (*)();
using PFN_HookTestSet = void (*)(const char* szName, int nCode);
using PFN_HookTestCount = int (*)(const char* szName);
using PFN_HookTestCall = int (*)(const char* szName, int nth, THookTestCall* pCall);
}
