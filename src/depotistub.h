// The stubs: the receiving end of an object served on this side of a connection. A stub keeps
// its implementation alive, counts the peer's references to it and turns requests into calls.
#pragma once

#include <atomic>
#include <memory>

#include <relay/bytestream.h>
#include <relay/connection_handler.h>
#include <relay/objects.h>

#include <depoti/brokers.h>
#include <depoti/interfaces.h>

namespace vexo::iface::depoti {

// Fields, counting, the release step and unsupported ids, shared by the five stubs. The two
// lines are those under which the class reports "Unsupported method" and "Negative reference
// count".
template <class Derived, class Interface, int UnsupportedLine, int NegativeCountLine>
class StubBase : public relay::IStub, public std::enable_shared_from_this<Derived> {
public:
    using StreamPtr = std::shared_ptr<relay::ByteStream>;
    using HandlerPtr = std::shared_ptr<relay::ConnectionHandler>;

    StubBase(void* servantPointer, int objectId, HandlerPtr connection,
             std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<Interface> implementation);

    StubBase(const StubBase&) = delete;
    StubBase& operator=(const StubBase&) = delete;

    int GetObjectId() override;
    void* GetImplementation() override;
    void IncreaseReferenceCount() override;
    int DecreaseReferenceCount(int count) override;
    bool IsValid() override;

    std::shared_ptr<Interface> GetInstance();

protected:
    // The request items a method decodes, and the reply items it encodes (return value first).
    template <class... Marshallers>
    struct Args {};
    template <class... Marshallers>
    struct Reply {};

    // Skips the module id and reads the method id.
    static int ReadMethodId(relay::ByteStream& request);

    // Decode the arguments, give the request back, call the implementation, size and allocate
    // the reply, encode the return value and the out-parameters.
    template <class... In, class R, class... P, class... Out>
    StreamPtr Serve(const StreamPtr& request, const HandlerPtr& handler, Args<In...>,
                    R (Interface::*method)(P...), Reply<Out...>);

    // The release call: the peer gives back `count` references.
    StreamPtr ServeRelease(const StreamPtr& request, const HandlerPtr& handler);

    // No reply, and the request is left as it is.
    StreamPtr Unsupported();

    void* const servantPointer;
    const int objectId;
    const std::shared_ptr<Interface> implementation;
    const HandlerPtr connection;
    const std::shared_ptr<InterfaceBrokers> brokers;
    // The runtime may call one stub from several threads.
    std::atomic<int> referenceCount;
    const unsigned char moduleId;

private:
    void ReleaseStep(int count);
};

class DepotStub : public StubBase<DepotStub, IDepot, 265, 283> {
public:
    DepotStub(void* servantPointer, int objectId, HandlerPtr connection,
              std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDepot> implementation);

    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;

private:
    // Answers the connect call with a reference to the implementation and the version.
    StreamPtr ServeConnect(const StreamPtr& request, const HandlerPtr& handler);
};

class FileRecoveryListenerStub
    : public StubBase<FileRecoveryListenerStub, IFileRecoveryListener, 358, 376> {
public:
    FileRecoveryListenerStub(void* servantPointer, int objectId, HandlerPtr connection,
                             std::shared_ptr<InterfaceBrokers> brokers,
                             std::shared_ptr<IFileRecoveryListener> implementation);

    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;
};

class FileRecoverySessionStub
    : public StubBase<FileRecoverySessionStub, IFileRecoverySession, 471, 489> {
public:
    FileRecoverySessionStub(void* servantPointer, int objectId, HandlerPtr connection,
                            std::shared_ptr<InterfaceBrokers> brokers,
                            std::shared_ptr<IFileRecoverySession> implementation);

    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;
};

class FilesRecoveredListenerStub
    : public StubBase<FilesRecoveredListenerStub, IFilesRecoveredListener, 566, 584> {
public:
    FilesRecoveredListenerStub(void* servantPointer, int objectId, HandlerPtr connection,
                               std::shared_ptr<InterfaceBrokers> brokers,
                               std::shared_ptr<IFilesRecoveredListener> implementation);

    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;
};

class FileStub : public StubBase<FileStub, IFile, 682, 700> {
public:
    FileStub(void* servantPointer, int objectId, HandlerPtr connection,
             std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IFile> implementation);

    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;
};

extern template class StubBase<DepotStub, IDepot, 265, 283>;
extern template class StubBase<FileRecoveryListenerStub, IFileRecoveryListener, 358, 376>;
extern template class StubBase<FileRecoverySessionStub, IFileRecoverySession, 471, 489>;
extern template class StubBase<FilesRecoveredListenerStub, IFilesRecoveredListener, 566, 584>;
extern template class StubBase<FileStub, IFile, 682, 700>;

}  // namespace vexo::iface::depoti
