#pragma once

#include <functional>
#include <memory>

#include <relay/bytestream.h>
#include <relay/export.h>

namespace vexo::basekit::relay {

class ConnectionHandler;

// The local stand-in for an object served by the peer.
class RELAY_API IProxy {
public:
    virtual ~IProxy();
    virtual int GetObjectId() = 0;
    virtual void IncreaseReferenceCount() = 0;
    // The name of the interface it stands for, for status snapshots; "" unless overridden.
    virtual const char* InterfaceName();
};

// The receiving end of an object served here.
class RELAY_API IStub {
public:
    virtual ~IStub();
    virtual int GetObjectId() = 0;
    virtual void* GetImplementation() = 0;
    // Serves one request, placed on its module id byte. An empty result means no reply.
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> connection) = 0;
    virtual void IncreaseReferenceCount() = 0;
    virtual int DecreaseReferenceCount(int count) = 0;
    virtual bool IsValid() = 0;
};

using ProxyFactory =
    std::function<std::shared_ptr<IProxy>(int objectId, std::shared_ptr<ConnectionHandler>)>;
using StubFactory = std::function<std::shared_ptr<IStub>(void* servant, int objectId,
                                                         std::shared_ptr<ConnectionHandler>)>;

}  // namespace vexo::basekit::relay
