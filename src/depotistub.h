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

#include "depotiprotocol.h"

namespace vexo::iface::depoti {

// Fields, counting, dispatch by the interface's rows of the method table, the release step and
// unsupported ids, shared by the five stubs.
template <class Derived, class Interface>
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

    // Serves the interface's rows and its release call; any other id is unsupported.
    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;

protected:
    // Skips the module id and reads the method id.
    static int ReadMethodId(relay::ByteStream& request);

    // The request for `methodId`, past the header.
    StreamPtr Dispatch(int methodId, const StreamPtr& request, const HandlerPtr& handler);

    // The row among `Rows` whose id is `methodId`, else unsupported.
    template <class... Rows>
    StreamPtr DispatchRows(int methodId, const StreamPtr& request, const HandlerPtr& handler,
                           protocol::Methods<Rows...>);

    // One row: decode the arguments, give the request back, call the implementation, size and
    // allocate the reply, encode the return value and the out-parameters. An implementation that
    // throws is reported under the row's `name`, with the peer, and gets no reply.
    template <class... In, class R, class... P, class... Out>
    StreamPtr Serve(const StreamPtr& request, const HandlerPtr& handler, protocol::Request<In...>,
                    R (Interface::*method)(P...), const char* name, protocol::Reply<Out...>);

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

class DepotStub : public StubBase<DepotStub, IDepot> {
public:
    DepotStub(void* servantPointer, int objectId, HandlerPtr connection,
              std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDepot> implementation);

    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override;

private:
    // Answers the connect call with a reference to the implementation and the version.
    StreamPtr ServeConnect(const StreamPtr& request, const HandlerPtr& handler);
};

class FileRecoveryListenerStub : public StubBase<FileRecoveryListenerStub, IFileRecoveryListener> {
public:
    FileRecoveryListenerStub(void* servantPointer, int objectId, HandlerPtr connection,
                             std::shared_ptr<InterfaceBrokers> brokers,
                             std::shared_ptr<IFileRecoveryListener> implementation);
};

class FileRecoverySessionStub : public StubBase<FileRecoverySessionStub, IFileRecoverySession> {
public:
    FileRecoverySessionStub(void* servantPointer, int objectId, HandlerPtr connection,
                            std::shared_ptr<InterfaceBrokers> brokers,
                            std::shared_ptr<IFileRecoverySession> implementation);
};

class FilesRecoveredListenerStub
    : public StubBase<FilesRecoveredListenerStub, IFilesRecoveredListener> {
public:
    FilesRecoveredListenerStub(void* servantPointer, int objectId, HandlerPtr connection,
                               std::shared_ptr<InterfaceBrokers> brokers,
                               std::shared_ptr<IFilesRecoveredListener> implementation);
};

class FileStub : public StubBase<FileStub, IFile> {
public:
    FileStub(void* servantPointer, int objectId, HandlerPtr connection,
             std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IFile> implementation);
};

extern template class StubBase<DepotStub, IDepot>;
extern template class StubBase<FileRecoveryListenerStub, IFileRecoveryListener>;
extern template class StubBase<FileRecoverySessionStub, IFileRecoverySession>;
extern template class StubBase<FilesRecoveredListenerStub, IFilesRecoveredListener>;
extern template class StubBase<FileStub, IFile>;

}  // namespace vexo::iface::depoti
