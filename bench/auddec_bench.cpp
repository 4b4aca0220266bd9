// Audio decoder port: 60 s of 48 kHz mono AAC-LC at 128 kbit/s, as raw
// access units through a port in mode 0, beside `ffmpeg -i in.aac -f null -`
// decoding the same ADTS file. Prints CPU time per second of audio, best of
// three runs each.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "auddec/vxaudiodecode.h"
#include "benchclock.h"
#include "testing/rigenv.h"
#include "vxmedia/mediatype.h"
#include "nexort/dllmanage.h"
#include "tonecheck.h"

namespace {

constexpr double kSeconds = 60;

struct Counter {
    u64 samples = 0;
    static void CallBack(int, const __tVXFrameInfo* f, void* user) {
        static_cast<Counter*>(user)->samples += f->m_dwLength / 2;
    }
};

double ThroughPort(const std::vector<std::vector<u8>>& units, u64* pSamples) {
    Counter c;
    int port = -1;
    if (VXAD_Create(&port) != 0 || VXAD_SetAudioCallBack(port, &Counter::CallBack, &c) != 0 ||
        VXAD_OpenAudio(port) != 0)
        std::abort();
    const double t0 = CpuSelf();
    for (const auto& u : units) {
        tagRawData r{};
        r.m_pbyData = const_cast<u8*>(u.data());
        r.m_dwMediaType = MEDIA_TYPE_AACLC;
        r.m_dwDataLen = static_cast<u32>(u.size());
        r.audio.m_wChannels = 1;
        r.audio.m_wSampleRate = 48000;
        r.audio.m_wBitsPerSample = 16;
        if (VXAD_InputAudioData(port, &r) != 0) std::abort();
    }
    const double cpu = CpuSelf() - t0;
    VXAD_Delete(port);
    *pSamples = c.samples;
    return cpu;
}

double ThroughFfmpeg(const std::string& aac) {
    const double t0 = CpuChildren();
    if (rig::Shell("ffmpeg -v error -nostdin -threads 1 -i " + aac + " -f null -") != 0) std::abort();
    return CpuChildren() - t0;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/auddecbenchXXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl, aac = dir + "/in.aac";
    // Speech-like: a drifting tone, two fixed ones and some noise.
    const std::string make =
        "ffmpeg -v error -nostdin -y -f lavfi -i \"aevalsrc=0.2*sin(2*PI*(220+30*sin(t))*t)+0.1*sin(2*PI*1375*t)+"
        "0.05*sin(2*PI*4100*t)+0.02*(random(0)-0.5):s=48000:d=60\" -ac 1 -c:a aac -b:a 128k -f adts " + aac;
    if (rig::Shell(make) != 0) return 1;
    // The same command on 0.1 s of audio: ffmpeg's own start-up and ending.
    const std::string shortAac = dir + "/short.aac";
    if (rig::Shell("ffmpeg -v error -nostdin -y -i " + aac + " -t 0.1 -c copy -f adts " + shortAac) != 0)
        return 1;
    const auto units = AdtsUnits(ReadBytes(aac));
    std::printf("input: %zu access units, %zu bytes of ADTS\n", units.size(), ReadBytes(aac).size());

    Dll_StartUp(nullptr);
    if (VXAD_Startup(0) != 0) return 1;
    double port = 1e9, peer = 1e9, peerStart = 1e9;
    u64 samples = 0;
    for (int i = 0; i < 3; ++i) {
        port = std::min(port, ThroughPort(units, &samples));
        peer = std::min(peer, ThroughFfmpeg(aac));
        peerStart = std::min(peerStart, ThroughFfmpeg(shortAac));
    }
    VXAD_Cleanup();
    Dll_CleanUp();
    std::printf("decoder port (mode 0): %.2f ms CPU per second of audio (%llu samples out)\n",
                port * 1000 / kSeconds, static_cast<unsigned long long>(samples));
    std::printf("ffmpeg -i in.aac -f null -: %.2f ms CPU per second of audio (whole process)\n",
                peer * 1000 / kSeconds);
    std::printf("ffmpeg without its start-up (60 s run minus a 0.1 s run): %.2f ms CPU per second of audio\n",
                (peer - peerStart) * 1000 / (kSeconds - 0.1));
    std::filesystem::remove_all(dir);
    return 0;
}
