#pragma once
// Audio conversion library "vxaudprocv2.dll" (built as libvxaudprocv2.so):
// converts interleaved PCM between sample rates, widths and channel counts,
// and scales 16-bit PCM by a gain. The records both the library and its
// callers use. In-process records: field order as designed, 32-bit words; a
// record that holds a pointer grows with it, and its first word is the
// design's size word, which the library does not check.
#include <cstddef>
#include <cstdint>

// An open converter.
using HVXAUDPROC = void*;

// Open record of AudProcOpen: ten words.
struct TAudProcOpenParam {
    std::uint32_t dwSize;         // 0: 40
    std::uint32_t dwReserved0;    // 4: 0
    std::uint32_t dwInLength;     // 8: bytes of a typical input block (a hint)
    std::uint32_t dwInRate;       // 12: Hz
    std::uint32_t dwInBits;       // 16: 8 (unsigned), 16 or 32 (signed)
    std::uint32_t dwInChannels;   // 20: 1..8
    std::uint32_t dwOutRate;      // 24
    std::uint32_t dwOutBits;      // 28
    std::uint32_t dwOutChannels;  // 32
    std::uint32_t dwReserved1;    // 36: 0
};
static_assert(sizeof(TAudProcOpenParam) == 40);

// Neutral gain of TAudProcInput::dwGain.
constexpr std::uint32_t VXAP_GAIN_UNITY = 16;

// Input record of AudProcess: eight words on the design's 32-bit build.
struct TAudProcInput {
    std::uint32_t dwSize;         // 0: 32
    const std::uint8_t* pbyIn;    // 8: input PCM in the opened input format
    std::uint8_t* pbyOut;         // 16: room for exactly dwOutLength bytes
    std::uint32_t dwInLength;     // 24: input bytes
    std::uint32_t dwOutLength;    // 28: bytes to produce (the caller's expected length)
    std::uint32_t dwQuality;      // 32: 16; not read
    std::uint32_t dwGain;         // 36: 16 = unchanged; equal formats only: samples x gain / 16
    std::uint32_t dwReserved;     // 40: 0
};
static_assert(sizeof(TAudProcInput) == 48);
static_assert(offsetof(TAudProcInput, dwGain) == 36);

// Output record of AudProcess: four words.
struct TAudProcOutput {
    std::uint32_t dwSize;         // 0: 16
    std::uint32_t dwOutLength;    // 4: bytes written (always the asked length on success)
    std::uint32_t dwReserved[2];  // 8: 0
};
static_assert(sizeof(TAudProcOutput) == 16);

// Answers of the library (0 success).
enum : int {
    VXAP_OK = 0,
    VXAP_ERR_PARAM = 1,   // NULL or malformed record, a format it cannot take
    VXAP_ERR_MEMORY = 2,
    VXAP_ERR_CONVERT = 3, // the resampler failed
};

// Entry points. nFlag of AudProcOpen is 1.
extern "C" {
using PFN_AudProcOpen = int (*)(HVXAUDPROC* phProc, const TAudProcOpenParam* pParam, int nFlag);
using PFN_AudProcess = int (*)(HVXAUDPROC hProc, const TAudProcInput* pIn, TAudProcOutput* pOut);
using PFN_AudProcClose = int (*)(HVXAUDPROC hProc);
}
