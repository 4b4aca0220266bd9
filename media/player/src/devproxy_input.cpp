// The built-in back end's frame input: single video and audio frames on
// their way to the decoders (raw callback, cache, recorder, time stamps,
// decryption), the time stamp settings and the decryption key.
#include <cstring>

#include "auddec/vxaudiodecode.h"
#include "devproxy.h"
#include "nexoplay/audioreencode.h"
#include "nexort/dllmanage.h"
#include "nexort/nexolog.h"
#include "outside/vxssl.h"
#include "platform/clock.h"
#include "portframe.h"
#include "vdstream.h"
#include "vxdecode/vxvideodecode.h"

namespace {

constexpr const char* kSource = "CVXDevProxy";
// The high bit of a video frame type marks end of stream. InputVideoData strips it from the frame
// it decodes and then sends a separate marker frame whose type is only this bit.
constexpr u8 kEosBit = 0x80;

// Only the low byte of the media type is classified: 1 means video and 0 means audio, so any other
// answer is rejected by both checks.
bool IsVideo(u32 dwType) { return ClassifyMediaType(static_cast<u8>(dwType)) == 1; }
bool IsAudio(u32 dwType) { return ClassifyMediaType(static_cast<u8>(dwType)) == 0; }

}  // namespace

// Passes the error code, the enclosing function's signature and the line to Fail. Callers return
// whatever Fail returns.
#define PROXY_FAIL(code) Fail((code), __PRETTY_FUNCTION__, __LINE__)

// ---------------------------------------------------------------- video

BOOL32 CVXDevProxy::InputVideoData(tagRawData* pFrame) {
    CFuncSetline marker(&m_nVideoInLine, __LINE__);
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> pVData NULL", m_nPort, "InputVideoData");
        return PROXY_FAIL(36);
    }
    // A null frame fails with code 36, and a frame that is not video fails with code 1. Nothing is
    // cached or passed on in either case.
    if (!IsVideo(pFrame->m_dwMediaType)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> MediaEnc: %d", m_nPort, "InputVideoData",
                     static_cast<int>(pFrame->m_dwMediaType));
        return PROXY_FAIL(1);
    }
    // The host's raw callback sees the frame exactly as it arrived, before time stamp conversion
    // or decryption.
    m_tRawCb.Invoke([&](PFN_HostRawCB fn, void* user) { fn(pFrame, user); });
    DumpVideoInputFrame(pFrame);
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s> id:%d type:%d len:%d ts:%u kind:%d %dx%d", m_nPort,
                 "InputVideoData", static_cast<int>(pFrame->m_dwFrameId), static_cast<int>(pFrame->m_dwMediaType),
                 static_cast<int>(pFrame->m_dwDataLen), pFrame->m_dwTimeStamp, pFrame->video.m_byFrameType,
                 pFrame->video.m_wWidth, pFrame->video.m_wHeight);
    // These are running maxima of the sizes seen. Nothing here lowers them.
    if (pFrame->video.m_wWidth > m_wMaxWidth) m_wMaxWidth = pFrame->video.m_wWidth;
    if (pFrame->video.m_wHeight > m_wMaxHeight) m_wMaxHeight = pFrame->video.m_wHeight;
    // The cache gets the original frame. The second argument is 1 here and 0 in InputAudioData,
    // where the third argument carries the audio stream number.
    m_tStreamCache.InputFrame(pFrame, 1, 0);

    // From here on only the converted copy is used. pFrame itself is not changed and is read again
    // only for its media type at the end.
    tagRawData copy{};
    if (const int r = TsConvertFrame(TS_KIND_VIDEO, &m_tTsVideo, pFrame, &copy, 0); r != 0)
        return PROXY_FAIL(static_cast<u32>(r));
    // The recorder is fed before decryption, so with decryption on it gets the data as received.
    m_tFileRecord.InputFrame(&copy, m_bRecFirstVideo);
    // A pair given through NotifyRtpNTP is sent once the video converter has converted a frame. If
    // sending fails it stays pending and is tried again with the next frame.
    if (m_tVideoRtpNtp.bPending) SendRtpNtpDiff(true, m_tTsVideo);

    // Decryption needs both the key flag from SetVKEK and a handle from CreateCipherHandle. A
    // frame that fails to decrypt is dropped with 0, and DecryptFrame sets m_dwLastError.
    if (m_bDecrypt && m_pVXSSLDecHandle) {
        if (!DecryptFrame(&copy)) return 0;
    }
    // After an unrecoverable error the decoder is stopped once. Every later frame is accepted with
    // 1 but goes no further.
    if (m_bUnRecoverErr) {
        if (!m_bUnRecoverStopped) {
            if (const int r = VXVD_StopVideoDec(m_nVdPort); r != 0) return PROXY_FAIL(static_cast<u32>(r));
            m_bUnRecoverStopped = 1;
        }
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s>[%d] m_bUnRecoverErr %d", m_nPort, "InputVideoData", __LINE__,
                     1);
        return 1;
    }

    // The loop runs at most kDecodeTries times and stops at once when m_bStop is set. Only answer
    // 11 in file mode goes round again; every other path leaves after one pass.
    BOOL32 bResult = 1;
    int nLast = 0;  // the decoder's last answer
    m_dwInputTries = 0;
    while (!m_bStop) {
        // If all tries are used up waiting on answer 11, the frame is dropped while the result
        // stays 1.
        if (m_dwInputTries >= kDecodeTries) break;  // dropped, result stays 1
        if (m_nVdPort == -1) {
            bResult = PROXY_FAIL(32);
            break;
        }
        ++m_dwInputTries;
        // The decoder is opened on the first frame unless the play state is 2. A failed open
        // returns 0 before the time stamp bookkeeping at the end.
        if (!m_bVidDecOpen && m_nPlayState != 2) {
            if (!OpenDecoderForInput(&bResult)) return 0;
        }
        // The EOS bit is cleared on the copy before decoding, and the frame id is kept in
        // m_nVideoEosId.
        if (copy.video.m_byFrameType & kEosBit) {
            copy.video.m_byFrameType = static_cast<u8>(copy.video.m_byFrameType & ~kEosBit);
            m_nVideoEosId = copy.m_dwFrameId;
            m_nVideoEosFlag = 1;
        }
        CVDStream* pStream = nullptr;
        // Code 1025 stands for a failed stream lookup, the same code OpenDecoderForInput fails
        // with.
        nLast = VXVD_GetStream(m_nVdPort, &pStream) == 0 && pStream ? pStream->InputAFrame(&copy) : 1025;
        // In file mode answer 11 means wait 10 ms and offer the same frame again, counting one
        // try.
        if (nLast == 11 && m_bFileMode) {
            NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s>[%d] ERR num %d", m_nPort, "InputVideoData", __LINE__,
                         nLast);
            plat::SleepMs(10);
            continue;
        }
        if (nLast != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] ERR num %d", m_nPort, "InputVideoData", __LINE__,
                         nLast);
            m_dwLastError = static_cast<u32>(nLast);
            bResult = 0;
            break;
        }
        // The marker frame shares the copy's data pointer, length, id, time stamps and size, but
        // its frame type is only the EOS bit. If it fails, the result becomes 0 even though the
        // frame itself was accepted.
        if (m_nVideoEosFlag) {
            tagRawData eos{};
            eos.m_pbyData = copy.m_pbyData;
            eos.m_dwMediaType = copy.m_dwMediaType;
            eos.m_dwDataLen = copy.m_dwDataLen;
            eos.m_dwFrameId = copy.m_dwFrameId;
            eos.m_dwTimeStamp = copy.m_dwTimeStamp;
            eos.m_qwRawTimeStamp = copy.m_qwRawTimeStamp;
            eos.video.m_wWidth = copy.video.m_wWidth;
            eos.video.m_wHeight = copy.video.m_wHeight;
            eos.video.m_byFrameType = kEosBit;
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d] Receive video eos.FrameId: %d\n", m_nPort,
                         static_cast<int>(copy.m_dwFrameId));
            if (const int r = VXVD_InputAFrame(m_nVdPort, &eos); r != 0) {
                NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] ERR num %d", m_nPort, "InputVideoData", __LINE__,
                             r);
                m_dwLastError = static_cast<u32>(r);
                bResult = 0;
            }
        }
        break;
    }
    // nLast stays 0 when the loop never reaches the decoder, such as after a stop or a try limit
    // of zero, so the type is also recorded then.
    if (nLast == 0) m_wLastVideoType = static_cast<u16>(pFrame->m_dwMediaType);
    // The previous and last input stamps shift on every path that gets this far. They hold the
    // converted stamp, not the raw one.
    m_qwPrevInputTs = m_qwLastInputTs;
    m_qwLastInputTs = copy.m_dwTimeStamp;
    return bResult;
}

// Returns 0 through Fail when the decoder cannot be opened. A failed speed setting still returns
// 1, so the frame goes on to the decoder, but it sets *pbResult to 0 so InputVideoData reports
// failure.
BOOL32 CVXDevProxy::OpenDecoderForInput(BOOL32* pbResult) {
    CVDStream* pStream = nullptr;
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return PROXY_FAIL(1025);
    if (const int r = pStream->Open(m_dwBufSize); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] VXVD_Open %d", m_nPort, "InputVideoData", __LINE__, r);
        return PROXY_FAIL(static_cast<u32>(r));
    }
    auto [pfnAlloc, pAllocUser] = m_tAllocCb.Get();
    // The setup steps run in order: allocation callback, decode type, start, output mode. The
    // first nonzero code stops the chain and becomes the failure code.
    int r = VXVD_SetAllocateMMCallback(m_nVdPort, pfnAlloc, pAllocUser);
    if (r == 0) r = VXVD_SetDecodeType(m_nVdPort, m_nDecodeType);
    if (r == 0) r = VXVD_StartVideoDec(m_nVdPort);
    if (r == 0) r = ApplyOutputMode();
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    m_bVidDecOpen = 1;
    // A speed asked for before the first frame applies now.
    if (m_nSpeed != 4) {
        if (const int r2 = VXVD_SetPlaySpeed(m_nVdPort, m_nSpeed); r2 != 0) {
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s>[%d] SetPlaySpeed fail: %d", m_nPort, "InputVideoData",
                         __LINE__, r2);
            m_dwLastError = static_cast<u32>(r2);
            *pbResult = 0;
        }
    }
    return 1;
}

void CVXDevProxy::SendRtpNtpDiff(bool bVideo, TTimeStampConvert& conv) {
    TRtpNtp& pair = bVideo ? m_tVideoRtpNtp : m_tAudioRtpNtp;
    u32 ms = 0;
    // The RTP stamp goes through the same converter as the stream's frames, so both sides of the
    // difference are in stream milliseconds.
    TsConvertToStreamMillis(&conv, pair.dwRtp, &ms);
    // The difference is unsigned. For example, an NTP time of 5000 ms and an RTP stamp that
    // converts to 2000 ms give 3000.
    const u64 diff = pair.qwNtpMs - ms;
    const int r = VXVD_SetRtpNtpDiff(m_nVdPort, diff, bVideo ? 1 : 0);
    // On failure the pair stays pending and the stored difference is left unchanged.
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag,
                     bVideo ? "[%d] VXVD_SetRtpNtpDiff(Video) error, port %d, ret %d\n"
                            : "[%d] VXVD_SetRtpNtpDiff(Audio) error, port %d, ret %d\n",
                     m_nPort, m_nVdPort, r);
        return;
    }
    (bVideo ? m_qwVideoRtpNtpDiff : m_qwAudioRtpNtpDiff) = diff;
    pair.bPending = false;
}

// ---------------------------------------------------------------- decryption

void CVXDevProxy::TCipherClose::operator()(void* h) const {
    if (const int r = MediaCipherDestory_DLL(h); r != 0)
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "MediaCipherDestory_DLL failed, err = %d\n", r);
}

BOOL32 CVXDevProxy::DecryptFrame(tagRawData* pFrame) {
    // The scratch buffer is 8192 bytes larger than the input, so a 10000-byte frame gets 18192
    // bytes of room for the cipher's output.
    const u32 cap = pFrame->m_dwDataLen + 8192;
    std::unique_ptr<u8[]> tmp(new (std::nothrow) u8[cap]);
    if (!tmp) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> malloc decryptData FAILED.", m_nPort, "InputVideoData");
        m_dwLastError = 6;
        return 0;
    }
    const u32 type = pFrame->m_dwMediaType;
    tagFrameData in{};
    // The codec is coded as 2 for H265, 3 for SVAC and 1 for any other type.
    in.dwCodec = type == MEDIA_TYPE_H265 ? 2u : type == MEDIA_TYPE_SVAC ? 3u : 1u;
    in.pbyData = pFrame->m_pbyData;
    in.dwDataLen = pFrame->m_dwDataLen;
    // A frame whose type, with the EOS bit masked off, is 0 is passed as kind 1. Every other frame
    // is passed as kind 2.
    in.dwFrameKind = (pFrame->video.m_byFrameType & 0x7F) == 0 ? 1u : 2u;
    tagFrameData out{};
    out.pbyData = tmp.get();
    out.dwDataLen = cap;
    tagExtMediaInfo media{};
    tagExtAuthInfo auth{};
    // out.dwDataLen goes in as the scratch capacity and comes back as the decrypted length.
    const int r = MediaCipherDecProcess_DLL(m_pVXSSLDecHandle.get(), &in, &out, &media, &auth);
    if (r != 0) {
        NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "MediaCipherDecProcess_DLL failed, err = %d\n", r);
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]Decrypt data failed!", m_nPort);
        m_dwLastError = 100;
        return 0;
    }
    // The decoder reads the frame from the port's own buffer; a frame that
    // does not fit (or no buffer) is dropped rather than decoded encrypted.
    if (!m_pVXSSLDecryptData || out.dwDataLen >= kDecryptBufBytes) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]nDecryptDataSize TOO big or m_pVXSSLDecryptData is NULL !", m_nPort);
        m_dwLastError = 100;
        return 0;
    }
    // The frame now points into the port's buffer, which the next decrypted frame overwrites. The
    // caller's original data is left as it was.
    std::memcpy(m_pVXSSLDecryptData.get(), tmp.get(), out.dwDataLen);
    pFrame->m_pbyData = m_pVXSSLDecryptData.get();
    pFrame->m_dwDataLen = out.dwDataLen;
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s> After VXSSLDecrytAFrame nDecryptDataSize %d", m_nPort,
                 "InputVideoData", static_cast<int>(out.dwDataLen));
    return 1;
}

int CVXDevProxy::CreateCipherHandle() {
    // A second call while a handle exists does nothing and returns 0.
    if (m_pVXSSLDecHandle) return 0;
    tagMediaCipherCreateParam cp{1, {}};
    // The deleter destroys the new handle if a later step returns early.
    std::unique_ptr<void, TCipherClose> h(MediaCipherCreate_DLL(&cp));
    if (!h) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "MediaCipherCreate_DLL failed\n");
        return NEXO_ERR_DLL_NOT_LOADED;
    }
    tagMediaCipherDecParam dp{0};
    if (const int r = MediaCipherDecSetParam_DLL(h.get(), &dp); r != 0) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "MediaCipherDecSetParam_DLL failed, err = %d\n", r);
        return r;
    }
    // A key given before the handle existed goes to it now.
    if (m_pVkek) {
        // A failed key update is only logged, and the handle is kept anyway.
        if (const int r = MediaCipherDecUpdateVkek_DLL(h.get(), m_pVkek.get()); r != 0)
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> update vkek failed, handle %p, ret %d", m_nPort,
                         "CreateCipherHandle", h.get(), r);
    }
    m_pVXSSLDecHandle = std::move(h);
    NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "Create VX SSL dec handle %p\n", m_pVXSSLDecHandle.get());
    // A failed buffer allocation is only logged and the call still returns 0. DecryptFrame then
    // drops every frame because the buffer is null.
    if (!m_pVXSSLDecryptData) {
        m_pVXSSLDecryptData.reset(new (std::nothrow) u8[kDecryptBufBytes]);
        if (!m_pVXSSLDecryptData)
            NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "<%s> malloc VXSSLDecryptData failed", "CreateCipherHandle");
    }
    return 0;
}

int CVXDevProxy::ReleaseCipherHandle() {
    int r = 0;
    // The handle is released from its owner and destroyed directly so that the destroy code can be
    // returned. The deleter would only log it.
    if (void* h = m_pVXSSLDecHandle.release()) {
        r = MediaCipherDestory_DLL(h);
        if (r != 0) NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "MediaCipherDestory_DLL failed, err = %d\n", r);
    }
    // This clears the flag and the buffer but keeps m_pVkek, so a later CreateCipherHandle applies
    // the stored key again.
    m_bDecrypt = 0;
    m_pVXSSLDecryptData.reset();
    return r;
}

BOOL32 CVXDevProxy::SetVKEK(tagExtVkekInfo* pInfo) {
    if (!pInfo) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]%s ptVkek is NULL", m_nPort, "SetVKEK");
        return 0;
    }
    // If either length is zero the call returns 1 and nothing changes. Decryption is not switched
    // on in that case.
    if (pInfo->m_dwVkekLen == 0 || pInfo->m_dwVesionLen == 0) return 1;
    // Lengths beyond their fields are refused here as the cipher refuses them.
    if (pInfo->m_dwVkekLen > sizeof pInfo->m_abyVkek || pInfo->m_dwVesionLen > sizeof pInfo->m_abyVesion) {
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> key record lengths refused", m_nPort, "SetVKEK");
        m_dwLastError = VXSSL_ERR_PARAM;
        return 0;
    }
    // Without a handle the key is only stored, and CreateCipherHandle applies it later.
    if (m_pVXSSLDecHandle) {
        if (const int r = MediaCipherDecUpdateVkek_DLL(m_pVXSSLDecHandle.get(), pInfo); r != 0) {
            NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]<%s> update vkek failed, handle %p, ret %d", m_nPort, "SetVKEK",
                         m_pVXSSLDecHandle.get(), r);
            m_dwLastError = static_cast<u32>(r);
            return 0;
        }
        NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]<%s> update vkek ok", m_nPort, "SetVKEK");
    }
    if (!m_pVkek) m_pVkek = std::make_unique<tagExtVkekInfo>();
    *m_pVkek = *pInfo;
    // This only marks decryption as wanted. InputVideoData also needs a handle before it decrypts.
    m_bDecrypt = 1;
    return 1;
}

// ---------------------------------------------------------------- audio

BOOL32 CVXDevProxy::InputAudioData(tagRawData* pFrame) {
    CFuncSetline marker(&m_nAudioInLine, __LINE__);
    if (!pFrame) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> pAData NULL", m_nPort, "InputAudioData");
        return PROXY_FAIL(36);
    }
    if (!IsAudio(pFrame->m_dwMediaType)) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]<%s> MediaEnc: %d", m_nPort, "InputAudioData",
                     static_cast<int>(pFrame->m_dwMediaType));
        return PROXY_FAIL(1);
    }
    NexoPrintLog(NEXO_LOG_INFO, kRuruTag, "[%d]<%s> id:%d type:%d len:%d ts:%u ch:%d rate:%d reverse:%d %d", m_nPort,
                 "InputAudioData", static_cast<int>(pFrame->m_dwFrameId), static_cast<int>(pFrame->m_dwMediaType),
                 static_cast<int>(pFrame->m_dwDataLen), pFrame->m_dwTimeStamp, pFrame->audio.m_wChannels,
                 pFrame->audio.m_wSampleRate, pFrame->audio.m_awExtra[RAWAUDIO_WORD_MARK],
                 pFrame->audio.m_awExtra[RAWAUDIO_WORD_STREAM]);
    // As with video, the raw callback sees the frame before any conversion.
    m_tRawCb.Invoke([&](PFN_HostRawCB fn, void* user) { fn(pFrame, user); });
    // Stream 2 takes the second converter, re-encoder and cache slot. Any other value takes the
    // first.
    const int nStream = RawAudioStream(*pFrame);
    DumpAudioInputFrame(pFrame, nStream == 2);
    m_tStreamCache.InputFrame(pFrame, 0, nStream);
    TTimeStampConvert& conv = nStream == 2 ? m_tTsAudio2 : m_tTsAudio1;
    tagRawData copy{};
    // The video converter's last output is passed in along with the audio frame.
    if (const int r = TsConvertFrame(nStream == 2 ? TS_KIND_AUDIO2 : TS_KIND_AUDIO1, &conv, pFrame, &copy,
                                     m_tTsVideo.m_qwLastOut);
        r != 0)
        return PROXY_FAIL(static_cast<u32>(r));
    CAudioReEncode& re = nStream == 2 ? *m_pAudReEncode2 : *m_pAudReEncode1;
    // Any failure from the re-encoder's input is reported as code 1.
    if (re.Input(&copy) != 0) return PROXY_FAIL(1);
    if (m_tAudioRtpNtp.bPending) SendRtpNtpDiff(false, conv);

    tagRawData out{};
    // Every pending re-encoded frame is drained. Each one goes to the re-encode callback, the port
    // recorder, and the video re-encoder's recorder while that is recording.
    while (re.Output(&out) == 0) {
        m_tReEncodeCb.Invoke([&](PFN_HostFrameCB fn, void* user) {
            __tVXFrameInfo info{};
            info.m_pData = out.m_pbyData;
            info.m_dwLength = out.m_dwDataLen;
            info.m_dwFrameType = out.m_dwMediaType;
            info.m_dwFrameId = out.m_dwFrameId;
            info.m_qwNetTimeStamp = out.m_dwTimeStamp;
            info.audio.m_wChannels = out.audio.m_wChannels;
            info.audio.m_wSampleRate = out.audio.m_wSampleRate;
            info.audio.m_wBitsPerSample = out.audio.m_wBitsPerSample;
            info.audio.m_awReserved[0] = out.audio.m_awExtra[RAWAUDIO_WORD_MARK];
            info.audio.m_awReserved[1] = out.audio.m_awExtra[RAWAUDIO_WORD_STREAM];
            fn(m_nPort, &info, user);
        });
        m_tFileRecord.InputFrame(&out, m_bRecFirstVideo);
        if (m_pVideoReEncode->Recording()) m_pVideoReEncode->FileRecord().InputFrame(&out, m_bRecFirstVideo);
    }
    // Only the selected stream is decoded: stream 2 when m_nAudioStream is 2, otherwise stream 1.
    // The other stream returns 1 after its frames are recorded.
    const bool selected = nStream == 2 ? m_nAudioStream == 2 : m_nAudioStream != 2;
    if (!selected) return 1;
    // The decoder gets the converted copy, not the re-encoded output.
    const BOOL32 r = InputAudioDataAfterReEncode(&copy);
    if (!r)
        NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d] InputAudioDataAfterReEncode error  %d, ", m_nPort,
                     static_cast<int>(m_dwLastError));
    return r;
}

BOOL32 CVXDevProxy::InputAudioDataAfterReEncode(tagRawData* pFrame) {
    {
        // While mixing, only ADPCM frames are copied into the mixer's loop buffer. A full buffer
        // is only logged, and the frame still goes on to decoding.
        std::lock_guard lk(m_csMixer);
        if (m_bMixer) {
            NexoPrintLog(NEXO_LOG_DEBUG, kRuruTag, "[%d]AudioMixer AudEnc Type %d", m_nPort,
                         static_cast<int>(pFrame->m_dwMediaType));
            if (pFrame->m_dwMediaType == MEDIA_TYPE_ADPCM && m_tMixLoopBuf.InputAFrame(pFrame) != 0)
                NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]AudioMixer loop buffer full", m_nPort);
        }
    }
    // After a stop, frames are accepted with 1 and dropped.
    if (m_bStop) return 1;
    if (m_nAdPort == -1) return PROXY_FAIL(32);
    // Audio decoding is opened on the first frame. A failed callback setup is recorded in
    // m_dwLastError but does not stop the open.
    if (!m_bAudDecOpen) {
        if (!ADMgrIsStarted()) return PROXY_FAIL(VXAD_ERR_NOT_STARTED);
        if (const int r = ADMgrOpenAudio(m_nAdPort); r != 0) return PROXY_FAIL(static_cast<u32>(r));
        if (const int r = ADMgrSetAudioCallBack(m_nAdPort, &pPCMCallBack, this); r != 0)
            m_dwLastError = static_cast<u32>(r);
        m_bAudDecOpen = 1;
    }
    // The manager's started state is checked again because it can change between frames.
    const int r = ADMgrIsStarted() ? ADMgrInputAudioData(m_nAdPort, pFrame) : VXAD_ERR_NOT_STARTED;
    if (r != 0) return PROXY_FAIL(static_cast<u32>(r));
    return 1;
}

// ---------------------------------------------------------------- settings

BOOL32 CVXDevProxy::SetSourceCallback(void* p1, void* p2, void* p3) {
    // A missing decoder port fails with code 32. A failed stream lookup returns 0 without setting
    // an error.
    if (m_nVdPort == -1) return PROXY_FAIL(32);
    CVDStream* pStream = nullptr;
    if (VXVD_GetStream(m_nVdPort, &pStream) != 0 || !pStream) return 0;
    return pStream->SetSourceCallback(p1, p2, p3) == 0 ? 1 : 0;
}

BOOL32 CVXDevProxy::SetTSSampleRate(i32 nStream, i32 nRate) {
    NexoPrintLog(NEXO_LOG_WARN, kRuruTag, "[%d]set ts samplerate.media type:%d,timestamp samplerate:%d", m_nPort,
                 nStream, nRate);
    auto orderError = [&](const TTimeStampConvert& c) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag,
                     "function order error.video timestamp samplerate:%d,old timestamp samplerate:%d", nRate,
                     static_cast<int>(c.m_dwClockRate));
        return 0;
    };
    const u32 rate = static_cast<u32>(nRate);
    // Stream 0 is audio 1, stream 1 is video and stream 2 is audio 2. For streams 0 and 1 the
    // clock rate can only be set while the converter has not run yet.
    switch (nStream) {
    case 0:
        if (m_tTsAudio1.m_qwAccum != TS_NO_RUN) return orderError(m_tTsAudio1);
        TsConvertSetClockRate(&m_tTsAudio1, rate);
        return 1;
    case 1: {
        if (m_tTsVideo.m_qwAccum != TS_NO_RUN) return orderError(m_tTsVideo);
        // The local video converter takes the new rate before the port check, so with no port the
        // rate is changed but the call still fails.
        TsConvertSetClockRate(&m_tTsVideo, rate);
        if (m_nVdPort == -1) return PROXY_FAIL(32);
        if (const int r = VXVD_SetTSSampleRate(m_nVdPort, rate); r != 0) return PROXY_FAIL(static_cast<u32>(r));
        return m_pVideoReEncode->SetTsClockRate(rate) == 0 ? 1 : 0;
    }
    case 2:
        return TsConvertSetClockRate(&m_tTsAudio2, rate) == 0 ? 1 : 0;
    default:
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d]param error.media type:%d,timestamp samplerate:%d", m_nPort,
                     nStream, nRate);
        return 0;
    }
}

BOOL32 CVXDevProxy::ResetTimeStamp(i32 nKind) {
    // Kind 0 resets the video converter and the re-encoder's stamps. Kind 1 resets both audio
    // converters, and any other kind does nothing.
    if (nKind == 0) {
        TsConvertReset(&m_tTsVideo);
        m_pVideoReEncode->ResetTimeStamp();
        if (m_nVdPort == -1) PROXY_FAIL(32);
    } else if (nKind == 1) {
        TsConvertReset(&m_tTsAudio1);
        TsConvertReset(&m_tTsAudio2);
    }
    return 0;
}

BOOL32 CVXDevProxy::NotifyRtpNTP(i32 nStream, u32 dwRtp, u32 dwNtpFraction, u32 dwNtpSeconds) {
    // The NTP fraction counts units of 2^-32 seconds, and 4294967.296 is 2^32 / 1000, so the
    // fraction becomes rounded milliseconds. For example, 10 seconds plus a fraction of 2147483648
    // gives 10500 ms.
    const u64 ms = static_cast<u64>(dwNtpSeconds) * 1000 +
                   static_cast<u64>(static_cast<double>(dwNtpFraction) / 4294967.296 + 0.5);
    if (nStream != 0 && nStream != 1) {
        NexoPrintLog(NEXO_LOG_ERROR, kRuruTag, "[%d] StreamID %d error\n", m_nPort, nStream);
        return 0;
    }
    // Stream 1 is video and stream 0 is audio.
    TRtpNtp& pair = nStream == 1 ? m_tVideoRtpNtp : m_tAudioRtpNtp;
    pair.dwRtp = dwRtp;
    pair.qwNtpMs = ms;
    // The pair is applied by SendRtpNtpDiff with the next frame of that stream.
    pair.bPending = true;
    return 1;
}
