// The codec factory: the back end for a decode type and the display
// adapters, which are the DRM cards of sysfs.
#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "nexort/nexolog.h"
#include "platform/display.h"
#include "gpu/dxva2codec.h"
#include "vdlog.h"
#include "vxdecode/vxbasecodec.h"
#include "vxsoftcodec.h"
#include "vxx86codec.h"

namespace {

// Display device state bits as the adapter logs show them.
constexpr u32 kAttached = 0x1, kPrimary = 0x4;

// The maker's name as a description holds it: by PCI vendor.
std::string Description(const plat::DisplayCard& c) {
    if (c.vendor == "0x10de") return "nvidia";
    if (c.vendor == "0x1002") return "radeon";
    if (c.vendor == "0x8086") return "intel";
    return "pci vendor " + c.vendor;
}

// "PCI\VEN_8086&DEV_46A6" from "0x8086" and "0x46a6".
std::string DeviceId(const plat::DisplayCard& c) {
    auto hex = [](std::string s) {
        if (s.rfind("0x", 0) == 0) s.erase(0, 2);
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
        return s;
    };
    return "PCI\\VEN_" + hex(c.vendor) + "&DEV_" + hex(c.device);
}

void LogCard(const char* szPrefix, const plat::DisplayCard& c) {
    NexoPrintLog(NEXO_LOG_INFO, kVdTag, "%sEnum display devices,device id:%s,status:0x%x,dev name:%s,dev string:%s",
                 szPrefix, DeviceId(c).c_str(), kAttached | (c.bBootVga ? kPrimary : 0), c.name.c_str(),
                 Description(c).c_str());
}

std::mutex g_mxMaker;
VideoCodecMaker g_Maker;  // guarded by g_mxMaker; empty outside tests

}  // namespace

int GetDisplayAdapterType(const char* szDrmRoot) {
    bool bFound = false, bIntel = false, bNvidia = false, bAmd = false;
    std::string primaryDesc;  // empty until the primary device: every description holds it
    for (const plat::DisplayCard& c : plat::DisplayCards(szDrmRoot)) {
        const std::string desc = Description(c);
        LogCard("<DirectRender>", c);
        if (c.bBootVga) {
            primaryDesc = desc;
            bFound = true;
            bNvidia = desc.find("nvidia") != std::string::npos;
            bAmd = !bNvidia && desc.find("radeon") != std::string::npos;
            bIntel = !bNvidia && !bAmd;
        } else if (desc.find(primaryDesc) == std::string::npos) {
            // Another maker's adapter beside the primary one.
            bFound = false;
            break;
        }
    }
    NexoPrintLog(NEXO_LOG_WARN, kVdTag, "<DirectRender> bFoundPrimaryRender:%d,bIntel:%d,bNvidia:%d,bAmd:%d", bFound,
                 bIntel, bNvidia, bAmd);
    if (!bFound) return -1;
    return bNvidia ? 2 : bAmd ? 3 : 1;
}

int IsIntelDisplayAdapter(int* pbIntel, const char* szDrmRoot) {
    int unused = 0;
    int& flag = pbIntel ? *pbIntel : unused;
    flag = 0;
    const std::vector<plat::DisplayCard> cards = plat::DisplayCards(szDrmRoot);
    const auto primary = std::find_if(cards.begin(), cards.end(), [](const plat::DisplayCard& c) { return c.bBootVga; });
    if (primary == cards.end()) {
        NexoPrintLog(NEXO_LOG_ERROR, kVdTag, "No primary device found");
        return -1;
    }
    LogCard("<IntelDevice>", *primary);
    flag = primary->vendor == "0x8086" ? 1 : 0;
    return 0;
}

int ChooseVideoBackEnd(int nDecodeType, VDBackEnd* pBackEnd, const char* szDrmRoot) {
    if (!pBackEnd) return VD_ERR_NULL;
    switch (nDecodeType) {
        case 0:
            *pBackEnd = VD_BACKEND_SOFT;
            return 0;
        case 1:
            switch (GetDisplayAdapterType(szDrmRoot)) {
                case 1:
                    *pBackEnd = VD_BACKEND_MFX;
                    return 0;
                case 2:
                case 3:
                    *pBackEnd = VD_BACKEND_DXVA2;
                    return 0;
                default:
                    return VD_ERR_HW;
            }
        case 3: {
            int bIntel = 0;
            // An Intel primary device, or none at all, goes to the Media SDK.
            const int r = IsIntelDisplayAdapter(&bIntel, szDrmRoot);
            *pBackEnd = (r != 0 || bIntel) ? VD_BACKEND_MFX : VD_BACKEND_DXVA2;
            return 0;
        }
        default:
            return VD_ERR_CODEC_NOMEM;
    }
}

int CreateVideoCodecFromTable(int nPort, int nDecodeType, std::unique_ptr<CVxBaseCodec>* ppCodec,
                              const char* szDrmRoot) {
    if (!ppCodec) return VD_ERR_NULL;
    ppCodec->reset();
    VDBackEnd be = VD_BACKEND_SOFT;
    if (int r = ChooseVideoBackEnd(nDecodeType, &be, szDrmRoot)) return r;
    if (be == VD_BACKEND_SOFT) {
        ppCodec->reset(new (std::nothrow) CVxSoftCodec);
        if (!*ppCodec) return VD_ERR_CODEC_NOMEM;
        (*ppCodec)->m_nPort = nPort;
        return 0;
    }
    if (be == VD_BACKEND_MFX) {
        ppCodec->reset(new (std::nothrow) CVxX86Codec);
        if (!*ppCodec) return VD_ERR_CODEC_NOMEM;
        (*ppCodec)->m_nPort = nPort;
        return 0;
    }
    // NVIDIA or AMD primary (decode type 1), or a primary not Intel's
    // (decode type 3): the GPU back end over the decode accelerator.
    ppCodec->reset(new (std::nothrow) Dxva2Codec);
    if (!*ppCodec) return VD_ERR_CODEC_NOMEM;
    (*ppCodec)->m_nPort = nPort;
    return 0;
}

void SetVideoCodecMaker(VideoCodecMaker maker) {
    std::lock_guard<std::mutex> g(g_mxMaker);
    g_Maker = std::move(maker);
}

int CreateVideoCodec(int nPort, int nDecodeType, std::unique_ptr<CVxBaseCodec>* ppCodec) {
    if (!ppCodec) return VD_ERR_NULL;
    ppCodec->reset();
    VideoCodecMaker maker;
    {
        std::lock_guard<std::mutex> g(g_mxMaker);
        maker = g_Maker;
    }
    const int r = maker ? maker(nPort, nDecodeType, ppCodec) : CreateVideoCodecFromTable(nPort, nDecodeType, ppCodec);
    if (r == 0 && *ppCodec) (*ppCodec)->m_nPort = nPort;
    return r;
}
