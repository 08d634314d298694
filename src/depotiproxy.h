// The proxies: local stand-ins for objects served by the peer. Every method is one request and
// one reply; the last owner's release hands the proxy's references back to the peer's stub.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <relay/connection_handler.h>
#include <relay/objects.h>

#include <depoti/brokers.h>
#include <depoti/interfaces.h>
#include <depoti/types.h>

namespace vexo::iface::depoti {

// What every request of one proxy is sent with.
struct CallFrame {
    const std::shared_ptr<relay::ConnectionHandler>& connection;
    const std::shared_ptr<InterfaceBrokers>& brokers;
    int objectId;
    unsigned char moduleId;
    const char* interfaceName;
};

// Fields, construction, reference counting and the release call shared by the five proxies.
template <class Interface>
class ProxyBase : public Interface, public relay::IProxy {
public:
    ProxyBase(int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
              std::shared_ptr<InterfaceBrokers> brokers);
    ~ProxyBase() override;

    ProxyBase(const ProxyBase&) = delete;
    ProxyBase& operator=(const ProxyBase&) = delete;

    virtual std::shared_ptr<relay::ConnectionHandler> GetConnectionHandler();
    // The holder every call of this proxy passes on (for tests and diagnostics).
    const std::shared_ptr<InterfaceBrokers>& GetBrokers() const { return brokers; }
    // Sends the release call with the whole count and forgets the proxy on the connection.
    virtual void Release();

    int GetObjectId() override;
    void IncreaseReferenceCount() override;
    const char* InterfaceName() override;
    // What every request of this proxy is sent with (also the pipelined form's).
    CallFrame Frame() const;

protected:
    const int objectId;
    const std::shared_ptr<relay::ConnectionHandler> connectionHandler;
    const std::shared_ptr<InterfaceBrokers> brokers;
    const unsigned char moduleId;
    int referenceCount;
    std::mutex referenceCountMutex;
};

class DepotProxy : public ProxyBase<IDepot> {
public:
    DepotProxy(int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
               std::shared_ptr<InterfaceBrokers> brokers);

    void method2(const std::string& text) override;
    std::shared_ptr<IFile> getFile(int value) override;
    std::shared_ptr<IFile> createFile(FileType fileType, int& outValue) override;
    std::shared_ptr<IFile> createFileWithName(FileType fileType, const std::string& fileName,
                                              int& outValue) override;
    std::string getFileName(FileType fileType, const std::string& text, int value) override;
    void method7(int value) override;
    void method8(int value) override;
    void method9(const FilesList& files) override;
    std::string getJdfJmfDisk() override;
    void method11(std::shared_ptr<IFileRecoveryListener> listener) override;
};

class FileRecoveryListenerProxy : public ProxyBase<IFileRecoveryListener> {
public:
    FileRecoveryListenerProxy(int objectId,
                              std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                              std::shared_ptr<InterfaceBrokers> brokers);

    void method13(std::shared_ptr<IFileRecoverySession> recoverySession) override;
};

class FileRecoverySessionProxy : public ProxyBase<IFileRecoverySession> {
public:
    FileRecoverySessionProxy(int objectId,
                             std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                             std::shared_ptr<InterfaceBrokers> brokers);

    bool tryIncrementFilePersistency(int value) override;
    void method16(FileType fileType, std::shared_ptr<IFilesRecoveredListener> listener) override;
};

class FilesRecoveredListenerProxy : public ProxyBase<IFilesRecoveredListener> {
public:
    FilesRecoveredListenerProxy(int objectId,
                                std::shared_ptr<relay::ConnectionHandler> connectionHandler,
                                std::shared_ptr<InterfaceBrokers> brokers);

    void method18(const std::vector<RecoveredFile>& files, bool flag1, bool flag2) override;
};

class FileProxy : public ProxyBase<IFile> {
public:
    FileProxy(int objectId, std::shared_ptr<relay::ConnectionHandler> connectionHandler,
              std::shared_ptr<InterfaceBrokers> brokers);

    bool openFile(OpenMode openMode, std::string& outText) override;
    void method21(OpenMode openMode) override;
};

extern template class ProxyBase<IDepot>;
extern template class ProxyBase<IFileRecoveryListener>;
extern template class ProxyBase<IFileRecoverySession>;
extern template class ProxyBase<IFilesRecoveredListener>;
extern template class ProxyBase<IFile>;

}  // namespace vexo::iface::depoti
