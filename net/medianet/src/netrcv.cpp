// The RTP receiver: creation, settings, the packet entry with its checks,
// the relay, the network probe and the status snapshot. The reordering table
// is in rcvtable.cpp, the assemblers in rcvassemble.cpp and rcvjpeg.cpp.
#include "medianet/netrcv.h"

#include <algorithm>
#include <cstring>

#include "medianet/netlog.h"
#include "medianet/netsettings.h"
#include "tsps/tspsread.h"
#include "vxmedia/audiomode.h"
#include "vxmedia/mediatype.h"
#include "zep/zeplog.h"

namespace {

// Session callback that Create registers with this receiver as its context. It forwards each
// packet to DealRtpPack, which takes the entry lock.
void RtpPackProc(TRtpPack* ptPack, ZepParam dwContext) {
    if (auto* r = reinterpret_cast<CVxvNetRcv*>(dwContext)) r->DealRtpPack(ptPack);
}

// Payload types treated as audio even without an active-type mapping. The mapped branch of
// HandlePack lists these same numbers plus its own dynamic audio types.
bool IsStaticAudio(u8 pt) {
    switch (pt) {
    case 0: case 4: case 5: case 8: case 9: case 15: case 18: case 102: case 112: case 113: case 114: case 115:
    case 117:
        return true;
    default:
        return false;
    }
}

// The Opus rate of a TOC byte's configuration (top five bits); 0 for others.
u32 OpusTocRate(u8 toc) {
    // Values below 8 are configuration 0 and values above 127 are configuration 16 and up, and
    // both give rate 0. For example, 0x48 (72) shifts to 9 and gives 16000, and 0x78 (120) shifts
    // to 15 and gives 48000.
    if (toc < 8 || toc > 127) return 0;
    switch (toc >> 3) {
    case 1: return 8000;
    case 5: return 12000;
    case 9: return 16000;
    case 13: return 24000;
    case 15: return 48000;
    default: return 0;
    }
}

}  // namespace

CVxvNetRcv::CVxvNetRcv() = default;

CVxvNetRcv::~CVxvNetRcv() { Destroy(); }

void CVxvNetRcv::Destroy() {
    // The sessions go first: their receive sockets leave the receive thread,
    // so no packet reaches the entry afterwards.
    if (m_pcRtp) m_pcRtp->SetRawHook(nullptr, 0);
    m_pcRtp.reset();
    m_pcRtcp.reset();
    // Entry lock before object lock, the same order as Create, SetMaxFrameSize and the HandlePack
    // to DeliverData path, which keeps one lock order across these paths.
    std::lock_guard<std::mutex> e(m_entryLock);
    std::lock_guard<std::mutex> o(m_objLock);
    m_pcRelaySock.reset();
    if (m_hPsRead) TspsReadClose(m_hPsRead);
    m_hPsRead = nullptr;
    // Each slot is reset to an empty value before the vector is cleared; then the pool and both
    // frame buffers are released.
    for (auto& s : m_atSlot) s = TRcvSlot{};
    m_atSlot.clear();
    m_cPool.Close();
    m_pFrameBuf.reset();
    m_pHoldBuf.reset();
}

u16 CVxvNetRcv::Create() {
    // Destroy runs first, so calling Create again releases the old sessions, table and buffers
    // before everything is rebuilt.
    Destroy();
    std::lock_guard<std::mutex> e(m_entryLock);
    {
        std::lock_guard<std::mutex> o(m_objLock);
        m_bRcvStart = FALSE;
        m_pfnFrame = nullptr;
        m_dwFrameContext = 0;
        m_pfnPack = nullptr;
        m_pfnPtChange = nullptr;
        m_pfnPsFrame = nullptr;
        m_bCallBackFrameWithOutPs = TRUE;
        m_bNoPPSSPSStillCallback = FALSE;
        m_bForce4k = m_bHad4kH264Stream = FALSE;
        m_eStreamType = 0;
        m_dwTimeStampSample = 0;
        m_byRmtActivePT = m_byRealActivePT = 0;
        m_tDecrypt = TRtpDecryptor{};
        m_byCurType = 255;
        m_dwCurSSRC = 0;
        m_bHaveLast = false;
        m_dwPackNum = m_dwPackLose = m_dwPackIndexError = m_dwFrameNum = 0;
        m_dwFrameId = 0;
        m_tH264 = TRcvH264Head{};
        m_tH265 = TRcvH265Head{};
        m_tSvac = TRcvSvacHead{};
        m_abySps.clear();
        m_abyPps.clear();
        m_bHolding = m_bDivisorKnown = m_bSampleFixed = m_bHaveLastFrame = false;
        m_dwSample = 1;
        m_byLastRate = 25;

        // The two sessions are built in locals and linked to each other. They move into the
        // members only when both Create calls succeed. On an early return the locals free them,
        // and the members stay null from Destroy.
        auto rtp = std::make_unique<CVxvRtp>();
        auto rtcp = std::make_unique<CVxvRtcp>();
        u16 r = rtp->Create(NETRCV_SSRC, FALSE, FALSE, 1);
        if (r != RTP_OK) return r;
        r = rtcp->Create(NETRCV_SSRC);
        if (r != RTP_OK) return r;
        rtp->SetRtcp(rtcp.get());
        rtcp->SetRtp(rtp.get());
        // This receiver is the callback context, so the session must not outlive it; Destroy
        // clears the hook and resets the sessions first.
        rtp->SetCallBack(RtpPackProc, reinterpret_cast<ZepParam>(this));
        m_pcRtp = std::move(rtp);
        m_pcRtcp = std::move(rtcp);
        // Starting frame size; SetMaxFrameSize replaces it along with both buffers.
        m_dwMaxFrameSize = 1000;
        m_bAudioSizing = TRUE;
        m_tDecrypt.Create();
        m_pFrameBuf.reset(new (std::nothrow) u8[m_dwMaxFrameSize + NETRCV_FRAME_PAD]);
        m_pHoldBuf.reset(new (std::nothrow) u8[m_dwMaxFrameSize + NETRCV_FRAME_PAD]);
        // Any allocation or table failure drops both sessions, so the setters that check m_pcRtp
        // or m_pcRtcp then return NETRCV_ERR_NONE. 200 is the same table span SetMaxFrameSize uses
        // when no reject span is set.
        if (!m_pFrameBuf || !m_pHoldBuf || MakeTable(200) != 0) {
            m_pcRtp.reset();
            m_pcRtcp.reset();
            return NETRCV_ERR_ALLOC;
        }
    }
    // Runs after the object lock is released but still under the entry lock; its result is what
    // Create returns on success.
    return ResetRSFlag(TRSParam{}, FALSE);
}

u16 CVxvNetRcv::SetLocalAddr(u32 dwAddr, u16 wRtpPort, u16 wRtcpPort) {
    if (!m_pcRtp || !m_pcRtcp) return NETRCV_ERR_NONE;
    const u16 r = m_pcRtp->SetLocalRcvAddr(dwAddr, wRtpPort);
    // An RTCP port of 0xFFFF leaves RTCP unbound, and 0 picks the next port; for example, RTP 6000
    // gives RTCP 6001.
    if (r != RTP_OK || wRtcpPort == 0xFFFF) return r;
    return m_pcRtcp->SetLocalAddr(dwAddr, wRtcpPort ? wRtcpPort : static_cast<u16>(wRtpPort + 1), 0, nullptr);
}

u16 CVxvNetRcv::SetRtcpRemote(u32 dwAddr, u16 wPort) {
    if (!m_pcRtcp) return NETRCV_ERR_NONE;
    TRemoteAddr r;
    r.m_dwAddr = dwAddr;
    r.m_wPort = wPort;
    // A zero address passes 0 as the first argument; any other address passes 1.
    return m_pcRtcp->SetRemoteAddr(dwAddr ? 1 : 0, &r);
}

void CVxvNetRcv::SetRtcpBack(u32 dwAddr, u16 wPort) {
    std::lock_guard<std::mutex> o(m_objLock);
    m_dwRtcpBackAddr = dwAddr;
    m_wRtcpBackPort = wPort;
}

// These set the flag without a lock. The flag gates the raw-pack callback and data-frame delivery
// in the entry.
void CVxvNetRcv::StartRcv() { m_bRcvStart = TRUE; }
void CVxvNetRcv::StopRcv() { m_bRcvStart = FALSE; }

void CVxvNetRcv::SetFrameCallBack(TRcvFrameCallBack pfn, ZepParam dwContext) {
    // Callback and context change together under the entry lock, so a packet in the entry never
    // sees one without the other.
    std::lock_guard<std::mutex> e(m_entryLock);
    m_pfnFrame = pfn;
    m_dwFrameContext = dwContext;
}

void CVxvNetRcv::SetPackCallBack(TRcvPackCallBack pfn, ZepParam dwContext) {
    std::lock_guard<std::mutex> e(m_entryLock);
    m_pfnPack = pfn;
    m_dwPackContext = dwContext;
}

void CVxvNetRcv::SetPtChangeCallBack(TRcvPtChangeCallBack pfn, ZepParam dwContext) {
    std::lock_guard<std::mutex> e(m_entryLock);
    m_pfnPtChange = pfn;
    m_dwPtChangeContext = dwContext;
}

void CVxvNetRcv::SetPsFrameCallBack(TRcvFrameCallBack pfn, ZepParam dwContext) {
    std::lock_guard<std::mutex> e(m_entryLock);
    m_pfnPsFrame = pfn;
    m_dwPsFrameContext = dwContext;
}

u16 CVxvNetRcv::SetDecryptKey(const u8* pbyKey, u16 wKeyLen, u8 byMode, u8 byAesMode, u32 dwDesMode) {
    // A zero length clears the key, which GetStatus then reports as no decryption. AES needs 16,
    // 24 or 32 bytes and DES at least 8.
    if (wKeyLen && !pbyKey) return NETRCV_ERR_PARAM;
    if (wKeyLen && byMode == RTP_CRYPT_AES && wKeyLen != 16 && wKeyLen != 24 && wKeyLen != 32) return NETRCV_ERR_PARAM;
    if (wKeyLen && byMode == RTP_CRYPT_DES && wKeyLen < 8) return NETRCV_ERR_PARAM;
    std::lock_guard<std::mutex> e(m_entryLock);
    m_tDecrypt.m_tKey.m_abyKey.assign(pbyKey, pbyKey + wKeyLen);
    m_tDecrypt.m_tKey.m_byMode = byMode;
    m_tDecrypt.m_tKey.m_byAesMode = byAesMode;
    m_tDecrypt.m_tKey.m_dwDesMode = dwDesMode;
    return 0;
}

void CVxvNetRcv::SetActivePT(u8 byRmtActivePT, u8 byRealActivePT) {
    std::lock_guard<std::mutex> e(m_entryLock);
    // A nonzero remote type turns on the mapping branch of HandlePack. Packets with that type are
    // processed as the real type, and all others are dropped.
    m_byRmtActivePT = byRmtActivePT;
    m_byRealActivePT = byRealActivePT;
}

u16 CVxvNetRcv::SetMaxFrameSize(u32 dwMaxFrameSize, BOOL32 bAudioSizing) {
    // Sizes range from 1 to NETRCV_4K_FRAME. Both new buffers are allocated before anything
    // changes, so after an allocation failure the old buffers, size and table stay in use.
    if (dwMaxFrameSize == 0 || dwMaxFrameSize > NETRCV_4K_FRAME) return NETRCV_ERR_PARAM;
    std::lock_guard<std::mutex> e(m_entryLock);
    std::lock_guard<std::mutex> o(m_objLock);
    std::unique_ptr<u8[]> f(new (std::nothrow) u8[dwMaxFrameSize + NETRCV_FRAME_PAD]);
    std::unique_ptr<u8[]> h(new (std::nothrow) u8[dwMaxFrameSize + NETRCV_FRAME_PAD]);
    if (!f || !h) return NETRCV_ERR_ALLOC;
    ResetTable();
    m_pFrameBuf = std::move(f);
    m_pHoldBuf = std::move(h);
    m_bHolding = false;
    m_dwMaxFrameSize = dwMaxFrameSize;
    m_bAudioSizing = bAudioSizing;
    m_byCurType = 255;  // the next packet rebuilds the pool for its type
    // The table is rebuilt with the configured reject span, or 200 when that is 0, and its result
    // is the return value.
    return MakeTable(m_tRSParam.m_wRejectTimeSpan ? m_tRSParam.m_wRejectTimeSpan : 200);
}

u16 CVxvNetRcv::SetStoredSpsPps(const u8* pbySps, u32 dwSpsLen, const u8* pbyPps, u32 dwPpsLen) {
    // SPS and PPS may each hold up to NETRCV_MAX_SPS bytes; a zero length clears the stored copy.
    if (dwSpsLen > NETRCV_MAX_SPS || dwPpsLen > NETRCV_MAX_SPS || (dwSpsLen && !pbySps) || (dwPpsLen && !pbyPps))
        return NETRCV_ERR_PARAM;
    std::lock_guard<std::mutex> e(m_entryLock);
    m_abySps.assign(pbySps, pbySps + dwSpsLen);
    m_abyPps.assign(pbyPps, pbyPps + dwPpsLen);
    return 0;
}

u16 CVxvNetRcv::SetNatProbe(const u8* pbyRtp, u16 wRtpLen, u32 dwRtpAddr, u16 wRtpPort, const u8* pbyRtcp,
                            u16 wRtcpLen, u32 dwRtcpAddr, u16 wRtcpPort, u32 dwIntervalMs) {
    // Copies are kept, so the caller's buffers may go away after the call; a zero length disables
    // that probe.
    if ((wRtpLen && !pbyRtp) || (wRtcpLen && !pbyRtcp)) return NETRCV_ERR_PARAM;
    std::lock_guard<std::mutex> o(m_objLock);
    m_abyRtpProbe.assign(pbyRtp, pbyRtp + wRtpLen);
    m_abyRtcpProbe.assign(pbyRtcp, pbyRtcp + wRtcpLen);
    m_dwRtpProbeAddr = dwRtpAddr;
    m_wRtpProbePort = wRtpPort;
    m_dwRtcpProbeAddr = dwRtcpAddr;
    m_wRtcpProbePort = wRtcpPort;
    m_dwProbeInterval = dwIntervalMs;
    return 0;
}

u16 CVxvNetRcv::DealNatProbePack(u64 qwNow) {
    std::lock_guard<std::mutex> o(m_objLock);
    // With neither probe stored the call reports NETRCV_ERR_NO_PROBE.
    if (m_abyRtpProbe.empty() && m_abyRtcpProbe.empty()) return NETRCV_ERR_NO_PROBE;
    // A qwNow of 0 sends at once. Otherwise an interval of 0 never sends; with an interval of 5000
    // and the last probe at 10000, the call waits until qwNow reaches 15000.
    if (qwNow != 0 && (m_dwProbeInterval == 0 || qwNow - m_qwLastProbe < m_dwProbeInterval)) return 0;
    if (!m_pcRtp || !m_pcRtcp) return NETRCV_ERR_ALLOC;
    u16 r = 0;
    // Each probe goes out on its own session. A failed send of either is reported as
    // NETRCV_ERR_ALLOC, and the other probe is still tried.
    if (!m_abyRtpProbe.empty() &&
        m_pcRtp->SendUserDefinedBuff(static_cast<u32>(m_abyRtpProbe.size()), m_dwRtpProbeAddr, m_wRtpProbePort,
                                     m_abyRtpProbe.data()) != 0)
        r = NETRCV_ERR_ALLOC;
    if (!m_abyRtcpProbe.empty() &&
        m_pcRtcp->SendUserDefinedBuff(static_cast<u32>(m_abyRtcpProbe.size()), m_dwRtcpProbeAddr, m_wRtcpProbePort,
                                      m_abyRtcpProbe.data()) != 0)
        r = NETRCV_ERR_ALLOC;
    // The time is stored even when a send failed, so the next try waits a full interval.
    m_qwLastProbe = qwNow;
    return r;
}

void CVxvNetRcv::RelayHook(const u8* pbyData, u32 dwLen, ZepParam dwContext) {
    auto* r = reinterpret_cast<CVxvNetRcv*>(dwContext);
    // The relay fields change only with the hook cleared (the receive thread
    // is the one caller of the hook).
    if (r->m_pcRelaySock) r->m_pcRelaySock->SendTo(dwLen, pbyData, r->m_dwRelayAddr, r->m_wRelayPort);
}

u16 CVxvNetRcv::StartRelay(u32 dwAddr, u16 wPort) {
    std::lock_guard<std::mutex> e(m_entryLock);
    // A second start while relaying is refused; StopRelay must come first.
    if (m_pcRelaySock) {
        ZepPrintf(TRUE, FALSE, "Debug has Started. Please stop first!\n");
        return NETRCV_ERR_NONE;
    }
    if (!m_pcRtp) {
        ZepPrintf(TRUE, FALSE, "NetRcv is not ready! (NULL == m_pcRtp)\n");
        return NETRCV_ERR_NONE;
    }
    auto s = std::make_unique<CVxvSocket>();
    s->SetMediaKind(VXV_KIND_DATA);
    if (!s->Create(FALSE, 0, 0, 0)) return NETRCV_ERR_NONE;
    m_pcRelaySock = std::move(s);
    m_dwRelayAddr = dwAddr;
    m_wRelayPort = wPort;
    // The hook goes in last, after the socket and target are set, so its first call finds them
    // ready.
    m_pcRtp->SetRawHook(RelayHook, reinterpret_cast<ZepParam>(this));
    return 0;
}

void CVxvNetRcv::StopRelay() {
    if (m_pcRtp) m_pcRtp->SetRawHook(nullptr, 0);
    // The hook runs inside the entry's caller (the session), before the
    // entry lock: taking it here waits for a hook call that is under way
    // only when that call has reached the entry. The socket goes after the
    // receive thread left the hook, which the session's next packet shows;
    // closing it under the entry lock is enough for the relay's own sends.
    std::lock_guard<std::mutex> e(m_entryLock);
    m_pcRelaySock.reset();
    m_dwRelayAddr = 0;
    m_wRelayPort = 0;
}

u16 CVxvNetRcv::SendRtcpReport() {
    if (!m_pcRtp || !m_pcRtcp) return NETRCV_ERR_NONE;
    return VxvSendSessionReport(m_pcRtp.get(), m_pcRtcp.get());
}

void CVxvNetRcv::GetStatus(TNetRcvStatus* p) {
    // The snapshot is zero-filled first, so fields for missing sessions or a missing key read as
    // 0.
    if (!p) return;
    *p = TNetRcvStatus{};
    std::lock_guard<std::mutex> o(m_objLock);
    p->m_bRcvStart = m_bRcvStart;
    if (m_pcRtp && m_pcRtp->Socket()) {
        p->m_dwRtpAddr = m_pcRtp->Socket()->LocalAddr();
        p->m_wRtpPort = m_pcRtp->Socket()->Port();
        p->m_dwRtpUserDataLen = m_pcRtp->Socket()->UserDataLen();
    }
    if (m_pcRtcp && m_pcRtcp->Socket()) {
        CVxvSocket* s = m_pcRtcp->Socket();
        p->m_dwRtcpAddr = s->LocalAddr();
        p->m_wRtcpPort = s->Port();
        // The RTCP user data is capped at VXV_MAX_USERDATA bytes before the copy into the fixed
        // array.
        p->m_dwRtcpUserDataLen = std::min<u32>(s->UserDataLen(), VXV_MAX_USERDATA);
        std::memcpy(p->m_abyRtcpUserData, s->UserData(), p->m_dwRtcpUserDataLen);
    }
    p->m_dwRtcpBackAddr = m_dwRtcpBackAddr;
    p->m_wRtcpBackPort = m_wRtcpBackPort;
    p->m_byRmtActivePT = m_byRmtActivePT;
    p->m_byRealActivePT = m_byRealActivePT;
    if (!m_tDecrypt.m_tKey.m_abyKey.empty()) {
        p->m_bDecryption = TRUE;
        p->m_byDecryptMode = m_tDecrypt.m_tKey.m_byMode;
        p->m_wKeySize = static_cast<u16>(m_tDecrypt.m_tKey.m_abyKey.size());
    }
    p->m_bRepeatSend = m_bRepeatSend;
    p->m_tRSParam = m_tRSParam;
    p->m_eStreamType = m_eStreamType;
    p->m_dwMaxFrameSize = m_dwMaxFrameSize;
    p->m_byMediaType = m_byCurType;
    p->m_dwFrameId = m_dwFrameId;
    p->m_dwFrameNum = m_dwFrameNum;
    p->m_dwPackNum = m_dwPackNum;
    p->m_dwPackLose = m_dwPackLose;
    p->m_dwPackIndexError = m_dwPackIndexError;
}

// ---- packet entry ----------------------------------------------------------

void CVxvNetRcv::DealRtpPack(TRtpPack* ptPack) {
    if (!ptPack) return;
    std::lock_guard<std::mutex> e(m_entryLock);
    HandlePack(ptPack);
}

void CVxvNetRcv::HandlePack(TRtpPack* p) {
    // Every packet is counted and offered to the raw-pack callback before any check, including
    // packets dropped later.
    const u32 n = ++m_dwPackNum;
    if (m_bRcvStart && m_pfnPack) m_pfnPack(p, m_dwPackContext);
    const int span = MedianetSettings().nRcvDiscardSpan;
    // Test drop: with a span of 10, packets numbered 10, 20, 30 and so on go no further.
    if (span > 0 && n % static_cast<u32>(span) == 0) return;

    m_tDecrypt.m_byRmtActivePT = m_byRmtActivePT;
    // The decryptor calls a plain function with a context pointer. The captureless lambda bridges
    // that call to this receiver's type-change callback and context.
    if (m_pfnPtChange)
        m_tDecrypt.m_pfnPtChange = [](TRtpPack* pk, void* ctx) {
            auto* r = static_cast<CVxvNetRcv*>(ctx);
            r->m_pfnPtChange(pk, r->m_dwPtChangeContext);
        };
    else
        m_tDecrypt.m_pfnPtChange = nullptr;
    m_tDecrypt.m_pPtChangeContext = this;
    // A packet that fails decryption counts as lost and bumps the frame id.
    if (!DecryptRtpData(m_tDecrypt, p)) {
        ++m_dwFrameId;
        ++m_dwPackLose;
        return;
    }
    // Stream type 1 forces every packet to the PS payload type before classification.
    if (m_eStreamType == 1) p->m_byPayload = MEDIA_TYPE_PS;

    u8 pt = p->m_byPayload;
    enum class K { Drop, Audio, Jpeg, Size, Mp3, Data, Insert, Nal, Refuse } k = K::Drop;
    if (IsStaticAudio(pt)) {
        k = K::Audio;
    } else if (pt == MEDIA_TYPE_MJPEG) {
        k = K::Jpeg;
    } else if (pt == MEDIA_TYPE_H261 || pt == MEDIA_TYPE_H263) {
        // When the forcing setting is on and H.263+ is the real active type, H.263 is renamed. It
        // is still refused, and the new type is what the refusal line prints.
        if (pt == MEDIA_TYPE_H263 && m_byRealActivePT == MEDIA_TYPE_H263PLUS && MedianetSettings().g_bForceH263Plus)
            pt = MEDIA_TYPE_H263PLUS;
        k = K::Refuse;
    } else if (m_byRmtActivePT != 0) {
        // Mapping branch: only the remote active type is accepted, and it is classified by the
        // real active type.
        if (pt != m_byRmtActivePT) {
            MedianetLevelLine(1, "[DealExtPayload]m_byRmtActivePT:%3d not match rtp pack payload:%3d ...\n",
                              m_byRmtActivePT, pt);
            return;
        }
        pt = m_byRealActivePT;
        // Real types of 118 and above, and any not listed below, are dropped without counting.
        if (pt >= 118) return;
        switch (pt) {
        case 0: case 4: case 5: case 8: case 9: case 15: case 18: case 98: case 102: case 103: case 104: case 105:
        case 112: case 113: case 114: case 115: case 117:
            k = K::Audio; break;
        case 26: k = K::Jpeg; break;
        case 33: case 97: k = K::Size; break;
        case 99: k = K::Mp3; break;
        case 100: k = K::Data; break;
        case 95: case 96: k = K::Insert; break;
        case 106: case 107: case 111: k = K::Nal; break;
        case 31: case 34: case 101: k = K::Refuse; break;
        default: return;
        }
    } else {
        // With no mapping, only these dynamic types are taken; any other type is dropped without
        // counting.
        switch (pt) {
        case 33: case 97: k = K::Size; break;
        case 99: k = K::Mp3; break;
        case 106: case 107: case 111: k = K::Nal; break;
        case 100: k = K::Data; break;
        case 98: case 103: case 104: case 105: k = K::Audio; break;
        case 95: case 96: k = K::Insert; break;
        default: return;
        }
    }
    // The packet carries the mapped type from here on, so the checks, table and frame delivery see
    // the real type.
    p->m_byPayload = pt;
    // Cleared for each packet; only the audio and MP3 checks set it.
    m_byPackAudioMode = 0;
    switch (k) {
    case K::Refuse:
        MedianetLevelLine(1, "Error PayLoad, MediaType = %d\n", pt);
        return;
    case K::Audio:
        if (!CheckG7xxPack(p, pt)) return;
        break;
    case K::Jpeg:
    case K::Size: {
        // JPEG payloads need at least 9 bytes and the sized types none. Both allow at most 1460
        // bytes, and sizes outside that range count as lost.
        const i32 lo = k == K::Jpeg ? 9 : 0;
        if (p->m_nRealSize < lo || p->m_nRealSize > 1460) {
            MedianetLevelLine(1, "[CVxvNetRcv::CheckMpg4Pack] m_nRealSize Exception, m_byPayload=%d, m_nRealSize=%d   \n",
                              pt, p->m_nRealSize);
            ++m_dwPackLose;
            return;
        }
        break;
    }
    case K::Mp3:
        if (!CheckMp3Pack(p)) return;
        break;
    case K::Nal:
        if (!CheckH26XPack(p, pt)) return;
        break;
    case K::Data:
        // Data packets skip the reordering table and are delivered one packet per frame.
        DeliverData(p, pt);
        return;
    case K::Insert:
    case K::Drop:
        break;
    }
    if (k == K::Drop) return;
    InsertAndProcess(p, pt);
}

bool CVxvNetRcv::CheckG7xxPack(TRtpPack* p, u8 pt) {
    const i32 n = p->m_nRealSize;
    // Sizes from 1 to NETRCV_MAX_PAYLOAD pass; others count as lost.
    if (n < 1 || n > static_cast<i32>(NETRCV_MAX_PAYLOAD)) {
        ++m_dwPackLose;
        return false;
    }
    u8 mode = 0;
    switch (pt) {
    case 0: mode = 6; break;
    case 4:
        // G.723.1 payloads must be 4, 20 or 24 bytes.
        if (n != 4 && n != 20 && n != 24) {
            MedianetLevelLine(1, "[CVxvNetRcv::CheckG7xxPack] MEDIA_TYPE_G7231 m_nRealSize Exception, m_nRealSize=%d   \n",
                              n);
            ++m_dwPackLose;
            return false;
        }
        mode = 7;
        break;
    case 5: case 8: mode = 5; break;
    case 9: mode = 10; break;
    case 15: mode = 9; break;
    case 18: mode = 11; break;
    case 102:
        // Type 102 takes its mode from the third extension byte when an extension is present, else
        // 0.
        mode = p->m_byExtence && p->m_nExSize >= 1 ? p->m_pExData[2] : 0;
        break;
    case 117:
        if (p->m_byExtence && p->m_nExSize >= 1) {
            mode = p->m_pExData[2];
        } else {
            // Opus without an extension takes its mode from the first payload byte. For example,
            // 0x7C is configuration 15 (48000) with bit 0x04 set, so two channels. An unknown rate
            // or format gives mode 0.
            const u8 toc = p->m_pRealData[0];
            const u32 rate = OpusTocRate(toc);
            const u32 ch = (toc & 0x04) ? 2 : 1;
            u8 m = 0;
            mode = rate && AudioModeFromFormat(MEDIA_TYPE_OPUS, rate, ch, &m) ? m : 0;
        }
        break;
    // Other audio types use the payload type itself as the mode.
    default: mode = pt; break;
    }
    m_byPackAudioMode = mode;
    return true;
}

bool CVxvNetRcv::CheckMp3Pack(TRtpPack* p) {
    // MP3 needs 1 to 1392 bytes and an extension; a packet failing either counts as lost.
    if (p->m_nRealSize < 1 || p->m_nRealSize > 1392 || !p->m_byExtence || p->m_nExSize < 1) {
        ++m_dwPackLose;
        return false;
    }
    const u8 count = p->m_pExData[0], index = p->m_pExData[1];
    // Extension bytes 0 and 1 are the count and the 1-based index. An index of 0, or one past the
    // count, drops the packet without counting it as lost.
    if (index < 1 || count < index) return false;
    m_byPackAudioMode = p->m_pExData[2];
    return true;
}

bool CVxvNetRcv::CheckH26XPack(TRtpPack* p, u8 pt) {
    const u32 n = p->m_nRealSize > 0 ? static_cast<u32>(p->m_nRealSize) : 0;
    if (pt == MEDIA_TYPE_H264) {
        if (!RcvParseH264Head(p->m_pRealData, n, &m_tH264)) {
            MedianetLevelLine(14, "[CheckH26XPack] Parse h.264 Head Error\n");
            return false;
        }
        return true;
    }
    if (pt == MEDIA_TYPE_H265) {
        // A unit type of 48 in the first header byte marks an aggregation packet.
        if (n >= 2 && ((p->m_pRealData[0] >> 1) & 0x3F) == 48) {
            // An aggregation packet: each unit in turn, its size checked.
            for (u32 pos = 2; pos + 2 <= n;) {
                // Each unit is preceded by a 2-byte big-endian size. For example, with n = 10 and
                // bytes 2 and 3 holding 0x0003, the unit spans bytes 4 to 6 and the next size is
                // read at 7.
                const u32 size = u32{p->m_pRealData[pos]} << 8 | p->m_pRealData[pos + 1];
                pos += 2;
                // A size under 2, or one past the remaining bytes, stops the walk; the packet is
                // still accepted.
                if (size < 2 || size > n - pos) break;
                ParseH265Head(p->m_pRealData + pos, size, &m_tH265);
                pos += size;
            }
            return true;
        }
        return ParseH265Head(p->m_pRealData, n, &m_tH265) == 1;
    }
    // Any other NAL type goes through the SVAC parser.
    return RcvParseSvacHead(n, p->m_pRealData, &m_tSvac) == 1;
}

void CVxvNetRcv::DeliverData(TRtpPack* p, u8 pt) {
    std::lock_guard<std::mutex> o(m_objLock);
    if (m_bDataHaveLast) {
        // A new SSRC or type bumps the frame id. Within one stream, a sequence not ahead of the
        // last one, taken as a signed 16-bit difference, counts as an index error. For example,
        // 65535 then 0 is a step of 1 and passes, while 5 then 5 counts.
        if (p->m_dwSSRC != m_dwDataLastSSRC || pt != m_byDataLastType) ++m_dwFrameId;
        else if (static_cast<std::int16_t>(p->m_wSequence - m_wDataLastSeq) <= 0) ++m_dwPackIndexError;
    }
    // The tracking runs even when receiving is stopped or no frame callback is set.
    m_bDataHaveLast = true;
    m_dwDataLastSSRC = p->m_dwSSRC;
    m_byDataLastType = pt;
    m_wDataLastSeq = p->m_wSequence;
    // Delivery needs the start flag, the global g_bInterRcvCallBack setting and a frame callback.
    if (!m_bRcvStart || !MedianetSettings().g_bInterRcvCallBack || !m_pfnFrame) return;
    FRAMEHDR f{};
    f.m_byMediaType = pt;
    f.m_pData = p->m_pRealData;
    f.m_dwDataSize = static_cast<u32>(std::max(p->m_nRealSize, 0));
    // Each delivered packet gets a fresh frame id and raises the frame count.
    f.m_dwFrameID = ++m_dwFrameId;
    f.m_dwTimeStamp = p->m_dwTimeStamp;
    f.m_dwSSRC = p->m_dwSSRC;
    ++m_dwFrameNum;
    m_pfnFrame(&f, m_dwFrameContext);
}
