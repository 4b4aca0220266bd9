// Audio encoder port: 60 s of 48 kHz mono PCM to AAC-LC at 128 kbit/s and to
// Opus at 64 kbit/s through a port, beside ffmpeg encoding the same file
// with the same codec library, plus the port's own cost per frame.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "benchclock.h"
#include "audenc/vxaudioencode.h"
#include "nexort/dllmanage.h"
#include "testing/rigenv.h"

namespace {

constexpr u32 kRate = 48000;
constexpr u32 kSeconds = 60;

// Speech-like test signal: a few drifting tones and some noise.
std::vector<std::int16_t> Signal() {
    // The buffer holds 48000 × 60 = 2,880,000 mono samples, so the raw PCM below is 5,760,000
    // bytes; the fixed seed gives the same noise, and so the same input, on every run.
    std::vector<std::int16_t> v(static_cast<size_t>(kRate) * kSeconds);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 600);
    for (size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double s = 6000 * std::sin(2 * M_PI * (220 + 30 * std::sin(t)) * t) +
                         3000 * std::sin(2 * M_PI * 1375 * t) + 1500 * std::sin(2 * M_PI * 4100 * t) + noise(rng);
        // The sum of the three tones' peaks (10500) plus noise can still exceed the int16 range,
        // so each value is clamped to [-32768, 32767] before rounding.
        v[i] = static_cast<std::int16_t>(std::lround(std::fmax(-32768, std::fmin(32767, s))));
    }
    return v;
}

struct Counter {
    u64 frames = 0;
    u64 bytes = 0;
    // Called by the port for each encoded frame it delivers; `user` must be the Counter registered
    // with VXAE_SetAudioCallBack.
    static void CallBack(int, const __tVXFrameInfo* f, void* user) {
        auto* c = static_cast<Counter*>(user);
        ++c->frames;
        c->bytes += f->m_dwLength;
    }
};

struct PortRun {
    double cpu = 0;     // seconds
    u64 calls = 0;
    u64 outBytes = 0;
};

// Feeds the PCM as whole frames of `frameBytes` and drops any tail shorter than a frame: 5,760,000
// / 2048 gives 2812 calls, leaving 1024 bytes unsent, while 1920 divides evenly into 3000 calls.
PortRun ThroughPort(const std::vector<std::int16_t>& pcm, u32 mediaType, u32 frameBytes, u16 bitrateField) {
    Counter c;
    int port = -1;
    if (VXAE_OpenAudio(&port) != 0 || VXAE_SetAudioCallBack(port, &Counter::CallBack, &c) != 0) std::abort();
    const auto* p = reinterpret_cast<const u8*>(pcm.data());
    const size_t total = pcm.size() * 2;
    PortRun r;
    // Only the input loop is timed; opening and closing the port fall outside the measurement.
    const double t0 = CpuSelf();
    for (size_t off = 0; off + frameBytes <= total; off += frameBytes) {
        __tVXFrameInfo f{};
        f.m_pData = const_cast<u8*>(p + off);
        f.m_dwLength = frameBytes;
        f.m_dwFrameType = mediaType;
        f.audio.m_wChannels = 1;
        f.audio.m_wBitsPerSample = 16;
        f.audio.m_wSampleRate = static_cast<u16>(kRate);
        f.audio.m_wBitrate = bitrateField;
        if (VXAE_InputAudioData(port, &f) != 0) std::abort();
        ++r.calls;
    }
    r.cpu = CpuSelf() - t0;
    // The bytes are read before VXAE_CloseAudio, so they count only what callbacks delivered while
    // frames were going in.
    r.outBytes = c.bytes;
    VXAE_CloseAudio(port);
    return r;
}

// The same frames straight into the codec library, for the codec's own cost.
double CodecOnly(const std::vector<std::int16_t>& pcm, const TAudEncParam& param, u32 frameBytes) {
    HVXAUDCODEC h = nullptr;
    if (AudEncOpen(&h, &param, 1) != 0 || !h) std::abort();
    // One 2048-byte output buffer is reused for every frame and its contents are discarded; only
    // the CPU time matters here.
    std::vector<u8> out(2048);
    const auto* p = reinterpret_cast<const u8*>(pcm.data());
    const size_t total = pcm.size() * 2;
    const double t0 = CpuSelf();
    for (size_t off = 0; off + frameBytes <= total; off += frameBytes) {
        TAudEncInput in{sizeof in, p + off, frameBytes, out.data(), 2048, nullptr};
        TAudEncOutput o{sizeof o, 0, {0, 0}};
        if (AudEncProcess(h, &in, &o) != 0) std::abort();
    }
    const double cpu = CpuSelf() - t0;
    AudEncClose(h);
    return cpu;
}

double Ffmpeg(const std::string& args) {
    // Measures the children's CPU time, so this counts the ffmpeg process the shell runs, not this
    // process; it returns -1 if the command fails.
    const double t0 = CpuChildren();
    const std::string cmd = "ffmpeg -nostdin -hide_banner -v error " + args;
    if (rig::Shell(cmd) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        return -1;
    }
    return CpuChildren() - t0;
}

void Row(const char* what, double cpu, u64 outBytes) {
    // CPU is scaled to milliseconds per second of audio, and output bytes to kbit/s over 60 s: for
    // example, 960,000 bytes gives 960,000 × 8 / 60 / 1000 = 128 kbit/s.
    std::printf("  %-44s %8.2f ms CPU per s of audio   %7.1f kbit/s\n", what, cpu * 1000 / kSeconds,
                outBytes * 8.0 / kSeconds / 1000);
}

// Port cost beyond the codec, per call: best of several rounds of port and
// bare codec, each over the whole minute.
void Overhead(const char* what, const std::vector<std::int16_t>& pcm, u32 mediaType, u32 frameBytes,
              const TAudEncParam& param, u16 bitrateField) {
    double bestPort = 1e9, bestCodec = 1e9;
    u64 calls = 0;
    // The port and the bare codec each keep their own fastest round. Their difference divided by
    // the call count is the port's cost per call; for example, 0.60 s against 0.57 s over 2812
    // calls is about 10.7 us. Timing noise can make it negative.
    for (int round = 0; round < 5; ++round) {
        const PortRun r = ThroughPort(pcm, mediaType, frameBytes, bitrateField);
        calls = r.calls;
        bestPort = std::fmin(bestPort, r.cpu);
        bestCodec = std::fmin(bestCodec, CodecOnly(pcm, param, frameBytes));
    }
    std::printf("  %-44s %8.3f us per VXAE_InputAudioData beyond the codec (%.1f us with it, %llu calls)\n", what,
                (bestPort - bestCodec) * 1e6 / static_cast<double>(calls), bestPort * 1e6 / static_cast<double>(calls),
                static_cast<unsigned long long>(calls));
}

}  // namespace

int main() {
    // Dll_StartUp runs before VXAE_Startup, and the PCM file is written before any ffmpeg run
    // reads it as s16le at 48 kHz mono.
    Dll_StartUp(nullptr);
    if (VXAE_Startup(0) != 0) return 1;
    const auto pcm = Signal();
    // The folder name carries the process id, so two concurrent runs do not share input or output
    // files.
    const std::string dir = std::filesystem::temp_directory_path() / ("audenc_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string in = dir + "/in.pcm";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));

    std::printf("60 s of 48 kHz mono 16-bit PCM, %u CPU(s) online\n", static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::printf("AAC-LC, 128 kbit/s (libavcodec aac in both):\n");
    const PortRun aac = ThroughPort(pcm, 102, 2048, 0);
    Row("port, 2048-byte frames", aac.cpu, aac.outBytes);
    const double ffAac = Ffmpeg("-f s16le -ar 48000 -ac 1 -i " + in + " -c:a aac -b:a 128k -f adts -y " + dir + "/out.aac");
    Row("ffmpeg -c:a aac -b:a 128k -f adts", ffAac, std::filesystem::file_size(dir + "/out.aac"));

    std::printf("Opus, 64 kbit/s (libopus in both):\n");
    const PortRun opus = ThroughPort(pcm, 117, 1920, 6400);
    Row("port, 20 ms frames, VoIP, complexity 9", opus.cpu, opus.outBytes);
    const double ffOpus =
        Ffmpeg("-f s16le -ar 48000 -ac 1 -i " + in + " -c:a libopus -b:a 64k -f ogg -y " + dir + "/out.opus");
    Row("ffmpeg -c:a libopus -b:a 64k (its defaults)", ffOpus, std::filesystem::file_size(dir + "/out.opus"));
    const double ffOpus9 = Ffmpeg("-f s16le -ar 48000 -ac 1 -i " + in +
                                  " -c:a libopus -b:a 64k -application voip -compression_level 9 -f ogg -y " + dir +
                                  "/out9.opus");
    Row("ffmpeg ... -application voip -compression_level 9", ffOpus9, std::filesystem::file_size(dir + "/out9.opus"));

    std::printf("Port overhead (best of 5 rounds):\n");
    // The frame size of 1024 samples matches the port's 2048-byte frames, since mono 16-bit audio
    // uses 2 bytes per sample.
    TAudEncParam aacParam{sizeof(TAudEncParam), VXAC_CODEC_AACLC, 1, 16, kRate, 128000, 1024, 0, nullptr};
    Overhead("AAC-LC", pcm, 102, 2048, aacParam, 0);
    const TAudOpusParam opusRec{2048, 64000, 1105, VXAC_AUTO, 1, 1, 0, 9, 0, 0};
    // 960 samples is 20 ms at 48 kHz, the same as the port's 1920-byte Opus frames.
    TAudEncParam opusParam{sizeof(TAudEncParam), VXAC_CODEC_OPUS, 1, 16, kRate, VXAC_AUTO, 960, 0, &opusRec};
    Overhead("Opus", pcm, 117, 1920, opusParam, 6400);
    // 240 samples is 5 ms, or 480 bytes, so this run makes 12,000 calls over the minute.
    TAudEncParam pcmaParam{sizeof(TAudEncParam), VXAC_CODEC_PCMA, 1, 16, kRate, 64000, 240, 0, nullptr};
    Overhead("G.711 A-law (cheapest codec, least noise)", pcm, 8, 480, pcmaParam, 0);

    VXAE_Cleanup();
    std::filesystem::remove_all(dir);
    return 0;
}
