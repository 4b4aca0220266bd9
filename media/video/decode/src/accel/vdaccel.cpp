// The decode accelerator backed by memory.
#include "vdaccel.h"

#include <xcb/xcb.h>

#include <cstring>
#include <new>

#include "accel/vdaccelh264.h"
#include "vxplay/xwindow.h"

// Mode identifiers are compared byte for byte; the three H.264 ones below are the modes for which
// a decoder gets an H.264 helper, and the MPEG-2 one gets none.
const TVdGuid kVdModeH264_E = {0x1B81BE68, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
const TVdGuid kVdModeH264_F = {0x1B81BE69, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
const TVdGuid kVdModeH264_Vld_Stereo = {0x604F8E68, 0x4951, 0x4C54, {0x88, 0xFE, 0xAB, 0xD2, 0x5C, 0x15, 0xB3, 0xD6}};
const TVdGuid kVdModeMpeg2_Vld = {0xEE27417F, 0x5E28, 0x4E65, {0xBE, 0xEA, 0x1D, 0x26, 0xB5, 0x08, 0xAD, 0xC9}};

namespace {

// Bytes of each buffer type a frame can take: picture parameters and
// inverse quantisation matrices are small records, slice control holds 300
// long entries, the bitstream the largest access unit.
constexpr u32 kBufSize[VDACCEL_BUF_TYPES] = {4096, 0, 0, 0, 4096, 300 * 864, 2097152 + 4096};

// SetVdAccelOffer writes the offer and CVdAccelDevice::Create copies it under this mutex, so a
// device keeps the offer current at its creation and later changes reach only devices created
// afterwards.
std::mutex g_mxOffer;
std::optional<TVdAccelOffer> g_offer;  // guarded by g_mxOffer; empty outside tests

}  // namespace

// Compares every byte of both records, so two identifiers are equal only when all their fields
// match.
bool TVdGuid::operator==(const TVdGuid& o) const { return std::memcmp(this, &o, sizeof o) == 0; }

bool TVdGuid::IsZero() const {
    // Value-initialised, so every field is zero.
    static constexpr TVdGuid kZero{};
    return *this == kZero;
}

// Offers the three H.264 modes with two configurations that differ only in ConfigBitstreamRaw (1,
// then 2), both asking for at least 3 render targets.
TVdAccelOffer VdAccelDefaultOffer() {
    TVdAccelOffer o;
    o.guids = {kVdModeH264_F, kVdModeH264_E, kVdModeH264_Vld_Stereo};
    TVdDecoderConfig c{};
    c.ConfigBitstreamRaw = 1;
    c.ConfigMinRenderTargetBuffCount = 3;
    o.configs.push_back(c);
    c.ConfigBitstreamRaw = 2;
    o.configs.push_back(c);
    return o;
}

// An empty offer makes later devices fall back to VdAccelDefaultOffer.
void SetVdAccelOffer(std::optional<TVdAccelOffer> offer) {
    std::lock_guard<std::mutex> g(g_mxOffer);
    g_offer = std::move(offer);
}

// ---------------------------------------------------------------- surfaces

CVdAccelSurface::CVdAccelSurface(u32 dwWidth, u32 dwHeight)
    : m_dwWidth(dwWidth),
      m_dwHeight(dwHeight),
      m_pData(new (std::nothrow) u8[static_cast<size_t>(dwWidth) * dwHeight * 3 / 2]) {
    // Black until something decodes into it.
    if (!m_pData) return;
    const size_t luma = static_cast<size_t>(dwWidth) * dwHeight;
    // NV12 layout: w x h luma at 16, then w x h / 2 interleaved chroma bytes at 128; e.g. 4x2
    // gives 8 luma and 4 chroma bytes, 12 in all.
    std::memset(m_pData.get(), 16, luma);
    std::memset(m_pData.get() + luma, 128, luma / 2);
}

int CVdAccelSurface::LockNV12(TVxSurfaceMap* pMap) {
    if (!pMap) return VDACCEL_FAIL;
    *pMap = TVxSurfaceMap{};
    // The map was cleared before locking, so every failing call leaves it zeroed, and a failed
    // lock is not counted.
    std::lock_guard<std::mutex> g(m_mx);
    if (m_bFail || !m_pData) return VDACCEL_FAIL;
    ++m_nLocks;
    *pMap = TVxSurfaceMap{Luma(), Chroma(), Pitch(), m_dwWidth, m_dwHeight};
    return VDACCEL_OK;
}

void CVdAccelSurface::Unlock() {
    std::lock_guard<std::mutex> g(m_mx);
    // Floors at zero, so an extra Unlock leaves the count at 0.
    if (m_nLocks > 0) --m_nLocks;
}

int CVdAccelSurface::Locks() const {
    std::lock_guard<std::mutex> g(m_mx);
    return m_nLocks;
}

void CVdAccelSurface::FailLocks(bool bFail) {
    std::lock_guard<std::mutex> g(m_mx);
    // While set, every LockNV12 fails; locks already counted stay.
    m_bFail = bFail;
}

// ---------------------------------------------------------------- decoder

namespace {

bool IsH264(const TVdGuid& g) { return g == kVdModeH264_F || g == kVdModeH264_E || g == kVdModeH264_Vld_Stereo; }
// Configuration 2 uses 10-byte slice entries, any other 864; kBufSize's slice slot holds 300 of
// the larger ones.
u32 SliceEntrySize(const TVdDecoderConfig& cfg) { return cfg.ConfigBitstreamRaw == 2 ? 10 : 864; }
// BeginFrame drops the oldest record once 64 are kept.
constexpr size_t kKeptRecords = 64;

}  // namespace

CVdAccelDecoder::CVdAccelDecoder(const TVdGuid& guid, const TVdDecoderConfig& cfg, u32, u32,
                                 std::vector<CVdAccelSurface*> surfaces)
    : m_guid(guid), m_cfg(cfg), m_surfaces(std::move(surfaces)) {
    // Width and height are not used; modes other than H.264 only record their buffers.
    if (IsH264(m_guid)) m_pH264 = std::make_unique<CVdAccelH264>(m_surfaces, SliceEntrySize(m_cfg), false);
}

CVdAccelDecoder::~CVdAccelDecoder() = default;

void CVdAccelDecoder::SetCheckOnly(bool bCheckOnly) {
    // Builds a fresh helper with the flag, discarding the previous one.
    if (IsH264(m_guid)) m_pH264 = std::make_unique<CVdAccelH264>(m_surfaces, SliceEntrySize(m_cfg), bCheckOnly);
}

const char* CVdAccelDecoder::LastFailure() const { return m_pH264 ? m_pH264->LastFailure() : ""; }

int CVdAccelDecoder::BeginFrame(u32 dwIndex) {
    // Frames do not nest: fails while a frame is open or when the index is past the last surface.
    if (m_nFrame >= 0 || dwIndex >= m_surfaces.size()) return VDACCEL_FAIL;
    m_nFrame = static_cast<int>(dwIndex);
    if (m_records.size() >= kKeptRecords) m_records.erase(m_records.begin());
    m_records.push_back(TVdExecRecord{});
    m_records.back().dwSurface = dwIndex;
    return VDACCEL_OK;
}

// Types 1 to 3 have size 0 and always fail; each type can be taken once until released.
int CVdAccelDecoder::GetBuffer(u32 dwType, void** ppBuffer, u32* pdwSize) {
    if (!ppBuffer || !pdwSize || m_nFrame < 0 || dwType >= VDACCEL_BUF_TYPES || !kBufSize[dwType] ||
        m_abTaken[dwType])
        return VDACCEL_FAIL;
    std::vector<u8>& b = m_abyBuf[dwType];
    // Allocated and zeroed only when the size differs, so later frames find the previous frame's
    // bytes.
    if (b.size() != kBufSize[dwType]) b.assign(kBufSize[dwType], 0);
    m_abTaken[dwType] = true;
    *ppBuffer = b.data();
    *pdwSize = kBufSize[dwType];
    return VDACCEL_OK;
}

int CVdAccelDecoder::ReleaseBuffer(u32 dwType) {
    if (m_nFrame < 0 || dwType >= VDACCEL_BUF_TYPES || !m_abTaken[dwType]) return VDACCEL_FAIL;
    m_abTaken[dwType] = false;
    return VDACCEL_OK;
}

int CVdAccelDecoder::Execute(const TVdExecBuffer* pBuffers, u32 dwCount) {
    // A non-empty list needs a pointer; the record exists because BeginFrame pushed it.
    if (m_nFrame < 0 || (!pBuffers && dwCount)) return VDACCEL_FAIL;
    TVdExecRecord& rec = m_records.back();
    for (u32 i = 0; i < dwCount; ++i) {
        const TVdExecBuffer& b = pBuffers[i];
        // Only a released buffer of a known type, and no more than it holds.
        if (b.dwType >= VDACCEL_BUF_TYPES || m_abTaken[b.dwType] || b.dwDataSize > m_abyBuf[b.dwType].size())
            return VDACCEL_FAIL;
        rec.buffers.push_back(b);
        rec.data.emplace_back(m_abyBuf[b.dwType].begin(), m_abyBuf[b.dwType].begin() + b.dwDataSize);
    }
    // The H.264 helper sees all the buffers after they are recorded; any nonzero answer fails the
    // call.
    if (m_pH264 && m_pH264->Execute(pBuffers, dwCount, m_abyBuf) != 0) return VDACCEL_FAIL;
    return VDACCEL_OK;
}

int CVdAccelDecoder::EndFrame() {
    if (m_nFrame < 0) return VDACCEL_FAIL;
    m_nFrame = -1;
    // Clears every taken flag, so buffers never released are dropped and the next BeginFrame may
    // take them again.
    for (bool& t : m_abTaken) t = false;
    return VDACCEL_OK;
}

// ---------------------------------------------------------------- device

CVdAccelDevice::~CVdAccelDevice() {
    if (m_c) xcb_disconnect(m_c);
}

int CVdAccelDevice::Create(void* hWnd, std::unique_ptr<CVdAccelDevice>* ppDevice) {
    if (!ppDevice) return VDACCEL_FAIL;
    ppDevice->reset();
    const auto id = reinterpret_cast<uintptr_t>(hWnd);
    // X11 window ids fit in 32 bits; 0 or a larger value is no window.
    if (id == 0 || id > 0xFFFFFFFFu) return VDACCEL_NO_WINDOW;
    std::unique_ptr<CVdAccelDevice> d(new (std::nothrow) CVdAccelDevice);
    if (!d) return VDACCEL_FAIL;
    d->m_c = xcb_connect(nullptr, nullptr);
    // On this and later failures d is destroyed, and its destructor disconnects.
    if (xcb_connection_has_error(d->m_c)) return VDACCEL_NO_WINDOW;
    d->m_hWnd = hWnd;
    u32 w = 0, h = 0;
    // The size is read only to check that the window exists.
    if (int r = d->WindowRect(&w, &h)) return r;
    {
        std::lock_guard<std::mutex> g(g_mxOffer);
        d->m_offer = g_offer ? *g_offer : VdAccelDefaultOffer();
    }
    *ppDevice = std::move(d);
    return VDACCEL_OK;
}

int CVdAccelDevice::WindowRect(u32* pdwWidth, u32* pdwHeight) {
    TXWindowInfo info;
    if (!XcbQueryWindow(m_c, static_cast<u32>(reinterpret_cast<uintptr_t>(m_hWnd)), &info)) return VDACCEL_NO_WINDOW;
    if (pdwWidth) *pdwWidth = info.wWidth;
    if (pdwHeight) *pdwHeight = info.wHeight;
    return VDACCEL_OK;
}

bool CVdAccelDevice::HasNV12Target(const TVdGuid& guid) const {
    for (const TVdGuid& g : m_offer.guids)
        if (g == guid) return true;
    return false;
}

std::vector<TVdDecoderConfig> CVdAccelDevice::Configurations(const TVdGuid& guid) const {
    // Every offered mode gets the same configuration list; an unoffered one gets none.
    if (!HasNV12Target(guid)) return {};
    return m_offer.configs;
}

int CVdAccelDevice::CreateSurfaces(u32 dwWidth, u32 dwHeight, u32 dwCount,
                                   std::vector<std::unique_ptr<CVdAccelSurface>>* pOut) {
    if (!pOut || !dwWidth || !dwHeight) return VDACCEL_FAIL;
    // All or nothing: a failed surface empties the list; a count of 0 gives an empty list and OK.
    pOut->clear();
    for (u32 i = 0; i < dwCount; ++i) {
        std::unique_ptr<CVdAccelSurface> s(new (std::nothrow) CVdAccelSurface(dwWidth, dwHeight));
        if (!s || !s->Ok()) {
            pOut->clear();
            return VDACCEL_FAIL;
        }
        pOut->push_back(std::move(s));
    }
    return VDACCEL_OK;
}

int CVdAccelDevice::CreateDecoder(const TVdGuid& guid, u32 dwWidth, u32 dwHeight, const TVdDecoderConfig& cfg,
                                  const std::vector<std::unique_ptr<CVdAccelSurface>>& surfaces,
                                  std::unique_ptr<CVdAccelDecoder>* ppDecoder) {
    if (!ppDecoder || !HasNV12Target(guid) || surfaces.empty()) return VDACCEL_FAIL;
    std::vector<CVdAccelSurface*> raw;
    // The decoder keeps plain pointers, so the surfaces must outlive it.
    for (const auto& s : surfaces) raw.push_back(s.get());
    ppDecoder->reset(new (std::nothrow) CVdAccelDecoder(guid, cfg, dwWidth, dwHeight, std::move(raw)));
    return *ppDecoder ? VDACCEL_OK : VDACCEL_FAIL;
}
