#include "large_blocks.h"

#include <utility>
#include <vector>

#include "platform/pages.h"
#include "thread_annotations.h"

// Blocks kept for reuse are poisoned under AddressSanitizer, which does not see these pages as
// allocations of their own: a stream used after it was freed is then still caught.
#if defined(__SANITIZE_ADDRESS__)
#define RELAY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RELAY_ASAN 1
#endif
#endif
#ifdef RELAY_ASAN
#include <sanitizer/asan_interface.h>
#define RELAY_POISON(block, size) ASAN_POISON_MEMORY_REGION(block, size)
#define RELAY_UNPOISON(block, size) ASAN_UNPOISON_MEMORY_REGION(block, size)
#else
#define RELAY_POISON(block, size) ((void)(block), (void)(size))
#define RELAY_UNPOISON(block, size) ((void)(block), (void)(size))
#endif

namespace vexo::basekit::relay::detail {
namespace {

// Poisoning a block writes its shadow (an eighth of its size), whose pages stay resident after
// the block is unmapped, and the next blocks seldom land at the same addresses: a process that
// passed many large messages would keep the shadow of every block it ever cached, as the
// sanitizer's own allocator does not for its blocks. The shadow of a block going back to the
// system goes back with it (unpoisoned, it reads as zeros, as fresh shadow pages do); done
// while the block is still ours, so that no other mapping can have taken its addresses.
void DropShadow(void* block, std::size_t size) noexcept {
#if defined(RELAY_ASAN) && !defined(_WIN32)
    std::size_t scale = 0;
    std::size_t offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    const std::size_t page = platform::PageSize();
    const std::size_t from = (reinterpret_cast<std::size_t>(block) >> scale) + offset;
    const std::size_t to = ((reinterpret_cast<std::size_t>(block) + size) >> scale) + offset;
    const std::size_t first = (from + page - 1) / page * page;
    const std::size_t last = to / page * page;
    if (first < last) platform::DiscardPages(reinterpret_cast<void*>(first), last - first);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace
}  // namespace vexo::basekit::relay::detail

namespace vexo::basekit::relay::detail {
namespace {

constexpr std::size_t kUnit = 1024 * 1024;
// Enough for one message of the default maximum in flight each way, small beside the buffer
// budgets; beyond it freed blocks go back to the system at once.
constexpr std::size_t kCacheBytes = 24 * kUnit;
constexpr std::size_t kCacheBlocks = 4;

struct Cache {
    Mutex mutex;
    std::vector<std::pair<void*, std::size_t>> blocks RELAY_GUARDED_BY(mutex);  // block, size
    std::size_t bytes RELAY_GUARDED_BY(mutex) = 0;
};

// Never destroyed: messages may still be freed by threads that outlive static destruction.
Cache& TheCache() {
    static Cache* cache = [] {
        auto* made = new Cache;
        // Room for one more than the cache keeps, so that adding never allocates.
        Lock lock(made->mutex);
        made->blocks.reserve(kCacheBlocks + 1);
        return made;
    }();
    return *cache;
}

}  // namespace

std::size_t LargeBlockSize(std::size_t bytes) {
    return (bytes + kUnit - 1) / kUnit * kUnit;
}

namespace {
thread_local std::size_t reusedTaken = 0;
thread_local int freshOnly = 0;
}  // namespace

std::size_t ReusedBlocksTaken() noexcept {
    return reusedTaken;
}

FreshBlocks::FreshBlocks() noexcept {
    ++freshOnly;
}

FreshBlocks::~FreshBlocks() {
    --freshOnly;
}

void* TakeLargeBlock(std::size_t bytes) noexcept {
    const std::size_t size = LargeBlockSize(bytes);
    Cache& cache = TheCache();
    if (freshOnly == 0) {
        Lock lock(cache.mutex);
        for (auto it = cache.blocks.begin(); it != cache.blocks.end(); ++it) {
            if (it->second == size) {
                void* block = it->first;
                cache.bytes -= size;
                cache.blocks.erase(it);
                RELAY_UNPOISON(block, size);
                ++reusedTaken;
                return block;
            }
        }
    }
    return platform::AllocatePages(size);
}

void GiveLargeBlock(void* block, std::size_t bytes) noexcept {
    const std::size_t size = LargeBlockSize(bytes);
    Cache& cache = TheCache();
    // At most the cache's blocks and this one go back; unmapped outside the lock.
    std::pair<void*, std::size_t> freed[kCacheBlocks + 1];
    std::size_t count = 0;
    {
        Lock lock(cache.mutex);
        if (size <= kCacheBytes && cache.blocks.size() < cache.blocks.capacity()) {
            // The newest block stays: the oldest go first until it fits.
            RELAY_POISON(block, size);
            cache.blocks.emplace_back(block, size);
            cache.bytes += size;
            while (cache.bytes > kCacheBytes || cache.blocks.size() > kCacheBlocks) {
                freed[count++] = cache.blocks.front();
                cache.bytes -= cache.blocks.front().second;
                cache.blocks.erase(cache.blocks.begin());
            }
        } else {
            freed[count++] = {block, size};
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The pages go back to the system, which may hand them out again unpoisoned.
        RELAY_UNPOISON(freed[i].first, freed[i].second);
        DropShadow(freed[i].first, freed[i].second);
        platform::FreePages(freed[i].first, freed[i].second);
    }
}

}  // namespace vexo::basekit::relay::detail
