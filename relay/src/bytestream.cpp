#include <relay/bytestream.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "large_blocks.h"

namespace vexo::basekit::relay {
namespace {

// Over-allocates the block that std::allocate_shared asks for, so that the stream's bytes sit
// right after the control block and the stream: one allocation per message.
template <class T>
struct TrailingBytesAllocator {
    using value_type = T;

    TrailingBytesAllocator(unsigned extraBytes, unsigned char** trailingAt)
        : extra(extraBytes), trailing(trailingAt) {}
    template <class U>
    TrailingBytesAllocator(const TrailingBytesAllocator<U>& other)
        : extra(other.extra), trailing(other.trailing) {}

    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    // Large messages get pages of their own (large_blocks.h), given back to the system when the
    // load goes: the heap would keep them in whichever thread's arena freed them, and a process
    // that received many large messages on many threads would stay as large as all of them.
    static constexpr std::size_t kOwnPages = 1024 * 1024;
    static std::size_t Head(std::size_t n) {
        return (n * sizeof(T) + kAlign - 1) / kAlign * kAlign;
    }

    T* allocate(std::size_t n) {
        const std::size_t size = Head(n) + extra;
        unsigned char* block = nullptr;
        if (size >= kOwnPages) {
            void* pages = detail::TakeLargeBlock(size);
            if (pages == nullptr) throw std::bad_alloc();
            block = static_cast<unsigned char*>(pages);
        } else {
            block = static_cast<unsigned char*>(::operator new(size));
        }
        if (trailing != nullptr) *trailing = block + Head(n);
        return reinterpret_cast<T*>(block);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t size = Head(n) + extra;
        if (size >= kOwnPages) {
            detail::GiveLargeBlock(static_cast<void*>(p), size);
        } else {
            ::operator delete(static_cast<void*>(p));
        }
    }

    template <class U>
    bool operator==(const TrailingBytesAllocator<U>& other) const {
        return extra == other.extra;
    }
    template <class U>
    bool operator!=(const TrailingBytesAllocator<U>& other) const {
        return !(*this == other);
    }

    unsigned extra;
    unsigned char** trailing;
};

}  // namespace

std::shared_ptr<ByteStream> ByteStream::Make(unsigned capacity) {
    unsigned char* data = nullptr;
    TrailingBytesAllocator<ByteStream> allocator(capacity, &data);
    // allocate_shared allocates before it constructs, and the pointer is passed by reference, so
    // the constructor reads it once the allocator has set it.
    return std::allocate_shared<ByteStream>(allocator, Token{}, std::ref(data), capacity);
}

ByteStream::Source::~Source() = default;

struct ByteStream::LentOwner {
    std::shared_ptr<const void> owner;
};

ByteStream::~ByteStream() {
    delete lentOwner_;
}

void ByteStream::AllowLending(std::shared_ptr<const void> owner) {
    if (lentOwner_ == nullptr) {
        lentOwner_ = new LentOwner{std::move(owner)};
    } else {
        lentOwner_->owner = std::move(owner);
    }
    lendable_ = true;
}

const unsigned char* ByteStream::Read(unsigned n) {
    if (lent_.data != nullptr) OwnLent();
    CheckPresent(position_, n);
    if (source_ != nullptr && position_ + n > arrived_) Arrive(position_ + n);
    const unsigned char* at = data_ + position_;
    position_ += n;
    return at;
}

void ByteStream::CheckPresent(unsigned at, unsigned n) const {
    // Compared as a difference so that a huge n cannot wrap around.
    if (n > size_ - at) {
        throw StreamError("read of " + std::to_string(n) + " bytes at offset " +
                          std::to_string(at) + " passes the end of a " + std::to_string(size_) +
                          "-byte message");
    }
    if (n != 0 && at < absentTo_ && at + n > absentFrom_) {
        throw StreamError("read of " + std::to_string(n) + " bytes at offset " +
                          std::to_string(at) + " of a message whose bytes " +
                          std::to_string(absentFrom_) + " to " + std::to_string(absentTo_) +
                          " were handed on as they arrived");
    }
}

void ByteStream::AwaitRest(Source* source, unsigned arrived) {
    arrived_ = arrived < size_ ? arrived : size_;
    source_ = arrived_ < size_ ? source : nullptr;
}

void ByteStream::Arrive(unsigned end) const {
    while (arrived_ < end) {
        // As much as there is: the next reads most likely want it too.
        arrived_ += source_->Bring(data_ + arrived_, end - arrived_, size_ - arrived_);
    }
    if (arrived_ == size_) source_ = nullptr;
}

void ByteStream::StopArriving() {
    if (source_ == nullptr) return;
    if (absentFrom_ == absentTo_) absentFrom_ = arrived_;
    absentTo_ = size_;
    source_ = nullptr;
}

void ByteStream::ReadInto(std::string& out, unsigned n) {
    if (lent_.data != nullptr) OwnLent();
    CheckPresent(position_, n);
    if (source_ != nullptr && position_ > arrived_) Arrive(position_);
    unsigned here = n;
    if (source_ != nullptr && position_ + n > arrived_) {
        here = arrived_ - position_;
        // A short rest is brought in with what follows it; a long one is worth the straight way.
        if (n - here < kMinLent) {
            Arrive(position_ + n);
            here = n;
        }
    }
    out.append(reinterpret_cast<const char*>(data_ + position_), here);
    if (here < n) {
        source_->BringInto(out, n - here);
        if (absentFrom_ == absentTo_) absentFrom_ = arrived_;
        arrived_ += n - here;
        absentTo_ = arrived_;
        if (arrived_ == size_) source_ = nullptr;
    }
    position_ += n;
}

unsigned char* ByteStream::Extend(unsigned n) {
    if (n > capacity_ - size_) {
        throw StreamError("write of " + std::to_string(n) + " bytes at offset " +
                          std::to_string(size_) + " passes the end of a " +
                          std::to_string(capacity_) + "-byte message");
    }
    unsigned char* at = data_ + size_;
    size_ += n;
    return at;
}

void ByteStream::Write(const void* data, unsigned n) {
    unsigned char* at = Extend(n);
    if (n != 0) std::memcpy(at, data, n);
}

void ByteStream::WriteLent(const void* data, unsigned n) {
    if (!lendable_ || lent_.data != nullptr || n < kMinLent) {
        Write(data, n);
        return;
    }
    const unsigned at = size_;
    Extend(n);
    lent_ = LentRun{static_cast<const unsigned char*>(data), at, n};
}

void ByteStream::OwnLent() const {
    if (lent_.data == nullptr) return;
    std::memcpy(data_ + lent_.at, lent_.data, lent_.size);
    lent_ = LentRun();
}

void ByteStream::Seek(unsigned position) {
    if (position > size_) {
        throw StreamError("seek to offset " + std::to_string(position) + " passes the end of a " +
                          std::to_string(size_) + "-byte message");
    }
    position_ = position;
}

}  // namespace vexo::basekit::relay
