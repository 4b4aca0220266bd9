// What a test controller (or another agent) sends a test agent: the
// parameter records of the message, timer and log tests, and test messages
// checked against the pattern with the length stepping of the message test.
#include <cstring>
#include <vector>

#include "fuzzinput.h"
#include "zepagentrec.h"

using namespace zepagent;

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    CFuzzInput in(data, size);
    const u32 which = in.Take(1);
    const auto rec = in.Bytes(in.Take(2));
    switch (which % 3) {
        case 0: {
            TMsgParams m;
            if (!ParseMsgParam(rec.data(), static_cast<u32>(rec.size()), &m)) return 0;
            // A few messages of the stepped lengths against a pattern.
            static std::vector<u8> pattern(ZEP_AGT_PATTERN_MAX);
            std::memcpy(pattern.data(), rec.data(), std::min<size_t>(rec.size(), m.patternLen));
            u16 expected = m.minLen;
            for (int i = 0; i < 8 && !in.Empty(); ++i) {
                const auto msg = in.Bytes(in.Take(2) % (ZEP_AGT_PATTERN_MAX + 1));
                ContentMatches(pattern.data(), msg.data(), static_cast<u32>(msg.size()), expected);
                expected = NextLen(static_cast<u16>(msg.size()), m.minLen, m.maxLen);
            }
            return 0;
        }
        case 1: {
            TTimerParams t;
            ParseTimerParam(rec.data(), static_cast<u32>(rec.size()), &t);
            return 0;
        }
        default: {
            TLogParams l;
            ParseLogParam(rec.data(), static_cast<u32>(rec.size()), &l);
            return 0;
        }
    }
}
