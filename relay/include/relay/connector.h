#pragma once

#include <memory>
#include <string>
#include <vector>

#include <relay/bytestream.h>
#include <relay/export.h>
#include <relay/objects.h>
#include <relay/transport.h>

namespace vexo::basekit::relay {

class ConnectionHandler;

// Told about the connections of a registered server.
class RELAY_API IReceiver {
public:
    virtual ~IReceiver();
    // Whether calls of (module, method) on this connection are to be traced.
    virtual bool LogCall(unsigned moduleId, unsigned methodId,
                         std::shared_ptr<ConnectionHandler> connection) = 0;
    // Serves one request that arrived on the connection.
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> connection) = 0;
    // The connection was lost or closed.
    virtual void Disconnected(std::shared_ptr<ConnectionHandler> connection) = 0;
};

namespace Ipc {

// Told by a server's listener about new clients and about its own end.
class RELAY_API IServerListener {
public:
    virtual ~IServerListener();
    virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
    virtual void Disconnected() = 0;
};

}  // namespace Ipc

// Opens client connections and registers one server. Always owned by a shared pointer.
RELAY_STD_IN_INTERFACE_BEGIN
class RELAY_API Connector : public std::enable_shared_from_this<Connector>,
                            public IReceiver,
                            public Ipc::IServerListener {
public:
    Connector();
    ~Connector() override;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    bool LogCall(unsigned moduleId, unsigned methodId,
                 std::shared_ptr<ConnectionHandler> connection) override;
    std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                        std::shared_ptr<ConnectionHandler> connection) override;
    void Disconnected(std::shared_ptr<ConnectionHandler> connection) override;
    void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
    void Disconnected() override;

    // Connects to the server registered under `serverName`. An empty `connectString` finds the
    // server in this process or, failing that, at its endpoint in the runtime directory;
    // "unix:PATH" names a socket. Every module of `modules` gets its id on the connection.
    // Throws ConnectError with a text that names the server and what was tried.
    std::shared_ptr<ConnectionHandler> ConnectImpl(std::string serverName,
                                                   std::string connectString,
                                                   std::vector<std::string> modules);

    // Handed to clients in the handshake.
    void SetProtocolChecksum(const std::string& checksum);
    std::string GetProtocolChecksum() const;

    // Registers this connector's server under `serverName`: requests to object id 0 on each new
    // connection reach the stub that `factory` makes for `servant` under `interfaceName`.
    // A later registration replaces an earlier one of this connector. Throws RegisterError
    // (relay/errors.h) when the name cannot be served, its text saying why: a live server that
    // holds it is named with its pid. The server is then not registered.
    void RegisterServerImpl(std::string serverName, bool registrationFlag,
                            std::string interfaceName, void* servant, StubFactory factory,
                            std::vector<std::string> modules);
    // Ends the registration (if any). Connections already made go on serving until they close.
    void UnregisterServerImpl();

    // Number of live server-side connections of the registration (for tests and diagnostics).
    std::size_t ConnectionCount() const;

private:
    // Owned; a plain pointer, so that the exported layout holds no standard-library type.
    struct State;
    State* const state_;
};
RELAY_STD_IN_INTERFACE_END

}  // namespace vexo::basekit::relay
