#pragma once
// The MP4 recording writer behind IVxmFileWriter, and the base of the
// container writers with their writer lock.
#include <memory>
#include <mutex>

#include "vxmfile/vxmfileinterface.h"

class CWriterMovie;

class CVxmBaseFileWriter : public IVxmFileWriter {
protected:
    CVxmBaseFileWriter() = default;
    // The writer lock: every operation of the writer holds it for its whole
    // run, so calls from several threads never overlap.
    std::mutex m_lock;
};

// ---- MP4 writer results (u16), besides the file codes ----
enum : u16 {
    VXM_MP4_ERR_NO_INDEX = 2,        // repair: neither side index file is valid
    VXM_MP4_ERR_NOT_OPEN = 3,        // index write or end of writing without a recording file
    VXM_MP4_ERR_NO_STREAM = 4,       // no stream with that number was added
    VXM_MP4_ERR_PARAM = 6,           // bad argument, or no handler for the stream
    VXM_MP4_ERR_SIZE = 9,            // repair: the recording's size could not be read
    VXM_MP4_ERR_OPEN = 10,           // repair: the recording could not be opened
    VXM_MP4_ERR_NO_FILE = 11,        // no open file; also a failed or short write
    VXM_MP4_ERR_SEEK = 12,
    VXM_MP4_ERR_CREATE = 13,
    VXM_MP4_ERR_NO_WRITER = 19,      // a file writer is missing, or the side files are
    VXM_MP4_ERR_DISK_FULL = 21,
    VXM_MP4_ERR_NO_NAL = 22,         // an H.264, H.265 or SVAC sample without any NAL unit
};

// One recording: Open, AddStream per stream, WriteSample per frame,
// EndWriting (moov), Close. While samples go in, the index can be written
// into the side files "<name>.dat" and "<name>.bak" (every SetMoovFreq
// samples, or on FlushIndexFiles), so a recording that never ends can be
// repaired; Close keeps them in that case.
class CVxmMp4FileWriter final : public CVxmBaseFileWriter {
public:
    CVxmMp4FileWriter();
    ~CVxmMp4FileWriter() override;

    // pHeader: null, or a u32 whose value 1 asks for the maker's 9-byte file
    // header. dwCreationTime: mvhd's creation time.
    u16 Open(const char* szPath, void* pHeader, u32 dwCreationTime) override;
    u16 AddStream(TVxmStreamProperty* ptProperty) override;
    // Fixed mdat chunks of this size (at least 0x300000); sizes above
    // 0x7FFFFFFF are refused with 6.
    u16 SetMdatSize(u32 dwSize) override;
    // Block size of the write buffer of chunks started from now on; 0 unbuffered.
    u16 SetBufferSize(u32 dwSize) override;
    u16 BeginWriting() override;
    u16 WriteSample(u8 byStreamNumber, const u8* pbyData, u32 dwSize, u32 dwKeyFrame, u32 dwTimeMs,
                    u32 dwDurationMs, u32* pdwPosition) override;
    u16 EndWriting() override;
    u16 Close() override;
    u16 AddCreationTime(u32 dwSeconds) override;
    // Writes the index every n samples; 0 leaves the period as it is.
    u16 SetMoovFreq(u32 dwSamples) override;
    // Writes the index now.
    u16 FlushIndexFiles() override;
    // Repairs a recording that was never ended: its chunks are walked, an
    // unfinished last chunk gets its size, and the newer valid side index
    // (szIndexPath, or the recording's ".bak") is appended as its moov. A
    // recording that already ends in its whole moov is left as it is. 0 when
    // repaired or whole; the side files are then deleted, else they stay for
    // another try (2 also when a chunk size cannot be followed). Needs no open
    // recording.
    u16 FixFile(const char* szMediaPath, const char* szIndexPath) override;

private:
    void CloseLocked();
    u16 WriteIndexLocked();

    // Guarded by m_lock.
    std::unique_ptr<CWriterMovie> m_pMovie;  // null while no file is open
    u32 m_dwFlushCount = 0;                  // samples since the last periodic index write
    u32 m_dwSetMoovFreq = 0;                 // 0: no periodic index write
};

// Debug command: logs the MP4 library's version and build.
ZEP_API void mp4libversion();
