#pragma once
// CComGat669: the binding of one GA/T 669 vendor decoder library (its
// GAT669_* entry points, resolved by name, any of them may be missing) and
// of the overlay hook's entry points a proxy uses.
//
// The module handle is not owned: the company registry keeps the library
// loaded until the last DUDOVO_Cleanup. The overlay hook library is loaded
// once per process on first use and stays.
#include <string>

#include "gat669api.h"
#include "zep/zeptypes.h"

// The 31 entry points of a vendor library, in the binding's order.
#define GAT669_FUNCTIONS(X) \
    X(GAT669_Init) \
    X(GAT669_Clear) \
    X(GAT669_OpenStream) \
    X(GAT669_Play) \
    X(GAT669_ChangePlayWnd) \
    X(GAT669_InputVideoData) \
    X(GAT669_InputAudioData) \
    X(GAT669_CloseStream) \
    X(GAT669_SetDecCallBack) \
    X(GAT669_GetSdkVersion) \
    X(GAT669_GetLastError) \
    X(GAT669_StartDataRecord) \
    X(GAT669_StopDataRecord) \
    X(GAT669_OpenFile) \
    X(GAT669_CloseFile) \
    X(GAT669_Pause) \
    X(GAT669_ReplaySpeed) \
    X(GAT669_OneByOneBegin) \
    X(GAT669_OneByOneEnd) \
    X(GAT669_OneByOne) \
    X(GAT669_GetRecordTime) \
    X(GAT669_SetReplayPos) \
    X(GAT669_GetReplayPos) \
    X(GAT669_Stop) \
    X(GAT669_SnapShot) \
    X(GAT669_SetAudioMute) \
    X(GAT669_SetAudioVolume) \
    X(GAT669_SetStreamOpenMode) \
    X(GAT669_ReSetBuffer) \
    X(GAT669_SetZoomWnd) \
    X(GAT669_GetBuffValue)

// Codes of the hook calls when the hook cannot be reached.
enum : u32 { GAT669_ERR_NO_HOOK = 44, GAT669_ERR_NO_HOOK_ENTRY = 63 };

class CComGat669 {
public:
    CComGat669() = default;
    CComGat669(const CComGat669&) = delete;
    CComGat669& operator=(const CComGat669&) = delete;

    // Binds the library: hModule when given, else the library at szPath
    // (absolute) is loaded. 0 for a null path or a load failure; 1 when
    // bound (also when a module was bound before). *phLoaded gets the
    // module this call loaded itself (null when it took hModule or failed).
    BOOL32 Load(const char* szPath, void* hModule, void** phLoaded = nullptr);
    // Forgets the module (it is not freed here).
    void Unload();
    void* Module() const { return m_hDll; }

    // "errcode=%d,errstr=%s" of the vendor's last error (at most 511
    // characters); empty without GAT669_GetLastError. A string of its own
    // per call: the reader thread and the port calls both ask.
    std::string GetErrorText() const;

    // The hook's SetOsdParam / SetOsdParamEx: 0 or the hook's code;
    // GAT669_ERR_NO_HOOK when its library cannot be loaded,
    // GAT669_ERR_NO_HOOK_ENTRY when the entry point is missing.
    int HookSetOsdParam(int nPort, GAT669_HWND hWnd, TVXOsdBmpParam* pParam, int bShow);
    int HookSetOsdParamEx(int nPort, GAT669_HWND hWnd, VX_OSD_MODECONFIG* pCfg);
    // The hook's GetOsdParam; GAT669_ERR_NO_HOOK while no OSD call of the
    // process loaded the hook, GAT669_ERR_NO_HOOK_ENTRY without the entry.
    int HookGetOsdParam(int nPort, const char* szPath, GAT669_HWND* phWnd, int* pnEnabled, int* pnFlags);

    int m_bOneByOne = 0;  // 1 while the vendor library is in single-step mode

    // The vendor's entry points; any may be null.
#define GAT669_MEMBER(name) PFN_##name name = nullptr;
    GAT669_FUNCTIONS(GAT669_MEMBER)
#undef GAT669_MEMBER

private:
    // The hook's entry point by name, resolved once per binding; null when
    // the hook library or the entry is missing (*pnCode says which).
    void* HookEntry(int nPort, void** ppCached, bool* pbResolved, const char* szName, int* pnCode);

    void* m_hDll = nullptr;
    // Hook entry points, resolved on first use (the port lock guards them).
    void* m_pfnHookSet = nullptr;
    void* m_pfnHookSetEx = nullptr;
    void* m_pfnHookGet = nullptr;
    bool m_bHookSet = false;
    bool m_bHookSetEx = false;
    bool m_bHookGet = false;
};

// Full path of the overlay hook library in nexoplay's folder.
std::string Gat669HookPath();
