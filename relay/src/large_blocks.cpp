#include "large_blocks.h"

#include <atomic>
#include <condition_variable>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/pages.h"
#include "thread_annotations.h"

// Blocks kept for reuse are poisoned under AddressSanitizer, which does not see these pages as
// allocations of their own: a stream used after it was freed is then still caught. So are the
// buffers of strings kept, which to the sanitizer are still allocated.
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

using Clock = std::chrono::steady_clock;

constexpr std::size_t kUnit = 1024 * 1024;
// As the default process buffer budget, until a connection tells the one it has.
constexpr std::size_t kDefaultBound = 256 * kUnit;
// Blocks kept at most, however small: the list is reserved once, so that keeping a block never
// allocates.
constexpr std::size_t kMaxBlocks = 64;

struct Cached {
    void* block;
    std::size_t size;
    Clock::time_point since;  // when it was given back
};

// Strings kept at most: a served call's argument and its reply's result, for the next call's.
constexpr std::size_t kMaxStrings = 2;

struct KeptString {
    std::string text;
    std::size_t room = 0;  // 0: none kept here
    Clock::time_point since;
};

struct Cache {
    Mutex mutex;
    std::condition_variable wake;  // the trimmer, when the first block comes in
    std::vector<Cached> blocks RELAY_GUARDED_BY(mutex);  // oldest first
    std::size_t cached RELAY_GUARDED_BY(mutex) = 0;
    // Bytes of blocks handed out and not given back, and the most of them at once lately: the
    // cache keeps what, with those in use, stays within that, so that the messages in flight
    // at the busiest find their blocks again and no more is held.
    std::size_t inUse RELAY_GUARDED_BY(mutex) = 0;
    std::size_t peak RELAY_GUARDED_BY(mutex) = 0;
    // Long strings' buffers kept for the next ones decoded or reserved, empty; their rooms
    // count, and so does the room of what is in use.
    KeptString strings[kMaxStrings] RELAY_GUARDED_BY(mutex);
    std::size_t stringRooms RELAY_GUARDED_BY(mutex) = 0;
    bool trimmer RELAY_GUARDED_BY(mutex) = false;  // its thread runs
    std::atomic<std::size_t> bound{kDefaultBound};
};

// Never destroyed: messages may still be freed by threads that outlive static destruction.
Cache& TheCache() {
    static Cache* cache = [] {
        auto* made = new Cache;
        Lock lock(made->mutex);
        made->blocks.reserve(kMaxBlocks + 1);
        return made;
    }();
    return *cache;
}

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

void Release(const Cached* freed, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // The pages go back to the system, which may hand them out again unpoisoned.
        RELAY_UNPOISON(freed[i].block, freed[i].size);
        DropShadow(freed[i].block, freed[i].size);
        platform::FreePages(freed[i].block, freed[i].size);
    }
}

// The blocks that no message took for kLargeBlockIdle go back to the system, and the cache
// then keeps room only for what is in use and what is left: a burst does not pin its memory.
// Runs while the process lives; asleep while nothing is cached.
void Trim(Cache& cache) {
    std::vector<Cached> freed;
    freed.reserve(kMaxBlocks + 1);
    Lock lock(cache.mutex);
    for (;;) {
        Clock::time_point oldest = Clock::time_point::max();
        if (!cache.blocks.empty()) oldest = cache.blocks.front().since;
        for (const KeptString& kept : cache.strings) {
            if (kept.room != 0 && kept.since < oldest) oldest = kept.since;
        }
        if (oldest == Clock::time_point::max()) {
            lock.Wait(cache.wake);
            continue;
        }
        lock.WaitUntil(cache.wake, oldest + kLargeBlockIdle);
        const Clock::time_point now = Clock::now();
        while (!cache.blocks.empty() && cache.blocks.front().since + kLargeBlockIdle <= now) {
            freed.push_back(cache.blocks.front());
            cache.cached -= cache.blocks.front().size;
            cache.blocks.erase(cache.blocks.begin());
        }
        std::string strings[kMaxStrings];  // freed outside the lock
        bool stringsFreed = false;
        for (std::size_t i = 0; i < kMaxStrings; ++i) {
            KeptString& kept = cache.strings[i];
            if (kept.room == 0 || kept.since + kLargeBlockIdle > now) continue;
            RELAY_UNPOISON(kept.text.data(), kept.room);
            strings[i].swap(kept.text);
            cache.stringRooms -= kept.room;
            kept.room = 0;
            stringsFreed = true;
        }
        if (freed.empty() && !stringsFreed) continue;
        cache.peak = cache.inUse + cache.cached;
        lock.Unlock();
        Release(freed.data(), freed.size());
        freed.clear();
        for (std::string& string : strings) std::string().swap(string);
        lock.Relock();
    }
}

// Whether the trimmer runs (started now if not): without it nothing is kept.
bool TrimmerRuns(Cache& cache) RELAY_REQUIRES(cache.mutex) {
    if (cache.trimmer) return true;
    try {
        std::thread(Trim, std::ref(cache)).detach();
        cache.trimmer = true;
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

thread_local std::size_t reusedTaken = 0;
thread_local int freshOnly = 0;

}  // namespace

std::size_t LargeBlockSize(std::size_t bytes) {
    return (bytes + kUnit - 1) / kUnit * kUnit;
}

void* TakeLargeBlock(std::size_t bytes) noexcept {
    const std::size_t size = LargeBlockSize(bytes);
    Cache& cache = TheCache();
    {
        Lock lock(cache.mutex);
        cache.inUse += size;
        if (cache.inUse > cache.peak) cache.peak = cache.inUse;
        // The newest of its size: its pages are the likeliest still at hand.
        for (auto it = cache.blocks.rbegin(); freshOnly == 0 && it != cache.blocks.rend(); ++it) {
            if (it->size == size) {
                void* block = it->block;
                cache.cached -= size;
                cache.blocks.erase(std::next(it).base());
                RELAY_UNPOISON(block, size);
                ++reusedTaken;
                return block;
            }
        }
    }
    void* pages = platform::AllocatePages(size);
    if (pages == nullptr) {
        Lock lock(cache.mutex);
        cache.inUse -= size;
    }
    return pages;
}

void GiveLargeBlock(void* block, std::size_t bytes) noexcept {
    const std::size_t size = LargeBlockSize(bytes);
    Cache& cache = TheCache();
    const std::size_t bound = cache.bound.load(std::memory_order_relaxed);
    // At most the cache's blocks and this one go back; unmapped outside the lock.
    Cached freed[kMaxBlocks + 1];
    std::size_t count = 0;
    {
        Lock lock(cache.mutex);
        cache.inUse -= size;
        const std::size_t room = cache.peak < bound ? cache.peak : bound;
        if (size <= room && TrimmerRuns(cache)) {
            if (cache.blocks.empty()) cache.wake.notify_one();
            RELAY_POISON(block, size);
            cache.blocks.push_back(Cached{block, size, Clock::now()});
            cache.cached += size;
            // The oldest go first until the cache is within its room again, and within the
            // bound with the strings kept.
            while (!cache.blocks.empty() &&
                   (cache.cached + cache.inUse > room ||
                    cache.cached + cache.inUse + cache.stringRooms > bound ||
                    cache.blocks.size() > kMaxBlocks)) {
                freed[count++] = cache.blocks.front();
                cache.cached -= cache.blocks.front().size;
                cache.blocks.erase(cache.blocks.begin());
            }
        } else {
            freed[count++] = Cached{block, size, Clock::time_point()};
        }
    }
    Release(freed, count);
}

void GiveLongString(std::string&& text) noexcept {
    const std::size_t room = text.capacity();
    if (room < kLongString) return;
    Cache& cache = TheCache();
    const std::size_t bound = cache.bound.load(std::memory_order_relaxed);
    if (room > bound) return;
    // Blocks make room for it, the oldest first: a string's pages are all in memory, where a
    // kept block's often are not (a long payload that went straight to its string).
    Cached freed[kMaxBlocks + 1];
    std::size_t count = 0;
    {
        Lock lock(cache.mutex);
        KeptString* free = nullptr;
        for (KeptString& kept : cache.strings) {
            if (kept.room == 0) free = &kept;
        }
        if (free == nullptr || cache.inUse + cache.stringRooms > bound - room ||
            !TrimmerRuns(cache)) {
            return;
        }
        while (cache.cached + cache.inUse + cache.stringRooms > bound - room) {
            freed[count++] = cache.blocks.front();
            cache.cached -= cache.blocks.front().size;
            cache.blocks.erase(cache.blocks.begin());
        }
        cache.wake.notify_one();
        text.clear();
        free->text.swap(text);
        RELAY_POISON(free->text.data(), room);
        free->room = room;
        free->since = Clock::now();
        cache.stringRooms += room;
    }
    Release(freed, count);
}

std::string TakeLongString(std::size_t length) noexcept {
    std::string taken;
    Cache& cache = TheCache();
    Lock lock(cache.mutex);
    // The smallest that fits: a longer one may serve a longer string next.
    KeptString* best = nullptr;
    for (KeptString& kept : cache.strings) {
        if (kept.room < length || kept.room / 2 > length) continue;
        if (best == nullptr || kept.room < best->room) best = &kept;
    }
    if (best != nullptr) {
        RELAY_UNPOISON(best->text.data(), best->room);
        taken.swap(best->text);
        cache.stringRooms -= best->room;
        best->room = 0;
    }
    return taken;
}

std::size_t ReusedBlocksTaken() noexcept {
    return reusedTaken;
}

FreshBlocks::FreshBlocks() noexcept {
    ++freshOnly;
}

FreshBlocks::~FreshBlocks() {
    --freshOnly;
}

void BoundLargeBlocks(std::size_t bytes) noexcept {
    TheCache().bound.store(bytes, std::memory_order_relaxed);
}

LargeBlockCounts CountLargeBlocks() noexcept {
    Cache& cache = TheCache();
    Lock lock(cache.mutex);
    LargeBlockCounts counts;
    counts.cached = cache.cached;
    counts.inUse = cache.inUse;
    counts.peak = cache.peak;
    counts.strings = cache.stringRooms;
    return counts;
}

}  // namespace vexo::basekit::relay::detail
