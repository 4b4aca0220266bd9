/*
 * Turns a control request's key/value text into a route to the Zep instance and event that handle
 * it, and parses a push start request into the start record plus the desktop's display size.
 * RouteRequest reads the "req" name and looks it up in a fixed table. On a match it packs the
 * request context, followed by the text when that is short enough, as the message body. The
 * keep-alive name gets a route with no message, and any other name gets an error.
 * ParseStartRequest sets defaults, overrides them with the keys that are present, and takes the
 * URL only when it fits the record and holds no control characters.
 */
#include "zorb/reqparse.h"

#include <cstring>
#include <string>

#include "zep/zep.h"

namespace {

// The last byte of m_szUrl is kept for the terminator, which the zeroed record in
// ParseStartRequest supplies.
constexpr size_t URL_MAX = sizeof(TMpStartParam::m_szUrl) - 1;  // 255

// A URL the start record holds whole, without control characters (which
// would also end up inside log lines).
bool UrlUsable(const char* szUrl) {
    // The scan stops at URL_MAX + 1 bytes, so a length above URL_MAX means the URL would not fit.
    // With URL_MAX 255, a 256-character URL gives n = 256 and is refused.
    const size_t n = ::strnlen(szUrl, URL_MAX + 1);
    if (n > URL_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps bytes from 0x80 up, such as UTF-8, as large values that pass, not
        // negatives below 0x20.
        const unsigned char c = static_cast<unsigned char>(szUrl[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

TReqRoute RouteRequest(i32 nHandle, const char* szText) {
    TReqRoute r;
    r.tCtx.nHandle = nHandle;
    i32 ssno = 0;
    if (AnalyzeKeyValue(szText, "ssno", nullptr, &ssno)) r.tCtx.nSsno = ssno;
    // The buffer is as long as the whole text, so any value found in it fits.
    std::vector<char> req(std::strlen(szText) + 1, '\0');
    // A text without a "req" key gets ZORB_ERR_PARAM, and its kind stays at the TReqRoute default.
    if (!AnalyzeKeyValue(szText, "req", req.data(), req.size())) {
        r.tCtx.nError = ZORB_ERR_PARAM;
        return r;
    }
    ReqCtxSetName(r.tCtx, req.data());

    struct TRoute {
        const char* name;
        u32 iid;
        u16 event;
    };
    // Names must match exactly, case included, and the first matching entry wins.
    static constexpr TRoute routes[] = {
        {"startcaptopush", ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), MPEVT_START},
        {"getCapResolution", ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), MPEVT_GET_CAP_RESOLUTION},
        {"stopcaptopush", ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), MPEVT_STOP},
        {"startplay", ZEP_IID(206, 0), MPEVT_START},
        {"stopplay", ZEP_IID(206, CInstance::DAEMON), MPEVT_STOP},
        {"audioctrl", ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), MPEVT_ADCTL},
        {"osdctrl", ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), MPEVT_OSDCTL},
        {"pushstate", ZEP_IID(MP_ZORB_APP, CInstance::DAEMON), MPEVT_PUSHSTATE},
    };
    for (const TRoute& route : routes) {
        if (std::strcmp(req.data(), route.name) != 0) continue;
        const std::size_t textLen = std::strlen(szText);
        // A text longer than REQ_TEXT_MAX is left out entirely, and only the context is sent. The
        // text is copied without its closing zero byte.
        r.vMsg.resize(sizeof r.tCtx + (textLen <= REQ_TEXT_MAX ? textLen : 0));
        std::memcpy(r.vMsg.data(), &r.tCtx, sizeof r.tCtx);
        if (r.vMsg.size() > sizeof r.tCtx) std::memcpy(r.vMsg.data() + sizeof r.tCtx, szText, textLen);
        r.eKind = TReqRoute::ROUTE_POST;
        r.dwIid = route.iid;
        r.wEvent = route.event;
        r.szName = route.name;
        return r;
    }
    if (std::strcmp(req.data(), "keeplive") == 0) {
        r.eKind = TReqRoute::ROUTE_KEEPALIVE;
        r.szName = "keeplive";
        return r;
    }
    // An unknown name gets ZORB_ERR_NOCMD with no message.
    r.tCtx.nError = ZORB_ERR_NOCMD;
    return r;
}

EStartUrl ParseStartRequest(const char* text, TMpStartParam* pParam, TStartDisplay* pDisplay) {
    TMpStartParam& p = *pParam;
    // The record is zeroed first, so a missing key reads as 0 and the URL ends up zero-terminated.
    p = TMpStartParam{};
    p.m_nBitrate = 512;
    i32 v = 0;
    if (AnalyzeKeyValue(text, "isdesktop", &v)) p.m_bDesktop = v;
    if (AnalyzeKeyValue(text, "rect", "x", &v)) p.m_nRectX = v;
    if (AnalyzeKeyValue(text, "rect", "y", &v)) p.m_nRectY = v;
    if (AnalyzeKeyValue(text, "rect", "w", &v)) p.m_nRectW = v;
    if (AnalyzeKeyValue(text, "rect", "h", &v)) p.m_nRectH = v;
    if (AnalyzeKeyValue(text, "iswriteadfile", &v)) p.m_bWriteAudioFile = v;
    if (AnalyzeKeyValue(text, "bitrate", nullptr, &v)) p.m_nBitrate = v;
    p.m_bAudio = 1;
    if (AnalyzeKeyValue(text, "hasaudio", &v)) p.m_bAudio = v;
    if (AnalyzeKeyValue(text, "isaudiohighquality", &v)) p.m_bAudioHighQuality = v;
    u16 kfi = 0;
    if (AnalyzeKeyValue(text, "keyframeinterval", &kfi)) p.m_wKeyFrameInterval = kfi;
    if (AnalyzeKeyValue(text, "out", "w", &v)) p.m_nOutW = v;
    if (AnalyzeKeyValue(text, "out", "h", &v)) p.m_nOutH = v;
    if (AnalyzeKeyValue(text, "framerate", &v)) p.m_nFrameRate = v;
    p.m_nHwEncode = 1;
    if (AnalyzeKeyValue(text, "hwdec", &v)) p.m_nHwEncode = v;
    // An interval of 0, whether missing or sent as 0, becomes 1.
    if (p.m_wKeyFrameInterval == 0) p.m_wKeyFrameInterval = 1;
    // *pDisplay is written only for a desktop start. The rect's width and height are cleared, so
    // the whole screen is captured.
    if (p.m_bDesktop) {
        // The desktop is captured whole at the size the display is given.
        *pDisplay = TStartDisplay{};
        if (AnalyzeKeyValue(text, "resolution", "w", &v)) pDisplay->nWidth = v;
        if (AnalyzeKeyValue(text, "resolution", "h", &v)) pDisplay->nHeight = v;
        p.m_nRectW = 0;
        p.m_nRectH = 0;
    }
    char url[4096] = {};
    // A missing URL and a refused one give different results, so the caller can answer each one
    // differently.
    if (!AnalyzeKeyValue(text, "url", url, sizeof url)) return EStartUrl::Missing;
    if (!UrlUsable(url)) return EStartUrl::Refused;
    // UrlUsable has already limited the length to URL_MAX, so the whole URL is copied.
    std::memcpy(p.m_szUrl, url, ::strnlen(url, URL_MAX));
    return EStartUrl::Ok;
}
