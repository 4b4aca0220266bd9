// The end and close calls of the writer handles.
#include <unistd.h>

#include <cstring>
#include <string>

#include "tsps/tsps.h"
#include "tspsinternal.h"

namespace {

// Writes only through the output callback; with no callback set it still logs and returns TSPS_OK.
u32 PsWriteEnd(TPsWriter* pWriter) {
    if (!pWriter) return TSPS_ERR_PS_WRITER;
    static const u8 kEndCode[4] = {0x00, 0x00, 0x01, 0xB9};
    if (pWriter->m_pfnOutput) pWriter->m_pfnOutput(kEndCode, sizeof kEndCode, pWriter->m_pContext, 0);
    TspsLog(TSPS_LOG_PS_WRITE, "PsWrite write an endian.");
    return TSPS_OK;
}

// Pads the pending block (PKCS#7), enciphers it as the last block of the
// chain and closes the segment file.
void FinishSegment(TTsWriter& w, TTsSegment& seg) {
    // n pending bytes get TS_AES_BLOCK - n padding bytes of that same value: 5 pending in AES's
    // 16-byte block gives 11 bytes of 11, and none pending gives a whole block of 16s.
    const u16 n = w.m_wPendingLen;
    u8 block[TS_AES_BLOCK];
    std::memcpy(block, w.m_abyPending, n);
    std::memset(block + n, TS_AES_BLOCK - n, TS_AES_BLOCK - n);
    {
        std::lock_guard<std::mutex> lk(tsps::g_rawDumpLock);
        // The raw dump gets the unpadded plaintext tail, under the lock that guards the dump file.
        if (tsps::g_nRawDump && tsps::g_pRawDumpFile && n)
            std::fwrite(w.m_abyPending, 1, n, tsps::g_pRawDumpFile.get());
    }
    u8 out[TS_AES_BLOCK];
    // Direction 0 and mode 2 ask VxvAES to encrypt in CBC mode; it returns a positive bit count on
    // success. On failure the last block is dropped after the log line.
    if (VxvAES(out, 0, w.m_pbyKey, w.m_wKeyLen, 2, w.m_abyIV, block, TS_AES_BLOCK) > 0) {
        // The ciphertext becomes the next vector, carrying the CBC chain on.
        std::memcpy(w.m_abyIV, out, TS_AES_BLOCK);
        if (seg.m_pFile) std::fwrite(out, 1, TS_AES_BLOCK, seg.m_pFile.get());
    } else {
        TspsLog(TSPS_LOG_ERR, "segment end not encrypted: key length %d", static_cast<int>(w.m_wKeyLen));
    }
    w.m_wPendingLen = 0;
    seg.m_pFile.reset();
    std::lock_guard<std::mutex> lk(tsps::g_rawDumpLock);
    // Only a switch value of exactly 1 rotates the dump: the open file is replaced by old-1, old-2
    // and so on, one per finished segment.
    if (tsps::g_nRawDump == 1 && tsps::g_pRawDumpFile) {
        tsps::g_pRawDumpFile.reset();
        const std::string name = "old-" + std::to_string(++tsps::g_nRawDumpCount);
        tsps::g_pRawDumpFile.reset(std::fopen(name.c_str(), "wb"));
    }
}

u32 TsWriteClose(std::unique_ptr<TTsWriter> pWriter) {
    if (!pWriter) return TSPS_ERR_TS_WRITER;
    TTsWriter& w = *pWriter;
    w.m_pbyWorkBuf.reset();
    for (auto& s : w.m_aptStream) s.reset();
    for (auto& b : w.m_apbyBuf) b.reset();
    if (w.m_ptSegment) {
        TTsSegment& seg = *w.m_ptSegment;
        if (seg.m_pFile) {
            // A keyed segment gets its padded last block; an unkeyed one is only closed.
            if (w.m_wKeyLen != 0) FinishSegment(w, seg);
            else seg.m_pFile.reset();
        }
        // Deletes each segment file from the first to the last index, for example base-3.ts
        // through base-5.ts; nothing is deleted when the first index exceeds the last.
        for (u32 i = seg.m_dwFirstIndex; i <= seg.m_dwLastIndex; ++i) {
            const std::string name = seg.m_strBaseName + "-" + std::to_string(i) + ".ts";
            ::unlink(name.c_str());
            // Stops at the top u32 value, where ++i would wrap to 0 and the loop would not end.
            if (i == 0xFFFFFFFFu) break;
        }
        if (!seg.m_strListFile.empty()) ::unlink(seg.m_strListFile.c_str());
        w.m_ptSegment.reset();
    }
    w.m_hLock.reset();
    return TSPS_OK;
}

// The handle when it is valid; logs and gives 18000 otherwise.
u32 CheckHandle(const TTspsWriteHandle* h) {
    if (!h) {
        TspsLog(TSPS_LOG_ERR, "object handle == NULL !");
        return TSPS_ERR_HANDLE;
    }
    const bool valid = (h->m_dwKind == TSPS_KIND_PS && h->m_ptPsWriter) ||
                       (h->m_dwKind == TSPS_KIND_TS && h->m_ptTsWriter);
    if (!valid) {
        TspsLog(TSPS_LOG_ERR, "Incorrect initialization!");
        return TSPS_ERR_HANDLE;
    }
    return TSPS_OK;
}

}  // namespace

u32 TspsWriteWriteEnd(TSPSWRITEHANDLE hHandle) {
    u32 r = CheckHandle(hHandle);
    // TS handles pass with TSPS_OK and nothing written; only PS writers emit an end code.
    if (r == TSPS_OK && hHandle->m_dwKind == TSPS_KIND_PS) r = PsWriteEnd(hHandle->m_ptPsWriter.get());
    if (r != TSPS_OK) TspsLog(TSPS_LOG_ERR, "TspsWriteWriteEnd fail. ErrCode[%u]", r);
    return r;
}

u32 TspsWriteClose(TSPSWRITEHANDLE hHandle) {
    // Owns the handle from here, so it is freed on every return, also when the check fails.
    std::unique_ptr<TTspsWriteHandle> owned(hHandle);
    u32 r = CheckHandle(hHandle);
    if (r == TSPS_OK) {
        if (hHandle->m_dwKind == TSPS_KIND_PS) {
            // The PS writer's buffers go with it.
            hHandle->m_ptPsWriter.reset();
        } else {
            // Moving the writer out leaves the handle's pointer null, and TsWriteClose frees the
            // writer.
            r = TsWriteClose(std::move(hHandle->m_ptTsWriter));
        }
    }
    if (r != TSPS_OK) TspsLog(TSPS_LOG_ERR, "TspsWriteClose fail. ErrCode[%u]", r);
    return r;
}
