/*
 * Simulates V4L2 cameras for tests by standing in for open, close, ioctl, mmap, munmap and poll:
 * paths configured as test nodes are answered in memory, and every other path or descriptor goes
 * to the wrapped calls in m_next. Each Node holds its configuration, the frames loaded per size,
 * and mutex-guarded streaming state. Frames are produced lazily at DQBUF or poll time, one per
 * period counted from STREAMON, into the oldest queued buffer, or are counted as dropped when none
 * is queued. A client follows the usual order: open, S_FMT, REQBUFS, QUERYBUF, mmap, QBUF,
 * STREAMON, then poll and DQBUF. CInstalled configures one static instance and routes plat's V4L2
 * calls through it.
 */
#include "testcam.h"
#include "testing/rigenv.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testcam {

using Clock = std::chrono::steady_clock;

namespace {
// REQBUFS clamps the requested count to this.
constexpr int kMaxBuffers = 8;
// Buffer i is offered at offset i << 24, so Mmap recovers the index by division; index 2 gives
// 33554432, and 7 steps still fit the 32-bit offset field.
constexpr off_t kOffsetStep = off_t{1} << 24;  // mmap offset of buffer i: i steps

// Any string that is not 4 characters gives 0, which ParseConf rejects.
uint32_t Fourcc(const std::string& s) {
    if (s.size() != 4) return 0;
    return v4l2_fourcc(s[0], s[1], s[2], s[3]);
}

// Bytes in one uncompressed frame, with 4:2:0 chroma rounded up (321 x 241 gives 116323). MJPEG
// and unknown formats give 0.
size_t RawFrameSize(uint32_t fourcc, int w, int h) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV: return static_cast<size_t>(w) * h * 2;
        case V4L2_PIX_FMT_RGB24: return static_cast<size_t>(w) * h * 3;
        case V4L2_PIX_FMT_YUV420:
        case V4L2_PIX_FMT_NV12: return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        default: return 0;
    }
}

// The stride of the first plane. Every format not listed here, NV12 and MJPEG among them, gives 0.
uint32_t BytesPerLine(uint32_t fourcc, int w) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV: return static_cast<uint32_t>(w) * 2;
        case V4L2_PIX_FMT_RGB24: return static_cast<uint32_t>(w) * 3;
        case V4L2_PIX_FMT_YUV420: return static_cast<uint32_t>(w);
        default: return 0;
    }
}
}  // namespace

// Per-node state. Fields from cs down are touched only while holding cs.
struct CTestCams::Node {
    TNodeConf conf;
    // frames[s] corresponds to conf.sizes[s], and Configure guarantees that each set is non-empty.
    std::vector<std::vector<std::vector<uint8_t>>> frames;  // by size
    // The distinct formats in order of first appearance in sizes. VIDIOC_ENUM_FMT indexes into
    // this list.
    std::vector<uint32_t> fourccs;                          // formats in order

    std::mutex cs;  // guards everything below
    std::condition_variable cv;
    // The index into conf.sizes and frames. Only a successful S_FMT changes it.
    size_t cur = 0;  // the size in use
    // The frame interval as numerator/denominator seconds. It starts at the first interval of the
    // first size, or 1/30 if there is none, and S_PARM changes it.
    uint32_t parmNum = 1, parmDen = 30;
    int hflip = 0;
    int opens = 0;
    // mem is owned here and handed out as the mmap address. len is page-rounded, and used, seq and
    // ts describe the last frame copied in.
    struct Buf {
        std::unique_ptr<uint8_t[]> mem;
        size_t len = 0;
        uint32_t used = 0, seq = 0;
        timeval ts{};
    };
    std::vector<Buf> bufs;
    // Buffer indexes held by the driver: queued awaits filling and done awaits DQBUF, both first
    // in, first out. A dequeued buffer is in neither list.
    std::vector<uint32_t> queued, done;
    bool streaming = false;
    Clock::time_point start;
    uint64_t next = 0;  // number of the next frame
    // STREAMON does not reset these counters; only Configure, by replacing the node, does.
    uint64_t delivered = 0, dropped = 0;
    // taken is reset at STREAMON and compared against failAfter.
    uint64_t taken = 0;  // frames dequeued

    Clock::duration Period() const {
        // A zero denominator falls back to 1/30 s.
        const double s = parmDen ? static_cast<double>(parmNum) / parmDen : 1.0 / 30;
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }
    // Frame k is due k periods after STREAMON, so frame 0 is due at once.
    Clock::time_point Due(uint64_t k) const { return start + Period() * static_cast<int64_t>(k); }

    // Every frame due by now goes into the next queued buffer, or is dropped.
    void Produce(Clock::time_point now) {
        // Several frames can fall due at once after a long gap, and each one is either placed or
        // dropped in turn.
        while (streaming && Due(next) <= now) {
            // next advances even for dropped frames, so the sequence numbers show the gaps.
            const uint64_t k = next++;
            if (queued.empty()) {
                ++dropped;
                continue;
            }
            const uint32_t i = queued.front();
            queued.erase(queued.begin());
            const auto& set = frames[cur];
            // The set cycles; with 3 frames, frame 7 repeats frame 1.
            const auto& f = set[k % set.size()];
            Buf& b = bufs[i];
            // The buffer is page-rounded from SizeImage, so the copy is only cut short when a
            // frame is longer than the buffer.
            const size_t n = std::min(f.size(), b.len);
            std::memcpy(b.mem.get(), f.data(), n);
            b.used = static_cast<uint32_t>(n);
            b.seq = static_cast<uint32_t>(k);
            // The timestamp is timeBase + k * num / den; base 100 at 1/30 with k = 60 gives 102.0
            // s. After frame jumpAfter, jumpSeconds is added, and zeroTimes overrides both.
            double t = conf.timeBase + static_cast<double>(k) * parmNum / std::max<uint32_t>(parmDen, 1);
            if (conf.jumpAfter >= 0 && k > static_cast<uint64_t>(conf.jumpAfter)) t += conf.jumpSeconds;
            if (conf.zeroTimes) t = 0;
            b.ts.tv_sec = static_cast<time_t>(t);
            // The fraction goes to microseconds; 102.5 gives 102 s and 500000 us.
            b.ts.tv_usec = static_cast<suseconds_t>((t - static_cast<double>(b.ts.tv_sec)) * 1e6);
            done.push_back(i);
            ++delivered;
        }
    }

    // The device has failed (the test's failafter).
    bool Failed() const { return conf.failAfter >= 0 && taken >= static_cast<uint64_t>(conf.failAfter); }

    // The larger of the raw frame size and the largest loaded frame; for MJPEG the raw size is 0,
    // so the largest JPEG decides.
    size_t SizeImage(size_t s) const {
        const TSize& z = conf.sizes[s];
        size_t n = RawFrameSize(z.fourcc, z.w, z.h);
        for (const auto& f : frames[s]) n = std::max(n, f.size());
        return n;
    }

    // The size that a format request gets: the exact one, else the format's first.
    bool Pick(v4l2_pix_format* p, size_t* pIndex) const {
        size_t first = conf.sizes.size();
        for (size_t s = 0; s < conf.sizes.size(); ++s) {
            const TSize& z = conf.sizes[s];
            if (z.fourcc != p->pixelformat) continue;
            if (first == conf.sizes.size()) first = s;
            if (z.w == static_cast<int>(p->width) && z.h == static_cast<int>(p->height)) {
                first = s;
                break;
            }
        }
        if (first == conf.sizes.size()) first = 0;
        const TSize& z = conf.sizes[first];
        p->pixelformat = z.fourcc;
        p->width = static_cast<uint32_t>(z.w);
        p->height = static_cast<uint32_t>(z.h);
        p->field = z.field;
        p->bytesperline = BytesPerLine(z.fourcc, z.w);
        p->sizeimage = static_cast<uint32_t>(SizeImage(first));
        p->colorspace = V4L2_COLORSPACE_SRGB;
        *pIndex = first;
        return true;
    }

    int Ioctl(unsigned long req, void* arg);
};

// A missing or unreadable file yields an empty vector.
std::vector<uint8_t> ReadFile(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Finds each frame from SOI (FF D8) to EOI (FF D9) by walking the marker segments. Bytes between
// frames are skipped, and malformed or truncated data ends the scan, keeping the frames found so
// far.
std::vector<std::vector<uint8_t>> SplitMjpeg(const std::vector<uint8_t>& d) {
    std::vector<std::vector<uint8_t>> out;
    size_t i = 0;
    while (i + 4 <= d.size()) {
        if (d[i] != 0xFF || d[i + 1] != 0xD8) {
            ++i;
            continue;
        }
        const size_t begin = i;
        size_t p = i + 2;
        bool ended = false;
        while (p + 2 <= d.size() && !ended) {
            // A non-marker byte where a marker should be ends the whole scan, not just this frame.
            if (d[p] != 0xFF) return out;
            const uint8_t m = d[p + 1];
            if (m == 0xD9) {
                p += 2;
                ended = true;
                break;
            }
            if (p + 4 > d.size()) return out;
            // The big-endian length counts its own two bytes but not the marker, so length 0x0011
            // advances 19 bytes.
            const size_t len = static_cast<size_t>(d[p + 2]) << 8 | d[p + 3];
            p += 2 + len;
            // Only SOS (FF DA) is followed by entropy-coded data.
            if (m != 0xDA) continue;
            // Entropy-coded data up to the next marker that is not a restart.
            while (p + 1 < d.size() && !(d[p] == 0xFF && d[p + 1] != 0 && (d[p + 1] < 0xD0 || d[p + 1] > 0xD7))) ++p;
        }
        // A frame left without its EOI is dropped.
        if (!ended) break;
        out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(begin), d.begin() + static_cast<std::ptrdiff_t>(p));
        i = p;
    }
    return out;
}

// Uses ffmpeg's testsrc2 at 30 fps for n frames: an .mjpeg file name gives MJPEG at quality q, and
// any other name gives raw video in pixFmt. The result is true when the command exits with 0.
bool MakeFrames(const std::string& file, const std::string& pixFmt, int w, int h, int n, int q) {
    // size > 6 requires at least one character before ".mjpeg".
    const bool jpeg = file.size() > 6 && file.compare(file.size() - 6, 6, ".mjpeg") == 0;
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << w << "x" << h << ":rate=30 -frames:v " << n
        << " -pix_fmt " << pixFmt;
    if (jpeg)
        cmd << " -q:v " << q << " -f mjpeg '" << file << "'";
    else
        cmd << " -f rawvideo '" << file << "'";
    cmd << " </dev/null >/dev/null 2>&1";
    return rig::Shell(cmd.str()) == 0;
}

// Reads a line-based configuration such as "size YUYV 640x480 frames.raw 1/30 1/15". Blank lines
// and lines starting with # are skipped. An unknown key, or any key before the first "node" line,
// fails the whole text.
bool ParseConf(const std::string& text, std::vector<TNodeConf>* pNodes) {
    pNodes->clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string key;
        if (!(l >> key) || key[0] == '#') continue;
        if (key == "node") {
            pNodes->emplace_back();
            l >> pNodes->back().node;
            continue;
        }
        if (pNodes->empty()) return false;
        TNodeConf& c = pNodes->back();
        if (key == "card") {
            // The rest of the line, spaces included, becomes the card name.
            std::getline(l >> std::ws, c.card);
        } else if (key == "size") {
            TSize z;
            std::string fcc, wh, iv;
            char x = 0;
            l >> fcc >> wh >> z.frames;
            z.fourcc = Fourcc(fcc);
            std::istringstream s(wh);
            s >> z.w >> x >> z.h;
            while (l >> iv) {
                uint32_t a = 0, b = 0;
                // Interval tokens that do not parse as N/D are skipped silently.
                if (std::sscanf(iv.c_str(), "%u/%u", &a, &b) == 2) z.intervals.emplace_back(a, b);
            }
            // An unusable fourcc or a non-positive size rejects the whole text.
            if (!z.fourcc || z.w <= 0 || z.h <= 0) return false;
            c.sizes.push_back(z);
        } else if (key == "field") {
            // field applies to the most recent size line.
            if (c.sizes.empty()) return false;
            l >> c.sizes.back().field;
        } else if (key == "metadata") {
            c.metadata = true;
        } else if (key == "failenumfmt") {
            c.failEnumFmt = true;
        } else if (key == "busy") {
            c.busy = true;
        } else if (key == "nosizelist") {
            c.noSizeList = true;
        } else if (key == "sizerange") {
            auto& r = c.sizeRange;
            std::string lo, hi, st;
            l >> lo >> hi >> st;
            // Three WxH tokens: minimum, maximum, step.
            if (std::sscanf(lo.c_str(), "%ux%u", &r.minW, &r.minH) != 2 ||
                std::sscanf(hi.c_str(), "%ux%u", &r.maxW, &r.maxH) != 2 ||
                std::sscanf(st.c_str(), "%ux%u", &r.stepW, &r.stepH) != 2)
                return false;
        } else if (key == "noratelist") {
            c.noRateList = true;
        } else if (key == "noflip") {
            // Clearing hflip makes the flip control queries below answer EINVAL.
            c.hflip = false;
        } else if (key == "timebase") {
            l >> c.timeBase;
        } else if (key == "jump") {
            // "jump N S" shifts every timestamp after frame N by S seconds.
            l >> c.jumpAfter >> c.jumpSeconds;
        } else if (key == "zerotimes") {
            c.zeroTimes = true;
        } else if (key == "failafter") {
            l >> c.failAfter;
        } else {
            return false;
        }
    }
    return true;
}

// next receives every call on a path or descriptor that this object does not own.
CTestCams::CTestCams(const plat::TV4l2Calls& next) : m_next(next) {}
CTestCams::~CTestCams() = default;

// All nodes are built before the lock is taken, so a size whose frames split into nothing returns
// false and leaves the earlier nodes in place. On success, descriptors opened earlier are
// forgotten, and later calls on them go to m_next.
bool CTestCams::Configure(const std::vector<TNodeConf>& confs) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (const TNodeConf& c : confs) {
        auto n = std::make_unique<Node>();
        n->conf = c;
        for (const TSize& z : c.sizes) {
            if (std::find(n->fourccs.begin(), n->fourccs.end(), z.fourcc) == n->fourccs.end())
                n->fourccs.push_back(z.fourcc);
            const std::vector<uint8_t> data = ReadFile(z.frames);
            std::vector<std::vector<uint8_t>> set;
            if (z.fourcc == V4L2_PIX_FMT_MJPEG) {
                set = SplitMjpeg(data);
            } else {
                const size_t fs = RawFrameSize(z.fourcc, z.w, z.h);
                // Raw formats are cut into whole frames and a trailing partial frame is ignored. A
                // frame size of 0 yields no frames, so Configure fails.
                for (size_t at = 0; fs && at + fs <= data.size(); at += fs)
                    set.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                     data.begin() + static_cast<std::ptrdiff_t>(at + fs));
            }
            if (set.empty()) return false;
            n->frames.push_back(std::move(set));
        }
        if (!c.sizes.empty() && !c.sizes[0].intervals.empty()) {
            n->parmNum = c.sizes[0].intervals[0].first;
            n->parmDen = c.sizes[0].intervals[0].second;
        }
        nodes.push_back(std::move(n));
    }
    std::lock_guard<std::mutex> g(m_cs);
    m_nodes = std::move(nodes);
    m_fds.clear();
    return true;
}

// Takes m_cs before the node's mutex, the same order used by Open and Munmap. An unknown node
// returns a default TStats.
TStats CTestCams::Stats(const std::string& node) const {
    std::lock_guard<std::mutex> g(m_cs);
    for (const auto& n : m_nodes) {
        if (n->conf.node != node) continue;
        std::lock_guard<std::mutex> gn(n->cs);
        return TStats{n->delivered, n->dropped, n->hflip, n->parmNum, n->parmDen, n->opens, n->streaming};
    }
    return TStats{};
}

bool CTestCams::Owns(const char* szPath) const {
    if (!szPath) return false;
    std::lock_guard<std::mutex> g(m_cs);
    for (const auto& n : m_nodes)
        if (n->conf.node == szPath) return true;
    return false;
}

bool CTestCams::OwnsFd(int fd) const { return NodeOfFd(fd) != nullptr; }

// The Node pointer outlives the lock; it stays valid until Configure replaces the nodes.
CTestCams::Node* CTestCams::NodeOfFd(int fd) const {
    std::lock_guard<std::mutex> g(m_cs);
    auto it = m_fds.find(fd);
    return it == m_fds.end() ? nullptr : it->second;
}

int CTestCams::Open(const char* szPath, int nFlags) {
    Node* node = nullptr;
    {
        std::lock_guard<std::mutex> g(m_cs);
        for (const auto& n : m_nodes)
            if (n->conf.node == szPath) node = n.get();
    }
    // nFlags is not used for test nodes.
    if (!node) return m_next.pfnOpen(szPath, nFlags);
    // A real descriptor keeps the number unique in the process.
    const int fd = m_next.pfnOpen("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // m_cs is taken before the node mutex, keeping one lock order across methods.
    std::lock_guard<std::mutex> g(m_cs);
    m_fds[fd] = node;
    std::lock_guard<std::mutex> gn(node->cs);
    ++node->opens;
    return fd;
}

// Both kinds of descriptor are closed through m_next, because a test node's descriptor is a real
// /dev/null descriptor.
int CTestCams::Close(int fd) {
    Node* node = nullptr;
    {
        std::lock_guard<std::mutex> g(m_cs);
        auto it = m_fds.find(fd);
        if (it != m_fds.end()) {
            node = it->second;
            m_fds.erase(it);
        }
    }
    if (node) {
        std::lock_guard<std::mutex> gn(node->cs);
        --node->opens;
    }
    return m_next.pfnClose(fd);
}

// Node::Ioctl returns 0 or an errno value, which is turned into the -1 and errno convention here.
// The notify_all wakes Poll waiters after any request, failed ones included.
int CTestCams::Ioctl(int fd, unsigned long req, void* arg) {
    Node* node = NodeOfFd(fd);
    if (!node) return m_next.pfnIoctl(fd, req, arg);
    std::lock_guard<std::mutex> g(node->cs);
    const int e = node->Ioctl(req, arg);
    node->cv.notify_all();
    if (e == 0) return 0;
    errno = e;
    return -1;
}

// Runs with cs held by CTestCams::Ioctl.
int CTestCams::Node::Ioctl(unsigned long req, void* arg) {
    switch (req) {
        case VIDIOC_QUERYCAP: {
            auto* c = static_cast<v4l2_capability*>(arg);
            *c = v4l2_capability{};
            std::snprintf(reinterpret_cast<char*>(c->driver), sizeof c->driver, "testcam");
            std::memcpy(c->card, conf.card.data(), std::min(conf.card.size(), sizeof c->card));
            std::snprintf(reinterpret_cast<char*>(c->bus_info), sizeof c->bus_info, "test:%s", conf.node.c_str());
            // A metadata node reports only metadata capture in device_caps, while capabilities
            // lists every kind; ENUM_FMT refuses metadata nodes.
            c->device_caps = conf.metadata ? V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING
                                           : V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING |
                              V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* d = static_cast<v4l2_fmtdesc*>(arg);
            // failEnumFmt wins over every other check.
            if (conf.failEnumFmt) return EIO;
            if (conf.metadata || d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= fourccs.size()) return EINVAL;
            d->pixelformat = fourccs[d->index];
            d->flags = d->pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto* e = static_cast<v4l2_frmsizeenum*>(arg);
            if (conf.noSizeList) return ENOTTY;
            // With both steps nonzero, the range replaces the discrete list for every format, as
            // index 0 only. A 1x1 step is reported as continuous.
            if (const auto& r = conf.sizeRange; r.stepW && r.stepH) {
                if (e->index != 0) return EINVAL;
                e->type = r.stepW == 1 && r.stepH == 1 ? V4L2_FRMSIZE_TYPE_CONTINUOUS : V4L2_FRMSIZE_TYPE_STEPWISE;
                e->stepwise = {r.minW, r.maxW, r.stepW, r.minH, r.maxH, r.stepH};
                return 0;
            }
            // k counts only the sizes of the requested format, so index n returns the nth of that
            // format.
            uint32_t k = 0;
            for (const TSize& z : conf.sizes) {
                if (z.fourcc != e->pixel_format) continue;
                if (k++ != e->index) continue;
                e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                e->discrete.width = static_cast<uint32_t>(z.w);
                e->discrete.height = static_cast<uint32_t>(z.h);
                return 0;
            }
            return EINVAL;
        }
        case VIDIOC_ENUM_FRAMEINTERVALS: {
            auto* e = static_cast<v4l2_frmivalenum*>(arg);
            if (conf.noRateList) return ENOTTY;
            for (const TSize& z : conf.sizes) {
                // Intervals are listed only for an exact format and size, and an index past the
                // list gives EINVAL.
                if (z.fourcc != e->pixel_format || z.w != static_cast<int>(e->width) ||
                    z.h != static_cast<int>(e->height))
                    continue;
                if (e->index >= z.intervals.size()) return EINVAL;
                e->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                e->discrete.numerator = z.intervals[e->index].first;
                e->discrete.denominator = z.intervals[e->index].second;
                return 0;
            }
            return EINVAL;
        }
        case VIDIOC_TRY_FMT:
        case VIDIOC_S_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || conf.sizes.empty()) return EINVAL;
            // TRY_FMT only reports what Pick chooses. S_FMT is refused while buffers exist or when
            // the node is configured busy.
            if (req == VIDIOC_S_FMT && (!bufs.empty() || conf.busy)) return EBUSY;
            size_t s = 0;
            Pick(&f->fmt.pix, &s);
            if (req == VIDIOC_S_FMT) cur = s;
            return 0;
        }
        case VIDIOC_G_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (conf.sizes.empty()) return EINVAL;
            // The current size is fed to Pick, which finds it again and fills bytesperline and
            // sizeimage.
            f->fmt.pix.pixelformat = conf.sizes[cur].fourcc;
            f->fmt.pix.width = static_cast<uint32_t>(conf.sizes[cur].w);
            f->fmt.pix.height = static_cast<uint32_t>(conf.sizes[cur].h);
            size_t s = 0;
            Pick(&f->fmt.pix, &s);
            return 0;
        }
        case VIDIOC_S_PARM:
        case VIDIOC_G_PARM: {
            auto* p = static_cast<v4l2_streamparm*>(arg);
            // Picks the offered interval nearest in seconds, keeping the earlier one on a tie.
            // From 1/30 and 1/15, a request for 1/25 gets 1/30. A zero denominator asks for 0, the
            // shortest offered interval. With no intervals, the rate is unchanged.
            if (req == VIDIOC_S_PARM && !conf.sizes.empty()) {
                // The nearest offered interval.
                const auto& iv = conf.sizes[cur].intervals;
                const double want = p->parm.capture.timeperframe.denominator
                                        ? static_cast<double>(p->parm.capture.timeperframe.numerator) /
                                              p->parm.capture.timeperframe.denominator
                                        : 0;
                double best = 1e9;
                for (const auto& i : iv) {
                    const double d = std::abs(static_cast<double>(i.first) / i.second - want);
                    if (d < best) {
                        best = d;
                        parmNum = i.first;
                        parmDen = i.second;
                    }
                }
            }
            p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
            p->parm.capture.timeperframe = {parmNum, parmDen};
            return 0;
        }
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            // Only the horizontal flip control exists, and only while conf.hflip is set.
            if (q->id != V4L2_CID_HFLIP || !conf.hflip) return EINVAL;
            q->type = V4L2_CTRL_TYPE_BOOLEAN;
            q->minimum = 0;
            q->maximum = 1;
            q->step = 1;
            return 0;
        }
        case VIDIOC_G_CTRL:
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            if (c->id != V4L2_CID_HFLIP || !conf.hflip) return EINVAL;
            if (req == VIDIOC_S_CTRL)
                hflip = c->value ? 1 : 0;
            else
                c->value = hflip;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            // Only MMAP buffers are supported, and never while streaming. Existing buffers are
            // freed and the count is clamped to kMaxBuffers, so count 0 frees them all. Lengths
            // round up to pages: 320 x 240 YUYV needs 153600 bytes and gets 155648.
            if (r->memory != V4L2_MEMORY_MMAP || streaming) return r->memory != V4L2_MEMORY_MMAP ? EINVAL : EBUSY;
            bufs.clear();
            queued.clear();
            done.clear();
            const uint32_t n = std::min<uint32_t>(r->count, kMaxBuffers);
            const size_t len = (SizeImage(cur) + 4095) / 4096 * 4096;
            for (uint32_t i = 0; i < n; ++i) {
                Buf b;
                b.mem = std::make_unique<uint8_t[]>(len);
                b.len = len;
                bufs.push_back(std::move(b));
            }
            r->count = n;
            return 0;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->index >= bufs.size() || b->memory != V4L2_MEMORY_MMAP) return EINVAL;
            if (req == VIDIOC_QUERYBUF) {
                b->length = static_cast<uint32_t>(bufs[b->index].len);
                b->m.offset = static_cast<uint32_t>(b->index * kOffsetStep);
                return 0;
            }
            // A buffer already queued or waiting in done cannot be queued again. Buffers may be
            // queued before STREAMON.
            if (std::find(queued.begin(), queued.end(), b->index) != queued.end() ||
                std::find(done.begin(), done.end(), b->index) != done.end())
                return EINVAL;
            queued.push_back(b->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            // DQBUF never blocks: with nothing ready it returns EAGAIN, whatever flags the
            // descriptor was opened with.
            if (!streaming) return EINVAL;
            if (Failed()) return EIO;
            Produce(Clock::now());
            if (done.empty()) return EAGAIN;
            const uint32_t i = done.front();
            done.erase(done.begin());
            b->index = i;
            b->bytesused = bufs[i].used;
            b->length = static_cast<uint32_t>(bufs[i].len);
            b->sequence = bufs[i].seq;
            b->timestamp = bufs[i].ts;
            b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
            ++taken;
            b->field = V4L2_FIELD_NONE;
            return 0;
        }
        // A second STREAMON while already streaming keeps the clock running instead of restarting
        // it.
        case VIDIOC_STREAMON:
            if (bufs.empty()) return EINVAL;
            if (!streaming) {
                streaming = true;
                start = Clock::now();
                next = 0;
                taken = 0;
            }
            return 0;
        case VIDIOC_STREAMOFF:
            // All buffers return to the caller but stay allocated, so S_FMT still reports EBUSY
            // until REQBUFS frees them.
            streaming = false;
            queued.clear();
            done.clear();
            return 0;
        // Any other request is answered as unsupported.
        default: return ENOTTY;
    }
}

// Instead of a new mapping, this hands back the buffer's own memory; the address hint, prot and
// flags are ignored. The offset must be an exact step, and the length must not exceed the buffer.
void* CTestCams::Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    Node* node = NodeOfFd(fd);
    if (!node) return m_next.pfnMmap(addr, len, prot, flags, fd, off);
    std::lock_guard<std::mutex> g(node->cs);
    const size_t i = static_cast<size_t>(off / kOffsetStep);
    if (off % kOffsetStep != 0 || i >= node->bufs.size() || len > node->bufs[i].len) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return node->bufs[i].mem.get();
}

// A node's buffer address is accepted and left alone, since the Node owns that memory until
// REQBUFS or Configure. Any other address goes to m_next.
int CTestCams::Munmap(void* addr, size_t len) {
    {
        std::lock_guard<std::mutex> g(m_cs);
        for (const auto& n : m_nodes) {
            std::lock_guard<std::mutex> gn(n->cs);
            for (const auto& b : n->bufs)
                if (b.mem.get() == addr) return 0;
        }
    }
    return m_next.pfnMunmap(addr, len);
}

// Only a poll on exactly one test-node descriptor is simulated. Larger sets go to m_next even when
// they contain a test node.
int CTestCams::Poll(struct pollfd* fds, nfds_t n, int timeoutMs) {
    Node* node = n == 1 ? NodeOfFd(fds[0].fd) : nullptr;
    if (!node) return m_next.pfnPoll(fds, n, timeoutMs);
    // A negative timeout waits with no deadline.
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lk(node->cs);
    for (;;) {
        fds[0].revents = 0;
        // POLLERR is reported when not streaming, when no buffers exist, or after failAfter.
        if (!node->streaming || node->bufs.empty() || node->Failed()) {
            fds[0].revents = POLLERR;
            return 1;
        }
        const auto now = Clock::now();
        node->Produce(now);
        if (!node->done.empty()) {
            // The readable bits that were asked for are reported, or POLLIN when none were.
            fds[0].revents = static_cast<short>(fds[0].events & (POLLIN | POLLRDNORM));
            if (!fds[0].revents) fds[0].revents = POLLIN;
            return 1;
        }
        if (now >= deadline) return 0;
        // The wait lasts until the deadline, the next frame's due time, or a notify from Ioctl
        // such as after QBUF. A frame dropped in Produce still advances next, so the wait moves
        // forward.
        node->cv.wait_until(lk, std::min(deadline, node->Due(node->next)));
    }
}

namespace {
// The I* functions forward through this pointer; CInstalled sets it and never clears it.
CTestCams* g_pInstalled = nullptr;

// The K* functions go straight to the system calls and serve as the instance's m_next.
int KOpen(const char* p, int f) { return ::open(p, f); }
int KClose(int fd) { return ::close(fd); }
int KIoctl(int fd, unsigned long r, void* a) { return ::ioctl(fd, r, a); }
void* KMmap(void* a, size_t l, int p, int f, int fd, off_t o) { return ::mmap(a, l, p, f, fd, o); }
int KMunmap(void* a, size_t l) { return ::munmap(a, l); }
int KPoll(struct pollfd* f, nfds_t n, int t) { return ::poll(f, n, t); }

int IOpen(const char* p, int f) { return g_pInstalled->Open(p, f); }
int IClose(int fd) { return g_pInstalled->Close(fd); }
int IIoctl(int fd, unsigned long r, void* a) { return g_pInstalled->Ioctl(fd, r, a); }
void* IMmap(void* a, size_t l, int p, int f, int fd, off_t o) { return g_pInstalled->Mmap(a, l, p, f, fd, o); }
int IMunmap(void* a, size_t l) { return g_pInstalled->Munmap(a, l); }
int IPoll(struct pollfd* f, nfds_t n, int t) { return g_pInstalled->Poll(f, n, t); }

// Both tables list open, close, ioctl, mmap, munmap and poll in the same field order.
constexpr plat::TV4l2Calls kKernelCalls = {KOpen, KClose, KIoctl, KMmap, KMunmap, KPoll};
constexpr plat::TV4l2Calls kTestCalls = {IOpen, IClose, IIoctl, IMmap, IMunmap, IPoll};
}  // namespace

CInstalled::CInstalled(const std::vector<TNodeConf>& nodes) {
    // One static instance serves every CInstalled and is created on first use. Each construction
    // reconfigures it, so the latest configuration wins.
    static CTestCams s_cams(kKernelCalls);
    m_bOk = s_cams.Configure(nodes);
    g_pInstalled = &s_cams;
    // From here on, plat's V4L2 calls reach the test nodes.
    plat::V4l2SetCalls(&kTestCalls);
}

CInstalled::~CInstalled() {
    plat::V4l2SetCalls(nullptr);
    // Emptying the nodes forgets every descriptor, so the static instance passes all later calls
    // through.
    g_pInstalled->Configure({});
}

// Valid only after a CInstalled has been constructed.
CTestCams& CInstalled::Cams() { return *g_pInstalled; }

}  // namespace testcam
