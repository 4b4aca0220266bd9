// Anonymous mappings aligned to the huge page size, advised to use huge pages.
#include "platform/bigmem.h"

#include <sys/mman.h>

namespace plat {

void BigBlockFree::operator()(std::uint8_t* p) const {
    if (p) ::munmap(p, bytes);
}

BigBlock BigBlockAlloc(std::size_t bytes) {
    const std::size_t size = (bytes + kBigPageBytes - 1) / kBigPageBytes * kBigPageBytes;
    if (size == 0) return BigBlock(nullptr, BigBlockFree{});
    // One huge page more than needed, so an aligned block lies inside; the
    // rest is given back.
    void* raw = ::mmap(nullptr, size + kBigPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return BigBlock(nullptr, BigBlockFree{});
    auto* base = static_cast<std::uint8_t*>(raw);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t lead = (kBigPageBytes - addr % kBigPageBytes) % kBigPageBytes;
    if (lead) ::munmap(base, lead);
    if (kBigPageBytes - lead) ::munmap(base + lead + size, kBigPageBytes - lead);
    // Advice only: without huge pages the block works the same.
    ::madvise(base + lead, size, MADV_HUGEPAGE);
    return BigBlock(base + lead, BigBlockFree{size});
}

}  // namespace plat
