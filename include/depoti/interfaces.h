// The five interfaces of the Depot service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <relay/errors.h>  // ConnectError, RegisterError

#include <depoti/export.h>
#include <depoti/types.h>

namespace vexo::iface::depoti {

struct InterfaceBrokers;
struct IFile;
struct IFileRecoveryListener;
struct IFileRecoverySession;
struct IFilesRecoveredListener;

// Implemented by the service; reached by clients through Connect().
//
// Implementations (the service's IDepot, IFile and IFileRecoverySession, a client's listeners)
// are called on the runtime's threads, concurrently: up to RELAY_MAX_REQUESTS_IN_SERVICE requests
// of one connection at once (64 by default; requests nested in a call that this process makes
// on that connection come on top), and those of every other connection besides, so they guard
// their own state. Inside a method, GetCallingPeer() (<depoti/calls.h>) tells who called.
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

    // Connects to the registered service with a new default holder: the one registered in this
    // process if any, else the one at its endpoint in the runtime directory. Throws
    // relay::ConnectError when no service can be reached. May return an empty pointer, with a
    // record, when the service took the connection but gave no answer to the connect call (it
    // went meanwhile, refused it, or the call's deadline passed): check before use.
    static std::shared_ptr<IDepot> Connect();
    // Connects with the caller's holder: every proxy and stub of the connection comes from its
    // broker. An empty holder, or one without a broker, gives an empty pointer and a record.
    static std::shared_ptr<IDepot> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

protected:
    // For the service's implementation class. Registering serves the implementation in this
    // process and at the endpoint "DEPOTI" of the runtime directory (only in this process while
    // an InProcessOnly scope lives, <depoti/in_process.h>). Throws relay::RegisterError
    // (<relay/errors.h>) when the name cannot be served, its text saying why: a live server of
    // another process holds it (named with its pid), another connector of this process does, or the
    // runtime directory cannot be used. Registering again replaces the implementation.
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
