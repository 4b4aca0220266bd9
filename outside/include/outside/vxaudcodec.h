#pragma once
// Audio codec library "vxaudcodec.dll" (built as libvxaudcodec.so): the
// records and entry points both the library and the audio ports use.
// In-process records: field order as designed, 32-bit words; a record that
// holds a pointer grows with it, and its first word is our own sizeof.
#include <cstddef>
#include <cstdint>

// Codec ids handed to AudEncOpen and AudDecOpen (the ports' codec index).
enum : std::uint32_t {
    VXAC_CODEC_PCMA = 0,
    VXAC_CODEC_PCMU = 1,
    VXAC_CODEC_G722 = 2,
    VXAC_CODEC_G7231 = 3,
    VXAC_CODEC_G728 = 4,
    VXAC_CODEC_G729 = 5,
    VXAC_CODEC_ADPCM = 6,
    VXAC_CODEC_G7221C = 7,
    VXAC_CODEC_MP3 = 8,
    VXAC_CODEC_AACLC = 10,
    VXAC_CODEC_AMR = 14,
    VXAC_CODEC_G726 = 16,
    VXAC_CODEC_OPUS = 20,
    VXAC_CODEC_NONE = 22,     // the encoder's "no codec open"
    VXAC_CODEC_REFUSED = 255, // codecs that are not to be opened
};

// Opus's own value for "automatic" (bitrate, signal).
constexpr std::int32_t VXAC_AUTO = -1000;

// An open codec instance.
using HVXAUDCODEC = void*;

// Open record of AudEncOpen: nine words on the design's 32-bit build.
struct TAudEncParam {
    std::uint32_t dwSize;          // 0: sizeof(TAudEncParam)
    std::uint32_t dwCodecId;       // 4: VXAC_CODEC_*
    std::uint32_t dwChannels;      // 8: 1 or 2
    std::uint32_t dwBitsPerSample; // 12: 8 (unsigned), 16 or 32 (signed), interleaved
    std::uint32_t dwSampleRate;    // 16: Hz
    std::int32_t nBitrate;         // 20: bit/s; VXAC_AUTO lets the codec choose
    std::uint32_t dwFrameSamples;  // 24: samples per frame, all channels counted
    std::uint32_t dwReserved;      // 28: 0
    const void* pCodecParam;       // 32: TAudAmrParam, TAudOpusParam or NULL
};
static_assert(sizeof(TAudEncParam) == 40);
static_assert(offsetof(TAudEncParam, pCodecParam) == 32);

// AMR-NB settings, at open {14, 1, 0} and with every frame {14, 3, 0}.
struct TAudAmrParam {
    std::uint32_t dwCodecId; // 0: VXAC_CODEC_AMR
    std::uint32_t dwUse;     // 4: VXAC_AMR_OPEN or VXAC_AMR_FRAME
    std::uint32_t dwDtx;     // 8: 1 sends comfort-noise frames in silence
};
static_assert(sizeof(TAudAmrParam) == 12);
enum : std::uint32_t { VXAC_AMR_OPEN = 1, VXAC_AMR_FRAME = 3 };

// Opus settings, in libopus's vocabulary (ten words).
struct TAudOpusParam {
    std::int32_t nApplication;  // 0: 2048 VoIP, 2049 audio, 2051 low delay
    std::int32_t nBitrate;      // 4: bit/s or VXAC_AUTO
    std::int32_t nBandwidth;    // 8: widest band, 1101 narrow .. 1105 full
    std::int32_t nSignal;       // 12: VXAC_AUTO, 3001 voice, 3002 music
    std::int32_t nVbr;          // 16: 1 variable bitrate
    std::int32_t nVbrConstraint;// 20: 1 constrained variable bitrate
    std::int32_t nInbandFec;    // 24: 1 in-band forward error correction
    std::int32_t nComplexity;   // 28: 0..10
    std::int32_t nDtx;          // 32: 1 discontinuous transmission
    std::int32_t nLossPercent;  // 36: expected packet loss, 0..100
};
static_assert(sizeof(TAudOpusParam) == 40);

// Input record of AudEncProcess: six words on the design's 32-bit build.
struct TAudEncInput {
    std::uint32_t dwSize;           // 0: sizeof(TAudEncInput)
    const std::uint8_t* pbyPcm;     // 8: one frame of PCM as opened
    std::uint32_t dwPcmLen;         // 16: its bytes
    std::uint8_t* pbyOut;           // 24: room for the compressed frame
    std::uint32_t dwOutSize;        // 32: bytes of that room
    const void* pCodecParam;        // 40: TAudAmrParam or NULL
};
static_assert(sizeof(TAudEncInput) == 48);

// Output record of AudEncProcess (four words).
struct TAudEncOutput {
    std::uint32_t dwSize;     // 0: sizeof(TAudEncOutput) = 16
    std::uint32_t dwOutLen;   // 4: bytes written; 0 while the codec holds the frame back
    std::uint32_t dwReserved[2]; // 8: 0
};
static_assert(sizeof(TAudEncOutput) == 16);

// ---- decoder side --------------------------------------------------------

// Open record of AudDecOpen: five words on the design's 32-bit build.
// Sample rate and channels reach the decoder with each frame; only Opus
// needs them at open.
struct TAudDecParam {
    std::uint32_t dwSize;       // 0: sizeof(TAudDecParam)
    std::uint32_t dwCodecId;    // 4: VXAC_CODEC_*
    std::int32_t nBitrate;      // 8: bit/s; G.726 takes its code size from it (16000..40000)
    std::uint32_t dwReserved;   // 12: 0
    const void* pCodecParam;    // 16: TAudDecOpusParam for Opus, else NULL
};
static_assert(sizeof(TAudDecParam) == 24);
static_assert(offsetof(TAudDecParam, nBitrate) == 8);
static_assert(offsetof(TAudDecParam, pCodecParam) == 16);

// Opus decoder settings.
struct TAudDecOpusParam {
    std::uint32_t dwSampleRate; // 0: 8000, 12000, 16000, 24000 or 48000
    std::uint32_t dwChannels;   // 4: 1 or 2
};
static_assert(sizeof(TAudDecOpusParam) == 8);

// Third argument of AudDecOpen (four words); the library only checks its size.
struct TAudDecOpenOutput {
    std::uint32_t dwSize;        // 0: sizeof(TAudDecOpenOutput) = 16
    std::uint32_t dwReserved[3]; // 4: 0
};
static_assert(sizeof(TAudDecOpenOutput) == 16);

// Input record of AudDecProcess: nine words on the design's 32-bit build.
struct TAudDecInput {
    std::uint32_t dwSize;         // 0: sizeof(TAudDecInput)
    const std::uint8_t* pbyIn;    // 8: one compressed frame
    std::uint32_t dwInLen;        // 16: its bytes
    std::uint8_t* pbyOut;         // 24: room for the PCM
    std::uint32_t dwOutSize;      // 32: bytes of that room
    std::uint32_t dwFrameLen;     // 36: bytes to decode, the same as dwInLen
    std::uint32_t dwAacFreqIndex; // 40: AAC-LC: sampling-frequency index (3 = 48000 Hz); else 0
    std::uint32_t dwChannels;     // 44: 1 or 2
    std::uint32_t dwReserved;     // 48: 0
};
static_assert(sizeof(TAudDecInput) == 56);
static_assert(offsetof(TAudDecInput, dwInLen) == 16);
static_assert(offsetof(TAudDecInput, dwFrameLen) == 36);
static_assert(offsetof(TAudDecInput, dwChannels) == 44);

// Output record of AudDecProcess (four words). The PCM is 16-bit signed,
// interleaved, at the rate the stream was coded with.
struct TAudDecOutput {
    std::uint32_t dwSize;        // 0: sizeof(TAudDecOutput) = 16
    std::uint32_t dwSamples;     // 4: samples written, all channels counted
    std::uint32_t dwReserved[2]; // 8: 0
};
static_assert(sizeof(TAudDecOutput) == 16);
static_assert(offsetof(TAudDecOutput, dwSamples) == 4);

// Answers of the library's own (0 success).
enum : int {
    VXAC_OK = 0,
    VXAC_ERR_PARAM = 1,      // NULL or malformed record
    VXAC_ERR_CODEC = 2,      // codec not available here (G.728, G.722.1 C, refused ids)
    VXAC_ERR_FORMAT = 3,     // channels, rate, bits or frame size the codec cannot take
    VXAC_ERR_MEMORY = 4,
    VXAC_ERR_ENCODE = 5,     // the codec failed on a frame
    VXAC_ERR_ROOM = 6,       // the output room is too small
    VXAC_ERR_DECODE = 7,     // the codec refused a frame
};

// Entry points. nFlag of AudEncOpen is 1 (encoder). The decoder takes the
// encoder's codec ids and reads what the encoder writes, IMA ADPCM included
// (raw 4-bit codes, high nibble first, the predictor carried from frame to
// frame).
extern "C" {
using PFN_AudEncOpen = int (*)(HVXAUDCODEC* phCodec, const TAudEncParam* pParam, int nFlag);
using PFN_AudEncProcess = int (*)(HVXAUDCODEC hCodec, const TAudEncInput* pIn, TAudEncOutput* pOut);
using PFN_AudEncClose = int (*)(HVXAUDCODEC hCodec);
using PFN_AudDecOpen = int (*)(HVXAUDCODEC* phCodec, const TAudDecParam* pParam, TAudDecOpenOutput* pOut);
using PFN_AudDecProcess = int (*)(HVXAUDCODEC hCodec, const TAudDecInput* pIn, TAudDecOutput* pOut);
using PFN_AudDecClose = int (*)(HVXAUDCODEC hCodec);
}
