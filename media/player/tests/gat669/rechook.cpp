// A recording overlay hook for the tests: the three HAPI_* entry points
// record each call with a copy of its record and answer the code the test
// set (0 by default). Built without them (REC_HOOK_EMPTY) it stands for a
// hook library that lacks its entry points.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gat669api.h"
#include "testctl.h"

// C linkage and default visibility keep the plain names, so dlsym can find them.
#define HOOK_API extern "C" __attribute__((visibility("default")))

namespace {

struct TRec {
    std::string name;
    THookTestCall call;
};

// cs guards everything.
struct THook {
    std::mutex cs;
    std::vector<TRec> recs;
    std::map<std::string, int> codes;
};
// A function-local static, built on first use and shared by every entry point.
THook& H() {
    static THook h;
    return h;
}

// Unused when REC_HOOK_EMPTY drops the entry points. It returns the code set by HookTestSet for
// the name, or 0.
[[maybe_unused]] int Record(const char* name, THookTestCall c) {
    THook& h = H();
    std::lock_guard lock(h.cs);
    h.recs.push_back(TRec{name, c});
    auto it = h.codes.find(name);
    return it == h.codes.end() ? 0 : it->second;
}

}  // namespace

#ifndef REC_HOOK_EMPTY
HOOK_API int HAPI_SetOsdParam(int nPort, GAT669_HWND hWnd, TVXOsdBmpParam* pParam, int bShow) {
    THookTestCall c{};
    c.nPort = nPort;
    c.hWnd = hWnd;
    c.bShow = bShow;
    if (pParam) {
        // bRecord marks that a record was passed; a null record leaves bmp and abyBmp zeroed.
        c.bRecord = 1;
        c.bmp = *pParam;
        if (pParam->pBmp)
            std::memcpy(c.abyBmp, pParam->pBmp, std::min<std::size_t>(sizeof c.abyBmp, pParam->dwLength));
    }
    return Record("HAPI_SetOsdParam", c);
}

HOOK_API int HAPI_SetOsdParamEx(int nPort, GAT669_HWND hWnd, VX_OSD_MODECONFIG* pCfg) {
    THookTestCall c{};
    c.nPort = nPort;
    c.hWnd = hWnd;
    if (pCfg) {
        c.bRecord = 1;
        c.cfg = *pCfg;
        // snprintf cuts long paths to szFont's size and keeps the terminator.
        if (pCfg->m_pszFontPath) std::snprintf(c.szFont, sizeof c.szFont, "%s", pCfg->m_pszFontPath);
    }
    return Record("HAPI_SetOsdParamEx", c);
}

HOOK_API int HAPI_GetOsdParam(int nPort, const char*, GAT669_HWND* phWnd, int* pnEnabled, int* pnFlags) {
    THookTestCall c{};
    c.nPort = nPort;
    *phWnd = 0x1234;
    *pnEnabled = 1;
    *pnFlags = 0x40;
    return Record("HAPI_GetOsdParam", c);
}
#endif

HOOK_API void HookTestReset() {
    std::lock_guard lock(H().cs);
    H().recs.clear();
    // Clears the calls and the set codes, so every function answers 0 again.
    H().codes.clear();
}

HOOK_API void HookTestSet(const char* szName, int nCode) {
    std::lock_guard lock(H().cs);
    H().codes[szName] = nCode;
}

HOOK_API int HookTestCount(const char* szName) {
    std::lock_guard lock(H().cs);
    return static_cast<int>(std::count_if(H().recs.begin(), H().recs.end(),
                                          [&](const TRec& r) { return r.name == szName; }));
}

HOOK_API int HookTestCall(const char* szName, int nth, THookTestCall* pCall) {
    std::lock_guard lock(H().cs);
    std::vector<const TRec*> found;
    for (const TRec& r : H().recs)
        if (r.name == szName) found.push_back(&r);
    // nth -1 picks the last call with that name.
    if (nth < 0) nth = static_cast<int>(found.size()) - 1;
    // Returns 0 and leaves *pCall untouched when no such call exists.
    if (nth < 0 || nth >= static_cast<int>(found.size())) return 0;
    *pCall = found[static_cast<std::size_t>(nth)]->call;
    return 1;
}
