#pragma once
// The software back end: one compressed frame at a time through the video
// codec library's decoder, two I420 picture slots for the stream's render
// side, and each frame's identity carried across the decoder's reordering.
#include <cstdlib>
#include <memory>

#include "nexort/dllmanage.h"
#include "vdslots.h"
#include "vxdecode/vxbasecodec.h"

// One entry of the frame-information table: the identity of a frame given
// to the decoder under a sequence number.
struct TVDFrameIdentity {
    u32 dwFrameId = 0xFFFFFFFF;    // 0xFFFFFFFF = empty
    u32 dwTimeStamp = 0xFFFFFFFF;  // 0xFFFFFFFF = empty
    u64 qwRawTimeStamp = 0;
    u32 dwFrameRate = 0;
    u32 dwSequence = 0xFFFFFFFF;   // 0xFFFFFFFF = empty
    u16 wFlags = 0;
    bool bAfterGap = false;        // the frame before it was lost: the conversion restarts here
};

// Used by its stream's decode thread under the stream lock, and by no one
// else: it has no lock of its own.
class CVxSoftCodec final : public CVxBaseCodec {
public:
    CVxSoftCodec();
    ~CVxSoftCodec() override;

    // Kind byte of the frame: low five bits the frame type (0 key), 0x20
    // flush the delayed output when the decoder gives none, 0x40 do not mark
    // the picture pending, 0x80 end of stream. 0x40 and 0x80 select flush
    // mode. Returns 0 or a code (6, 36, 1001, 1100, 1102, 1103, the binding
    // layer's 44/63/1024, the decoder's own codes).
    int VideoDecodeProcess(tagRawData* pFrame, u32 dwOutFlags) override;
    // Read types 0..4 of the codec interface. Type 0 copies into out's
    // buffer only when out's length (its capacity) holds the picture, else
    // gives 1 and writes nothing.
    int GetOutputFrame(int nReadType, __tVXFrameInfo* pOut) override;

    // Decoder codes that mean exhausted memory become 6; others stay.
    static int ClassifyError(int nCode, u32 dwMediaType);
    // Decoder type of a media type, -1 outside the table.
    static int DecoderType(u32 dwMediaType);
    // Bytes of the output buffer for a picture: the largest picture the
    // decoder writes (width x height x 3/2 for even sizes) rounded up to 16,
    // and at least 622080.
    static u32 OutBufSizeFor(u32 dwWidth, u32 dwHeight);

    static constexpr u32 kInfoEntries = 16;
    static constexpr u32 kOutBufFloor = 622080;

private:
    friend struct VDSoftCodecProbe;  // tests read and set fields through it

    int DecodeInit(const tagRawData& frame);
    int SizeOutBuf(u32 dwWidth, u32 dwHeight);
    int FrcStep(__tVXFrameInfo& decoded, u32 dwInputRate);
    void ResetTable();
    void LogProcessFailure(const char* szWhat, int nCode, const TVxDecInput& in);

    HVXCODEC m_hDecoder = nullptr;  // nullptr: no decoder open
    VDAlignedBuf m_lpOut;
    u32 m_dwOutSize = 0;
    VDAlignedBuf m_pFrcOut;         // m_dwOutSize bytes
    VDAlignedBuf m_pMVector;
    u32 m_dwMVectorSize = 0;
    TVDSlotPair m_apSlot;
    int m_nKeptSlot = -1;           // last handed out by read type 2; -1 also after a new buffer
    __tVXFrameInfo m_tKept{};       // that slot's record as handed out
    int m_bPending = 0;             // a decoded picture waits to be taken
    u32 m_dwLastInputId = 0;        // the last frame given with data
    // Conversion state: the decoder may hold several frames and give its
    // pictures in display order, so continuity is that of the pictures.
    u32 m_dwFrcSeq = 0;             // pictures given to the conversion, as their continuity count
    u64 m_qwFrcPrevMediaTs = 0;     // stamps of the last picture given to the conversion
    u64 m_qwFrcPrevNetTs = 0;
    u32 m_dwOpenMultiThread = 0, m_dwOpenThreadCount = 0;  // thread setting of the last open
    TVDFrameIdentity m_atInfo[kInfoEntries];
    u32 m_dwInfoIndex = 0;
    u32 m_dwSequence = 0;
};
