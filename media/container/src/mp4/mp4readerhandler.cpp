// The reader's sample handlers: plain copies, the MPEG-4 video header, and
// the start-code conversion of H.264, H.265 and SVAC.
#include "mp4readerhandler.h"

#include <algorithm>
#include <cstring>

#include "mp4layout.h"
#include "zep/zeplog.h"

namespace {

constexpr u8 kStartCode[4] = {0, 0, 0, 1};

// Reads the sample whole into the buffer: its size, or 0.
std::int64_t PlainCopy(IReaderAtom& file, u64 qwOffset, u32 dwSize, u8* pbyBuffer, u32 dwCapacity) {
    if (dwSize > dwCapacity) return 0;
    return file.Read(qwOffset, dwSize, pbyBuffer) == 0 ? dwSize : 0;
}

// Kinds 10 and 11: the sample as it stands.
class CReaderHandler : public IReaderHandler {
public:
    u64 GetMaxOutputSize(u64 qwInput) const override { return qwInput; }
    std::int64_t PrepareOutput(const TVxmFrameData&, IReaderAtom& file, u64 qwOffset, u32 dwSize, u8* pbyBuffer,
                               u32 dwCapacity) override {
        return PlainCopy(file, qwOffset, dwSize, pbyBuffer, dwCapacity);
    }
};

// AAC and AMR: plain copies into a buffer of at least 8 KiB.
class CReaderHandlerCoreAAC final : public CReaderHandler {
public:
    u64 GetMaxOutputSize(u64 qwInput) const override { return std::max<u64>(qwInput, 8192); }
};

// MJPEG: plain copies.
class CReaderHandlerMJPGByteStream final : public CReaderHandler {
public:
    explicit CReaderHandlerMJPGByteStream(u64 qwConfig) : m_qwConfig(qwConfig) {}
    u64 GetMaxOutputSize(u64 qwInput) const override { return qwInput + m_qwConfig; }

private:
    u64 m_qwConfig;
};

// MPEG-4 video: the video object layer header from the decoder-specific
// information goes in front of the sample after a request.
class CReaderHandlerDivx final : public IReaderHandler {
public:
    explicit CReaderHandlerDivx(const std::vector<u8>& config) {
        for (size_t i = 0; i + 4 <= config.size(); ++i) {
            if (config[i] == 0 && config[i + 1] == 0 && config[i + 2] == 1 && (config[i + 3] & 0xF0) == 0x20) {
                m_header.assign(config.begin() + static_cast<std::ptrdiff_t>(i), config.end());
                break;
            }
        }
    }
    u64 GetMaxOutputSize(u64 qwInput) const override { return qwInput + m_header.size(); }
    void RequestConfig() override { m_bRequest = true; }
    std::int64_t PrepareOutput(const TVxmFrameData&, IReaderAtom& file, u64 qwOffset, u32 dwSize, u8* pbyBuffer,
                               u32 dwCapacity) override {
        if (!m_bRequest || m_header.empty()) return PlainCopy(file, qwOffset, dwSize, pbyBuffer, dwCapacity);
        m_bRequest = false;
        if (m_header.size() > dwCapacity || dwSize > dwCapacity - m_header.size()) return 0;
        std::memcpy(pbyBuffer, m_header.data(), m_header.size());
        if (file.Read(qwOffset, dwSize, pbyBuffer + m_header.size()) != 0) return 0;
        return static_cast<std::int64_t>(m_header.size() + dwSize);
    }

private:
    std::vector<u8> m_header;
    bool m_bRequest = false;
};

// Length-prefixed units to start codes. The sample is read into the tail of
// the buffer and converted forward to its start, so each unit moves down (or
// stays); a unit whose start code would reach bytes not yet converted has no
// room, and the sample is delivered empty.
class CReaderHandlerByteStream : public IReaderHandler {
public:
    u64 GetMaxOutputSize(u64 qwInput) const override {
        u64 n = qwInput + m_qwConfig;
        if (m_dwLengthSize && m_dwLengthSize < 4) n += 12ull * (4 - m_dwLengthSize);
        return n;
    }
    void RequestConfig() override {}

    std::int64_t PrepareOutput(const TVxmFrameData& tFrame, IReaderAtom& file, u64 qwOffset, u32 dwSize,
                               u8* pbyBuffer, u32 dwCapacity) override {
        if (m_bBroken) return MP4_HANDLER_BROKEN;
        if (m_dwLengthSize == 0 || m_dwLengthSize > 4) return 0;
        const bool bKey = tFrame.m_dwKeyFrame != 0;
        const bool bFirst = m_bFirstFrame && bKey;
        if (bFirst) m_bFirstFrame = false;
        const u64 qwSets = bFirst || (m_bParamSets && bKey) ? m_paramSets.size() : 0;
        if (dwSize > dwCapacity || qwSets > dwCapacity - dwSize) return 0;
        const u64 qwSrc = dwCapacity - dwSize;  // where the sample lies in the buffer
        if (file.Read(qwOffset, dwSize, pbyBuffer + qwSrc) != 0) return 0;
        if (qwSets) std::memcpy(pbyBuffer, m_paramSets.data(), qwSets);

        u64 w = qwSets;
        u64 r = 0;
        bool bFirstUnit = true, bOwnSets = false;
        while (dwSize - r > m_dwLengthSize) {
            u32 dwLen = 0;
            for (u32 i = 0; i < m_dwLengthSize; ++i) dwLen = dwLen << 8 | pbyBuffer[qwSrc + r + i];
            if (m_dwLengthSize == 4 && (dwLen & 0x80000000u)) return 0;
            r += m_dwLengthSize;
            if (dwLen > dwSize - r) return 0;
            if (dwCapacity - w < dwLen + 4ull) return 0;
            if (w + 4 > qwSrc + r) return 0;
            if (bFirstUnit) {
                bOwnSets = dwLen > 0 && IsSequenceHeader(pbyBuffer[qwSrc + r]);
                bFirstUnit = false;
            }
            std::memmove(pbyBuffer + w + 4, pbyBuffer + qwSrc + r, dwLen);
            std::memcpy(pbyBuffer + w, kStartCode, sizeof kStartCode);
            w += 4 + static_cast<u64>(dwLen);
            r += dwLen;
        }
        if (!bFirst) return static_cast<std::int64_t>(w);
        if (!bOwnSets) {
            m_bParamSets = true;
            return static_cast<std::int64_t>(w);
        }
        // The sample carries its own parameter sets: none are added, now or later.
        std::memmove(pbyBuffer, pbyBuffer + qwSets, w - qwSets);
        m_bParamSets = false;
        return static_cast<std::int64_t>(w - qwSets);
    }

protected:
    explicit CReaderHandlerByteStream(u64 qwConfig) : m_qwConfig(qwConfig) {}
    // True for the first unit of a sample that brings its own parameter sets.
    virtual bool IsSequenceHeader(u8 byHeader) const = 0;
    void AddParamSet(const u8* p, u32 n) {
        m_paramSets.insert(m_paramSets.end(), kStartCode, kStartCode + 4);
        m_paramSets.insert(m_paramSets.end(), p, p + n);
    }
    // avcC and svaC: length size in byte 4, SPS count in byte 5, then the
    // SPS and a count byte with the PPS. False when they run past the end.
    bool ParseAvcLayout(const std::vector<u8>& c) {
        if (c.size() < 6) return false;
        m_dwLengthSize = (c[4] & 3u) + 1;
        size_t p = 6;
        for (int list = 0; list < 2; ++list) {
            u32 dwCount;
            if (list == 0) {
                dwCount = c[5] & 0x1Fu;
            } else {
                if (p >= c.size()) return false;
                dwCount = c[p++];
            }
            for (u32 i = 0; i < dwCount; ++i) {
                if (c.size() - p < 2) return false;
                const u32 n = Mp4Be16(&c[p]);
                p += 2;
                if (c.size() - p < n) return false;
                AddParamSet(&c[p], n);
                p += n;
            }
        }
        return true;
    }

    std::vector<u8> m_paramSets;  // start codes and units
    u32 m_dwLengthSize = 0;       // 0: no sample converts
    bool m_bBroken = false;

private:
    u64 m_qwConfig;
    bool m_bFirstFrame = true;
    bool m_bParamSets = false;  // key frames need the parameter sets in front
};

class CReaderHandlerH264ByteStream final : public CReaderHandlerByteStream {
public:
    explicit CReaderHandlerH264ByteStream(u64 qwConfig) : CReaderHandlerByteStream(qwConfig) {}
    bool Parse(const std::vector<u8>& c) { return ParseAvcLayout(c); }

private:
    bool IsSequenceHeader(u8 b) const override { return (b & 0x1F) == 7; }
};

class CReaderHandlerSVACByteStream final : public CReaderHandlerByteStream {
public:
    explicit CReaderHandlerSVACByteStream(u64 qwConfig) : CReaderHandlerByteStream(qwConfig) {}
    bool Parse(const std::vector<u8>& c) { return ParseAvcLayout(c); }

private:
    bool IsSequenceHeader(u8 b) const override { return (b & 0x3C) == 0x1C; }
};

class CReaderHandlerH265ByteStream final : public CReaderHandlerByteStream {
public:
    explicit CReaderHandlerH265ByteStream(u64 qwConfig) : CReaderHandlerByteStream(qwConfig) {}
    // hvcC: length size in byte 21, the array count in byte 22, then per
    // array a type byte, a unit count and the units. The first unit of each
    // array is taken. Besides the parameter sets, encoders put SEI arrays in
    // (x265 its settings): they go out with the sets, as they would in a
    // stream. False when the arrays run past the end.
    bool Parse(const std::vector<u8>& c) {
        if (c.size() <= 21) return true;  // no length size: no sample converts
        m_dwLengthSize = (c[21] & 3u) + 1;
        if (c.size() < 23) return false;
        const u32 dwArrays = c[22];
        size_t p = 23;
        for (u32 a = 0; a < dwArrays; ++a) {
            if (c.size() - p < 3) return false;
            const u32 dwType = c[p] & 0x3Fu;
            const u32 dwUnits = Mp4Be16(&c[p + 1]);
            p += 3;
            const bool bSei = dwType == 39 || dwType == 40;
            if (!bSei && (dwType < 32 || dwType > 34)) {
                ZepPrintf(TRUE, FALSE, "[mp4lib]invalid nalu type \n");
                m_bBroken = true;
            }
            for (u32 i = 0; i < dwUnits; ++i) {
                if (c.size() - p < 2) return false;
                const u32 n = Mp4Be16(&c[p]);
                p += 2;
                if (c.size() - p < n) return false;
                if (i == 0 && !m_bBroken) AddParamSet(&c[p], n);
                p += n;
            }
        }
        return true;
    }

private:
    bool IsSequenceHeader(u8 b) const override { return (b & 0x7E) == 0x40; }
};

template <class T>
std::unique_ptr<IReaderHandler> ByteStream(const std::vector<u8>& config, const char* szBox) {
    auto p = std::make_unique<T>(config.size());
    if (!p->Parse(config)) {
        ZepPrintf(TRUE, FALSE, "[mp4lib] %s parameter sets run past its %u bytes\n", szBox,
                  static_cast<unsigned>(config.size()));
        return nullptr;
    }
    return p;
}

}  // namespace

std::unique_ptr<IReaderHandler> Mp4CreateReaderHandler(u32 dwKind, const std::vector<u8>& config) {
    switch (dwKind) {
    case MP4_KIND_MP4V:
        return std::make_unique<CReaderHandlerDivx>(config);
    case MP4_KIND_AVC:
        return ByteStream<CReaderHandlerH264ByteStream>(config, "avcC");
    case MP4_KIND_HEVC:
        return ByteStream<CReaderHandlerH265ByteStream>(config, "hvcC");
    case MP4_KIND_SVAC:
        return ByteStream<CReaderHandlerSVACByteStream>(config, "svaC");
    case MP4_KIND_MJPG:
        return std::make_unique<CReaderHandlerMJPGByteStream>(config.size());
    case MP4_KIND_AAC:
    case MP4_KIND_AMR:
        return std::make_unique<CReaderHandlerCoreAAC>();
    case MP4_KIND_OPUS:
    case MP4_KIND_PCM:
    case MP4_KIND_MP3:
        return std::make_unique<CReaderHandler>();
    default:
        return nullptr;
    }
}
