// The encoder's codec table: media type -> codec index, frame sizes.
#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "outside/vxaudcodec.h"

// Translates between frame media types and the codec library's codec indices, and gives each
// codec's PCM frame size, so a port can pick, size and label a codec from a frame's header.
// GetAudCodecIndex picks the codec for an incoming frame. GetAudEncFrameLen sizes the frame the
// codec is opened with. GetAudMediaTypeByCodec labels the compressed output. The two validators
// bound the channel-independent formats a port accepts, and all four G.726 media types share one
// index, so the separately carried bitrate is what tells them apart on the way back.
u32 GetAudCodecIndex(u32 dwMediaType) {
    switch (dwMediaType) {
    case MEDIA_TYPE_PCMA: return VXAC_CODEC_PCMA;
    case MEDIA_TYPE_PCMU: return VXAC_CODEC_PCMU;
    case MEDIA_TYPE_G722: return VXAC_CODEC_G722;
    case MEDIA_TYPE_G7231: return VXAC_CODEC_G7231;
    case MEDIA_TYPE_G728: return VXAC_CODEC_G728;
    case MEDIA_TYPE_G729: return VXAC_CODEC_G729;
    case MEDIA_TYPE_ADPCM: return VXAC_CODEC_ADPCM;
    case MEDIA_TYPE_G7221C: return VXAC_CODEC_G7221C;
    case MEDIA_TYPE_MP3: return VXAC_CODEC_MP3;
    case MEDIA_TYPE_AACLC: return VXAC_CODEC_AACLC;
    case MEDIA_TYPE_AMR: return VXAC_CODEC_AMR;
    case MEDIA_TYPE_G726_16:
    case MEDIA_TYPE_G726_24:
    case MEDIA_TYPE_G726_32:
    case MEDIA_TYPE_G726_40: return VXAC_CODEC_G726;
    case MEDIA_TYPE_OPUS: return VXAC_CODEC_OPUS;
    default: return VXAC_CODEC_NONE;
    }
}

u32 GetAudEncFrameLen(u32 dwCodecIndex, u32 dwChannels, u32 dwBits, u32 dwSampleRate) {
    switch (dwCodecIndex) {
    case VXAC_CODEC_PCMA:
    case VXAC_CODEC_PCMU:
    case VXAC_CODEC_G726: return 480;
    case VXAC_CODEC_G722: return 1152;
    case VXAC_CODEC_G728: return 160;
    case VXAC_CODEC_ADPCM: return 512;
    case VXAC_CODEC_G7221C: return 1280;
    // AAC-LC takes only 16-bit input: 2048 bytes mono, 4096 stereo, and 0 for any other width.
    case VXAC_CODEC_AACLC: return dwBits == 16 ? (dwChannels == 2 ? 4096 : 2048) : 0;
    case VXAC_CODEC_AMR: return 320;
    // Opus scales with the format at 320 bytes per channel per 8000 Hz, e.g. 48000 Hz stereo gives
    // 48000*2*320/8000 = 3840 bytes and 44100 Hz mono gives 1764; multiplying before dividing
    // keeps such rates exact.
    case VXAC_CODEC_OPUS: return dwSampleRate * dwChannels * 320 / 8000;
    default: return 0;
    }
}

u32 GetAudMediaTypeByCodec(u32 dwCodecIndex, u32 dwG726Bitrate) {
    switch (dwCodecIndex) {
    case VXAC_CODEC_PCMA: return MEDIA_TYPE_PCMA;
    case VXAC_CODEC_PCMU: return MEDIA_TYPE_PCMU;
    case VXAC_CODEC_G722: return MEDIA_TYPE_G722;
    case VXAC_CODEC_G728: return MEDIA_TYPE_G728;
    case VXAC_CODEC_G729: return MEDIA_TYPE_G729;
    case VXAC_CODEC_ADPCM: return MEDIA_TYPE_ADPCM;
    case VXAC_CODEC_G7221C: return MEDIA_TYPE_G7221C;
    case VXAC_CODEC_AACLC: return MEDIA_TYPE_AACLC;
    case VXAC_CODEC_AMR: return MEDIA_TYPE_AMR;
    // One codec index covers four media types, so the bitrate chooses among them and any other
    // bitrate gives none.
    case VXAC_CODEC_G726:
        switch (dwG726Bitrate) {
        case 16000: return MEDIA_TYPE_G726_16;
        case 24000: return MEDIA_TYPE_G726_24;
        case 32000: return MEDIA_TYPE_G726_32;
        case 40000: return MEDIA_TYPE_G726_40;
        default: return MEDIA_TYPE_NONE;
        }
    case VXAC_CODEC_OPUS: return MEDIA_TYPE_OPUS;
    default: return MEDIA_TYPE_NONE;
    }
}

bool IsValidSampleRate(u32 dwRate) {
    switch (dwRate) {
    case 8000: case 12000: case 16000: case 24000: case 32000: case 44100: case 48000: case 96000: case 192000:
        return true;
    default: return false;
    }
}

bool IsValidBitWidth(u32 dwBits) { return dwBits == 8 || dwBits == 16 || dwBits == 32; }
