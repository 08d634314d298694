#pragma once

#include <memory>
#include <string>
#include <utility>

#include <relay/errors.h>
#include <relay/export.h>

namespace vexo::basekit::relay {

// One message: an exact-size buffer, written from its start and read from its start.
// The buffer lives in the same allocation as the stream and its shared count.
class RELAY_API ByteStream {
public:
    // A stream of exactly `capacity` bytes, empty (nothing written yet).
    static std::shared_ptr<ByteStream> Make(unsigned capacity);

    ~ByteStream();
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

    // Lending, for a long argument of a call whose caller waits: its bytes go out straight from
    // the caller's memory instead of being copied in first. Only the maker of a request whose
    // caller outlives its sending allows it; a transport that cannot send lent bytes has them
    // copied in before it takes the stream (ConnectionHandler::Send).
    static constexpr unsigned kMinLent = 64 * 1024;
    void AllowLending() { lendable_ = true; }
    // The same for a message whose maker returns before it is sent (a served request's reply):
    // `owner` holds the bytes that are lent, and the stream keeps it for as long as it lives.
    void AllowLending(std::shared_ptr<const void> owner);
    // Appends n bytes, as Write does; on a stream that allows lending, a first run of at least
    // kMinLent bytes is only referenced, its room reserved. `data` must then stay valid and
    // unchanged until the stream is sent or dropped.
    void WriteLent(const void* data, unsigned n);
    struct LentRun {
        const unsigned char* data = nullptr;  // null: nothing is lent
        unsigned at = 0;                      // where the run sits in the stream
        unsigned size = 0;
    };
    LentRun Lent() const { return lent_; }
    // The stream's own bytes, a lent run's room as it is: for a transport that sends the run
    // from where it is lent.
    const unsigned char* OwnBytes() const { return data_; }
    // Copies a lent run into its room: the stream then holds all its bytes. Reading the stream
    // (Read, Data) does this first.
    void OwnLent() const;

    // Arriving bytes: a transport may hand a long request over before all of it is in, with a
    // source that brings the rest as the stream is read. The reader must not hand the stream to
    // another thread meanwhile.
    class RELAY_API Source {
    public:
        virtual ~Source();
        // Brings at least `least` and at most `most` of the next bytes to `to`; how many came.
        // Throws StreamError when they do not come.
        virtual unsigned Bring(unsigned char* to, unsigned least, unsigned most) = 0;
        // Appends exactly the next n bytes to `out`, or throws StreamError.
        virtual void BringInto(std::string& out, unsigned n) = 0;
    };
    // A request whose maker decodes its reply at once, on the thread that sent it, and then
    // frees the reply (ConnectionHandler::Free) however the decoding ends: a long reply may then
    // be handed over arriving too, and the connection reads nothing else until it is freed.
    void AllowArrivingReply() { arrivingReply_ = true; }
    bool ArrivingReplyAllowed() const { return arrivingReply_; }
    // The stream is written to its full size, but only its first `arrived` bytes are in.
    void AwaitRest(Source* source, unsigned arrived);
    bool Arriving() const { return source_ != nullptr; }
    // The source is done with: bytes that have not come are not in the stream, and reading
    // them throws.
    void StopArriving();
    // Appends the next n bytes to `out`, as Read would give them. A long run that has not come
    // yet goes straight from the source to `out`, and is not in the stream afterwards: reading
    // it again (after a Seek) throws.
    void ReadInto(std::string& out, unsigned n);

    unsigned Capacity() const { return capacity_; }
    unsigned Size() const { return size_; }          // bytes written
    unsigned Position() const { return position_; }  // read cursor
    unsigned Remaining() const { return size_ - position_; }
    // All the bytes (those still arriving brought first; the room of runs that went out as
    // they arrived holds nothing of theirs).
    const unsigned char* Data() const {
        if (lent_.data != nullptr) OwnLent();
        if (source_ != nullptr) Arrive(size_);
        return data_;
    }

    // Moves the read cursor to `position` (at most Size()).
    void Seek(unsigned position);

private:
    struct Token {};
    // What a lending reply keeps alive: behind a pointer, so that no standard-library member
    // sits in this exported class, and made only for the few streams that need it.
    struct LentOwner;
    // Brings the bytes still arriving up to `end`.
    void Arrive(unsigned end) const;
    // Throws if [at, at + n) holds bytes that are not in the stream.
    void CheckPresent(unsigned at, unsigned n) const;

public:
    ByteStream(Token, unsigned char* data, unsigned capacity) : data_(data), capacity_(capacity) {}

private:
    unsigned char* data_;
    unsigned capacity_;
    unsigned size_ = 0;
    unsigned position_ = 0;
    bool lendable_ = false;
    bool arrivingReply_ = false;
    mutable LentRun lent_;
    LentOwner* lentOwner_ = nullptr;
    mutable Source* source_ = nullptr;
    mutable unsigned arrived_ = 0;
    // Bytes that never came into the stream lie within [absentFrom_, absentTo_).
    unsigned absentFrom_ = 0;
    unsigned absentTo_ = 0;
};

}  // namespace vexo::basekit::relay
