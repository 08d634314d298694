// The five interfaces of the Depot service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <relay/errors.h>  // ConnectError, thrown by Connect()

#include <depoti/export.h>
#include <depoti/types.h>

namespace vexo::iface::depoti {

struct InterfaceBrokers;
struct IFile;
struct IFileRecoveryListener;
struct IFileRecoverySession;
struct IFilesRecoveredListener;

// Implemented by the service; reached by clients through Connect().
struct DEPOTI_API IDepot {
    virtual void method2(const std::string& text) = 0;
    virtual std::shared_ptr<IFile> getFile(int value) = 0;
    virtual std::shared_ptr<IFile> createFile(FileType fileType, int& outValue) = 0;
    virtual std::shared_ptr<IFile> createFileWithName(FileType fileType,
                                                      const std::string& fileName,
                                                      int& outValue) = 0;
    virtual std::string getFileName(FileType fileType, const std::string& text, int value) = 0;
    virtual void method7(int value) = 0;
    virtual void method8(int value) = 0;
    virtual void method9(const FilesList& files) = 0;
    virtual std::string getJdfJmfDisk() = 0;
    virtual void method11(std::shared_ptr<IFileRecoveryListener> listener) = 0;
    virtual ~IDepot() {}

    // Connects to the registered service with a new default holder.
    static std::shared_ptr<IDepot> Connect();
    // Connects with the caller's holder: every proxy and stub of the connection comes from its
    // broker.
    static std::shared_ptr<IDepot> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

protected:
    // For the service's implementation class.
    static void RegisterServer(std::shared_ptr<IDepot> implementation);
    static void RegisterServerUsingBrokers(std::shared_ptr<IDepot> implementation,
                                           std::shared_ptr<InterfaceBrokers> brokers);
    static void UnregisterServer();
};

// Callback implemented by the client, handed to IDepot::method11.
struct DEPOTI_API IFileRecoveryListener {
    virtual void method13(std::shared_ptr<IFileRecoverySession> recoverySession) = 0;
    virtual ~IFileRecoveryListener() {}
};

// Implemented by the service, handed to IFileRecoveryListener::method13.
struct DEPOTI_API IFileRecoverySession {
    virtual bool tryIncrementFilePersistency(int value) = 0;
    virtual void method16(FileType fileType, std::shared_ptr<IFilesRecoveredListener> listener) = 0;
    virtual ~IFileRecoverySession() {}
};

// Callback implemented by the client, handed to IFileRecoverySession::method16.
struct DEPOTI_API IFilesRecoveredListener {
    virtual void method18(const std::vector<RecoveredFile>& files, bool flag1, bool flag2) = 0;
    virtual ~IFilesRecoveredListener() {}
};

// Implemented by the service; results of IDepot::getFile, createFile, createFileWithName.
struct DEPOTI_API IFile {
    virtual bool openFile(OpenMode openMode, std::string& outText) = 0;
    virtual void method21(OpenMode openMode) = 0;
    virtual ~IFile() {}
};

}  // namespace vexo::iface::depoti
