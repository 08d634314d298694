#pragma once

#include <memory>

#include <relay/errors.h>
#include <relay/export.h>

namespace vexo::basekit::relay {

// One message: an exact-size buffer, written from its start and read from its start.
// The buffer lives in the same allocation as the stream and its shared count.
class RELAY_API ByteStream {
public:
    // A stream of exactly `capacity` bytes, empty (nothing written yet).
    static std::shared_ptr<ByteStream> Make(unsigned capacity);

    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // The next n written bytes; the cursor moves past them. Throws StreamError (cursor unmoved)
    // when fewer than n bytes remain.
    const unsigned char* Read(unsigned n);

    // Appends n bytes. Throws StreamError (nothing written) past the allocated size.
    void Write(const void* data, unsigned n);

    // Makes room for n bytes at the write end and returns it, for callers that fill the bytes
    // themselves (a transport receiving a frame). Throws StreamError past the allocated size.
    unsigned char* Extend(unsigned n);

    unsigned Capacity() const { return capacity_; }
    unsigned Size() const { return size_; }          // bytes written
    unsigned Position() const { return position_; }  // read cursor
    unsigned Remaining() const { return size_ - position_; }
    const unsigned char* Data() const { return data_; }

    // Moves the read cursor to `position` (at most Size()).
    void Seek(unsigned position);

private:
    struct Token {};

public:
    ByteStream(Token, unsigned char* data, unsigned capacity) : data_(data), capacity_(capacity) {}

private:
    unsigned char* data_;
    unsigned capacity_;
    unsigned size_ = 0;
    unsigned position_ = 0;
};

}  // namespace vexo::basekit::relay
