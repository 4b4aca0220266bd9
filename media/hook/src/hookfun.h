#pragma once
// One OSD slot (port) of the overlay hook: what the HAPI calls set, and the
// layer its drawing keeps.
#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "hookdefs.h"
#include "osddraw.h"
#include "osdlayer.h"

namespace subtitle {

// Modes of a slot.
enum : i32 { HOOK_MODE_NONE = 0, HOOK_MODE_BMP = 1, HOOK_MODE_TEXT = 2 };
// Flag bits: which call set the slot last (assigned), and which drawing
// paths drew (OR-ed in by the hooked calls).
enum : u32 { HOOK_FLAG_SET = 1, HOOK_FLAG_SETEX = 2 };

class CNexoHookFun;

// The drawing target of one hooked call. After Nexohook_DrawDcCallback it
// holds the slot's layer, and the slot's lock with it, until Release or its
// end: the layer is neither rebuilt nor freed while the caller blends it.
class COsdDc {
public:
    COsdDc() = default;
    const COsdLayer* Layer() const { return m_pLayer; }
    // Names the layer as built, unique in the process across slots and
    // rebuilds: a copy of the layer made under one id stays right while the
    // id stays.
    u64 Id() const { return m_qwId; }
    void Release() {
        m_pLayer = nullptr;
        if (m_hold.owns_lock()) m_hold.unlock();
    }

private:
    friend class CNexoHookFun;
    std::unique_lock<std::mutex> m_hold;
    const COsdLayer* m_pLayer = nullptr;
    u64 m_qwId = 0;
};

class CNexoHookFun {
public:
    explicit CNexoHookFun(int nPort) : m_nPort(nPort) {}
    ~CNexoHookFun();
    CNexoHookFun(const CNexoHookFun&) = delete;
    CNexoHookFun& operator=(const CNexoHookFun&) = delete;

    int Nexohook_SetOsdParam(NEXOHOOK_HWND hWnd, const TVXOsdBmpParam* pParam, int bSet);
    int Nexohook_SetOsdParamEx(NEXOHOOK_HWND hWnd, const VX_OSD_MODECONFIG* pConfig);
    // The bound window, the enabled value and the flags.
    void GetState(NEXOHOOK_HWND* phWnd, int* pnEnabled, u32* pdwFlags);
    // Writes the stored bitmap to szPath, or to "SaveOsdBuf<port>-<tick>.bmp"
    // in the current folder when the path is null or does not open; logs
    // the rectangle. A failed write is logged only.
    void SaveOsdBuf(const char* szPath);

    // Draws the slot's OSD for a frame of rcSrc's size shown in hWnd's client
    // rectangle rcDst, rebuilding the layer only when the slot or a size
    // changed, and hands the layer to pDc. 0 (also when nothing is drawn);
    // 36 for a null argument or an unbound slot; 1 for an empty rectangle;
    // 9 for a watermark without a font family.
    int Nexohook_DrawDcCallback(COsdDc* pDc, const TNexoRect* pDst, const TNexoRect* pSrc, NEXOHOOK_HWND hWnd);

    // The port when hWnd is the bound window: its number when enabled is 1,
    // else -2; -1 when it is not bound to hWnd.
    int PortOfWindow(NEXOHOOK_HWND hWnd);
    // ORs a drawing path's bit into the flags.
    void OrFlags(u32 dwFlag);
    // Layers built so far (each rebuild counts).
    u32 LayerBuilds();
    // Bytes held for the bitmap.
    u32 BitmapCapacity();
    // The family name as read (UTF-16).
    std::u16string FamilyName();

private:
    int RebuildLayer(const TNexoRect& rcDst, const TNexoRect& rcSrc);

    const i32 m_nPort;
    // m_cs guards every member below; set calls and drawings hold it.
    std::mutex m_cs;
    NEXOHOOK_HWND m_hWnd = 0;
    TNexoRect m_rcOsd{};
    u32 m_dwBmpCapacity = 0;
    u32 m_dwBmpLen = 0;  // length of the stored bitmap
    i32 m_nEnabled = 0;
    std::unique_ptr<u8[]> m_pBmp;
    u32 m_dwFlags = 0;
    i32 m_nMode = HOOK_MODE_NONE;
    VX_OSD_MODECONFIG m_tConfig{};
    std::array<char, kHookFontPathMax + 1> m_szFontPath{};
    std::array<char16_t, kHookFamilyLen> m_szFamily{};
    std::string m_familyFile;  // the font file m_szFamily was read from
    std::array<u8, kVpBmpHeaderLen> m_abyBmpHeader{};

    // The drawn OSD and what it was drawn for.
    COsdFont m_font;
    COsdLayer m_layer;
    u32 m_dwGeneration = 1;  // counts changes of what the layer shows
    u32 m_dwLayerGeneration = 0;
    TNexoRect m_rcLayerDst{}, m_rcLayerSrc{};
    int m_nLayerResult = 0;
    u32 m_dwLayerBuilds = 0;
    u64 m_qwLayerId = 0;  // the id of the layer as built last
};

}  // namespace subtitle
