// The MP4 file writer: a locked shell over the movie writer.
#include "vxmfile/vxmmp4writer.h"

#include <cstdint>
#include <new>

#include "mp4fixfile.h"
#include "mp4handlers.h"
#include "mp4layout.h"
#include "mp4writermovie.h"
#include "vxmfiledebug.h"
#include "zep/zeplog.h"

namespace {

bool Detail() { return VxmFileDebug().m_bDetail; }

constexpr char kMp4LibVersion[] = "mp4lib 50.10.00.00.131231";

}  // namespace

// The compression code's four bytes are printed as characters, in memory order, with %.4s.
void VxmDumpProperty(const TVxmStreamProperty& t) {
    ZepPrintf(TRUE, FALSE, "[mp4lib]  StreamNumber : %d, Bitrate : %u\n", t.m_byStreamNumber, t.m_dwBitrate);
    if (t.m_wStreamType == VXM_STREAM_VIDEO) {
        const TVxmVideoProperty& v = t.m_tVideo;
        ZepPrintf(TRUE, FALSE, "[mp4lib]  Width : %u, Height : %u, BitCount : %d, Compression : %.4s\n",
                  v.m_dwImageWidth, v.m_dwImageHeight, v.m_wBitsPerPixel, reinterpret_cast<const char*>(&v.m_dwCompression));
    } else {
        const TVxmAudioProperty& a = t.m_tAudio;
        ZepPrintf(TRUE, FALSE,
                  "[mp4lib]  FormatTag : %d, Channels : %d, SamplesPerSec : %u, AvgBytesPerSec : %u, BlockAlign : %d, "
                  "BitsPerSample : %d, CodecDataSize : %d\n",
                  a.m_wFormatTag, a.m_wChannels, a.m_dwSamplesPerSec, a.m_dwAvgBytesPerSec, a.m_wBlockAlign,
                  a.m_wBitsPerSample, a.m_wCodecDataSize);
    }
}

CVxmMp4FileWriter::CVxmMp4FileWriter() = default;

CVxmMp4FileWriter::~CVxmMp4FileWriter() {
    // The recording is closed under the lock, keeping its side files when a repair would need
    // them.
    std::lock_guard<std::mutex> lock(m_lock);
    CloseLocked();
}

void CVxmMp4FileWriter::CloseLocked() {
    // Without a movie, closing does nothing.
    if (!m_pMovie) return;
    // A recording that received samples but no moov keeps its side files:
    // the repair rebuilds it from them.
    m_pMovie->CloseFiles(m_pMovie->KeepSideFiles());
    m_pMovie.reset();
}

u16 CVxmMp4FileWriter::Open(const char* szPath, void* pHeader, u32 dwCreationTime) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Any earlier recording is closed first, so a failed Open leaves none open.
    CloseLocked();
    // A vendor header is chosen only when pHeader is not null and its first u32 is 1.
    const bool bVendor = pHeader && *static_cast<const u32*>(pHeader) == 1;
    // nothrow new turns a failed allocation into an error code instead of an exception.
    std::unique_ptr<CWriterMovie> pMovie(new (std::nothrow) CWriterMovie);
    if (!pMovie) return VXM_MP4_ERR_NO_WRITER;
    // On failure m_pMovie stays null and the movie's code is returned as u16.
    if (const int n = pMovie->Open(szPath, bVendor)) return static_cast<u16>(n);
    pMovie->SetCreationTime(dwCreationTime);
    m_pMovie = std::move(pMovie);
    return VXM_OK;
}

u16 CVxmMp4FileWriter::AddStream(TVxmStreamProperty* ptProperty) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!ptProperty) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] AddStream(), pStreamProperty is NULL!\n");
        return VXM_MP4_ERR_PARAM;
    }
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] AddStream(), file not opened, m_pMovie is NULL!\n");
        return VXM_MP4_ERR_NO_FILE;
    }
    if (Detail()) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]addstream: StreamType : %d\n", ptProperty->m_wStreamType);
        VxmDumpProperty(*ptProperty);
    }
    if (ptProperty->m_wStreamType == VXM_STREAM_AUDIO) {
        const TVxmAudioProperty& a = ptProperty->m_tAudio;
        ZepPrintf(TRUE, FALSE,
                  "[CVxmMp4FileWriter::AddStream] wCodecID_FormatTag : %d, wNumberOfChannels : %d, dwSamplesPerSecond : %d\n",
                  a.m_wFormatTag, a.m_wChannels, a.m_dwSamplesPerSec);
        // Audio with a sample rate of 0 is refused before any handler is made.
        if (a.m_dwSamplesPerSec == 0) {
            ZepPrintf(TRUE, FALSE, "[mp4lib] dwSamplesPerSecond is 0!\n");
            return VXM_MP4_ERR_PARAM;
        }
    }
    std::unique_ptr<IWriteTypeHandler> pHandler = CreateWriteHandler(*ptProperty);
    // A property that no handler supports gives a parameter error, and no track is added.
    if (!pHandler) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] ph == NULL\n");
        return VXM_MP4_ERR_PARAM;
    }
    m_pMovie->AddTrack(std::move(pHandler), ptProperty->m_byStreamNumber);
    return VXM_OK;
}

u16 CVxmMp4FileWriter::SetMdatSize(u32 dwSize) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] SetMp4MdatSize(), file not opened, m_pMovie is NULL!\n");
        return VXM_MP4_ERR_NO_FILE;
    }
    // A chunk size with its top bit set reads as negative to the repair's
    // walk, which could then not find what follows the chunk.
    if (dwSize > mp4::kMdatFixedMax) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] SetMp4MdatSize(), %u is above the largest chunk %u\n", dwSize,
                  mp4::kMdatFixedMax);
        return VXM_MP4_ERR_PARAM;
    }
    // A size below kMdatFixedMin is raised to it; a 0 is raised too.
    m_pMovie->SetMdatSize(dwSize > mp4::kMdatFixedMin ? dwSize : mp4::kMdatFixedMin);
    if (Detail()) ZepPrintf(TRUE, FALSE, "[mp4lib] [SetMdatSize] m_dwMdatSize = %u\n", m_pMovie->GetMdatSize());
    return VXM_OK;
}

u16 CVxmMp4FileWriter::SetBufferSize(u32 dwSize) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] SetBufferSize(), file not opened, m_pMovie is NULL!\n");
        return VXM_MP4_ERR_NO_FILE;
    }
    m_pMovie->SetBufferSize(dwSize);
    if (Detail()) ZepPrintf(TRUE, FALSE, "[mp4lib]  m_dwBuffersize = %u\n", dwSize);
    return VXM_OK;
}

u16 CVxmMp4FileWriter::BeginWriting() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only takes and releases the lock; nothing else is prepared.
    return VXM_OK;
}

u16 CVxmMp4FileWriter::WriteSample(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs,
                                   u32, u32*) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The data and size are checked before the open state, so a null buffer reports a parameter
    // error even when no file is open.
    if (!pbyData) return VXM_MP4_ERR_PARAM;
    if (dwSize == 0) {
        ZepPrintf(TRUE, FALSE, "[mp4lib]Data size is 0!\n");
        return VXM_MP4_ERR_PARAM;
    }
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] WriteSample(), file not opened, m_pMovie is NULL!\n");
        return VXM_MP4_ERR_NO_FILE;
    }
    if (Detail())
        ZepPrintf(TRUE, FALSE, "[mp4lib] writesampel streamnum %d, databuf %x, buffersize %d, time %d iskeyframe %d\n",
                  byStreamNumber, static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pbyData)), dwSize, dwTimeMs,
                  dwKeyFrame);
    if (const int n = m_pMovie->WriteTrack(byStreamNumber, pbyData, dwSize, dwKeyFrame, dwTimeMs)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] WriteSample() error.\n");
        return static_cast<u16>(n);
    }
    // With a frequency of 3, the first two written samples return at once and the third resets the
    // count and writes the index; a frequency of 0 turns this off, and failed writes are not
    // counted.
    if (m_dwSetMoovFreq == 0) return VXM_OK;
    if (++m_dwFlushCount < m_dwSetMoovFreq) return VXM_OK;
    m_dwFlushCount = 0;
    return WriteIndexLocked();
}

u16 CVxmMp4FileWriter::EndWriting() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] EndWriting(), file not opened, m_pMovie is NULL!\n");
        return VXM_MP4_ERR_PARAM;
    }
    // The files stay open; a later Close deletes the side index, because moov is now in the
    // recording.
    return static_cast<u16>(m_pMovie->EndWriting());
}

u16 CVxmMp4FileWriter::Close() {
    std::lock_guard<std::mutex> lock(m_lock);
    CloseLocked();
    return VXM_OK;
}

u16 CVxmMp4FileWriter::AddCreationTime(u32 dwSeconds) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_pMovie) m_pMovie->AddCreationTime(dwSeconds);
    return VXM_OK;
}

u16 CVxmMp4FileWriter::SetMoovFreq(u32 dwSamples) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A 0 leaves both the frequency and the count as they were.
    if (dwSamples) {
        m_dwSetMoovFreq = dwSamples;
        m_dwFlushCount = 0;
    }
    ZepPrintf(TRUE, FALSE, "[mp4lib]-SetMoovFreq() OK, m_dwSetMoovFreq=%d!\n", m_dwSetMoovFreq);
    return VXM_OK;
}

u16 CVxmMp4FileWriter::FlushIndexFiles() {
    std::lock_guard<std::mutex> lock(m_lock);
    return WriteIndexLocked();
}

u16 CVxmMp4FileWriter::WriteIndexLocked() {
    if (!m_pMovie) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] hi boy! file has not opened\n");
        return VXM_MP4_ERR_NOT_OPEN;
    }
    return static_cast<u16>(m_pMovie->WriteIndex());
}

u16 CVxmMp4FileWriter::FixFile(const char* szMediaPath, const char* szIndexPath) {
    // Null paths are refused before the lock; the repair then runs under the lock, so it never
    // overlaps this writer's other calls.
    if (!szMediaPath || !szIndexPath) return VXM_MP4_ERR_PARAM;
    std::lock_guard<std::mutex> lock(m_lock);
    return Mp4FixFile(szMediaPath, szIndexPath);
}

ZEP_API void mp4libversion() {
    // Prints the library's version constant, then the compile time and date.
    ZepPrintf(TRUE, FALSE, "MP4 LIB Version: %s \n", kMp4LibVersion);
    ZepPrintf(TRUE, FALSE, "compile time: %s, %s Version %s COMMIT_TIME %s VXM_BUILD %s\n", __TIME__, __DATE__,
              "AA5555AA", "no_date", "NVR");
}
