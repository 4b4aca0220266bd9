#pragma once
// Audio re-encoder of one audio stream of a player port: decodes each
// compressed frame through an audio decoder port, converts the PCM to the
// target format when it differs, cuts it into encoder frames and encodes
// them through an audio encoder port. With re-encoding off a frame passes
// through unchanged.
//
// No lock of its own: Input, Output and SetParam run on the owner's thread
// under the owner's port lock, and the decoder and encoder callbacks run on
// that thread inside Input (both modules in their synchronous mode).
#include <array>
#include <memory>

#include "nexort/loopbuf.h"
#include "outside/vxaudprocv2.h"
#include "vxmedia/vxmediarec.h"

class CAudioReEncode {
public:
    static constexpr u32 OUT_SLOTS = 10;
    static constexpr u32 OUT_SLOT_SIZE = 2048;  // the encoder's output buffer: no frame is ever cut
    static constexpr u32 PCM_SIZE = 10240;
    static constexpr u32 ENC_TYPE_OFF = 255;

    CAudioReEncode() { Init(); }
    ~CAudioReEncode() { Release(); }
    CAudioReEncode(const CAudioReEncode&) = delete;
    CAudioReEncode& operator=(const CAudioReEncode&) = delete;

    // No ports, no converter, no buffers, re-encoding off.
    void Init();
    // Closes the converter and the ports, frees the buffers.
    void Release();
    // pParam: the target payload type in m_dwFrameType; NULL turns
    // re-encoding off. 0, 1 target not taken, 6 no memory, 3012 decoder
    // module not running, or the first failing port call's code.
    int SetParam(const __tVXFrameInfo* pParam);
    // Re-encodes one frame (or keeps it for pass-through); the frames not
    // taken out since the last Input are dropped. 0, 1 NULL frame, 2 no
    // ports, 3012, or the decoder port's code.
    int Input(const tagRawData* pFrame);
    // 0 when a frame was copied out, else 1; call until it gives 1. A
    // re-encoded frame's data stays valid until the next Input.
    int Output(tagRawData* pFrame);

    u32 EncType() const { return m_dwEncType; }
    u32 PcmBytesWaiting() const { return m_nPcmLen; }

private:
    static void DecCallBack(int nPort, const __tVXFrameInfo* pFrame, void* pUser);
    static void EncCallBack(int nPort, const __tVXFrameInfo* pFrame, void* pUser);
    // Decoded PCM in: converted, cut into encoder frames and encoded. 0, 8
    // converter failure, 11 PCM buffer overflow.
    int OnPcm(const __tVXFrameInfo* pPcm);
    // One encoded frame in: into the first empty slot, dropped when none.
    void OnEncoded(const __tVXFrameInfo* pFrame);
    void CloseConverter();
    void ClearParams();

    tagRawData m_tPassFrame{};                 // pass-through frame; length 0 = empty
    std::array<tagRawData, OUT_SLOTS> m_atOut{};  // full while the length is non-zero
    std::array<std::unique_ptr<u8[]>, OUT_SLOTS> m_apOutData;
    std::unique_ptr<u8[]> m_pPcm;
    u32 m_nPcmLen = 0;
    int m_nDecPort = -1;
    int m_nEncPort = -1;

    HVXAUDPROC m_hAudProc = nullptr;
    // Input format the converter was opened for; a decoded frame of another
    // format reopens it.
    u32 m_dwProcRate = 0, m_dwProcBits = 0, m_dwProcChannels = 0;
    u64 m_qwProcIn = 0;   // sample frames converted since the converter opened
    u64 m_qwProcOut = 0;  // sample frames asked of it since then

    u32 m_dwEncType = ENC_TYPE_OFF;
    u16 m_wChannels = 0;
    u16 m_wBits = 0;
    u16 m_wSampleRate = 0;
    u16 m_wBitrate = 0;       // the encoder's rate value, in 10 bit/s
    u32 m_dwFrameSamples = 0; // samples of one encoder frame, per channel
    u32 m_dwFrameNo = 0;
    u64 m_qwTime = 0;
};
