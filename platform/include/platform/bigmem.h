#pragma once
// Large buffers kept for a long time, in whole huge pages where the system
// has them: filling one then costs a page fault per 2 MiB, not per 4 KiB.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

constexpr std::size_t kBigPageBytes = 2 * 1024 * 1024;

struct BigBlockFree {
    std::size_t bytes = 0;
    void operator()(std::uint8_t* p) const;
};
using BigBlock = std::unique_ptr<std::uint8_t[], BigBlockFree>;

// A block of at least the given bytes, aligned to kBigPageBytes; null
// without memory. Its pages are made when first written.
BigBlock BigBlockAlloc(std::size_t bytes);

}  // namespace plat
