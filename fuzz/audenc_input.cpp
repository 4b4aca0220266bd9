// The audio encoder port's input record: format fields and PCM bytes as a
// capture or a caller hands them over, encoded at once (mode 0).
// Input: media type index, channels, bits, sample rate index, then PCM.
#include <cstring>
#include <vector>

#include "audenc/vxaudioencode.h"
#include "vxmedia/mediatype.h"
#include "vxmedia/vxmediarec.h"
#include "nexort/dllmanage.h"

namespace {
int g_nPort = -1;
void OnFrame(int, const __tVXFrameInfo* f, void*) {
    volatile u8 last = f->m_dwLength ? f->m_pData[f->m_dwLength - 1] : 0;
    (void)last;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Dll_StartUp(nullptr);  // the codec library beside the program
    VXAE_Startup(0);
    VXAE_OpenAudio(&g_nPort);
    VXAE_SetAudioCallBack(g_nPort, OnFrame, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    if (size < 4) return 0;
    static const u32 kTypes[] = {MEDIA_TYPE_AACLC, MEDIA_TYPE_PCMA, MEDIA_TYPE_PCMU, MEDIA_TYPE_G722,
                                 MEDIA_TYPE_OPUS,  MEDIA_TYPE_AMR,  MEDIA_TYPE_MP3,  data[0]};
    static const u16 kRates[] = {8000, 16000, 32000, 44100, 48000, 11025, 22050, 0};
    __tVXFrameInfo f{};
    f.m_dwKind = VXFRAME_KIND_AUDIO;
    f.m_dwFrameType = kTypes[data[0] % 8];
    f.audio.m_wChannels = data[1] % 4;
    f.audio.m_wBitsPerSample = data[2] & 1 ? 16 : data[2];
    f.audio.m_wSampleRate = kRates[data[3] % 8];
    std::vector<u8> pcm(data + 4, data + size);
    f.m_pData = pcm.data();
    f.m_dwLength = static_cast<u32>(pcm.size());
    VXAE_InputAudioData(g_nPort, &f);
    return 0;
}
