// Small implementations of the five interfaces, counted, for tests on both ends of a connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <depoti/depoti.h>

namespace fakes {

using namespace vexo::iface::depoti;

// Any int may arrive as a FileType: the fakes' arithmetic wraps instead of overflowing.
inline int Wrapped(unsigned long long value) {
    return static_cast<int>(value & 0xFFFFFFFFu);
}

// Counts the live objects of each class so that tests can see every implementation go.
template <class T>
struct Counted {
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
    static inline std::atomic<int> live{0};
};

class File : public IFile, public Counted<File> {
public:
    explicit File(int id) : id(id) {}
    bool openFile(OpenMode openMode, std::string& outText) override {
        outText = "file " + std::to_string(id) + " opened " + ToString(openMode);
        return openMode != OPENMODE_WRITE;
    }
    void method21(OpenMode openMode) override { lastMode = openMode; }

    const int id;
    // The service's files are reached only through proxies; tests read what they were told here.
    static inline std::atomic<int> lastMode{-1};
};

class FilesListener : public IFilesRecoveredListener, public Counted<FilesListener> {
public:
    void method18(const std::vector<RecoveredFile>& reported, bool f1, bool f2) override {
        std::lock_guard<std::mutex> lock(mutex);
        files = reported;
        flag1 = f1;
        flag2 = f2;
        ++calls;
    }
    std::mutex mutex;
    std::vector<RecoveredFile> files;
    bool flag1 = false;
    bool flag2 = false;
    int calls = 0;
};

// The service's recovery session: reports two files of the asked type.
class Session : public IFileRecoverySession, public Counted<Session> {
public:
    bool tryIncrementFilePersistency(int value) override { return value > 0; }
    void method16(FileType fileType, std::shared_ptr<IFilesRecoveredListener> listener) override {
        if (!listener) return;
        const int base = Wrapped(10u * static_cast<unsigned>(fileType));
        listener->method18({RecoveredFile(base + 1, "a-" + ToString(fileType), 1.5),
                            RecoveredFile(base + 2, "b-" + ToString(fileType), 2.5)},
                           true, false);
    }
};

// The client's listener: on method13 it uses the session, nested inside the service's call.
class RecoveryListener : public IFileRecoveryListener, public Counted<RecoveryListener> {
public:
    explicit RecoveryListener(FileType type) : type(type) {}
    void method13(std::shared_ptr<IFileRecoverySession> session) override {
        sessionSeen = static_cast<bool>(session);
        if (!session) return;
        persistency = session->tryIncrementFilePersistency(1);
        session->method16(type, filesListener);
    }
    const FileType type;
    std::shared_ptr<FilesListener> filesListener = std::make_shared<FilesListener>();
    bool sessionSeen = false;
    bool persistency = false;
};

class Depot : public IDepot, public Counted<Depot> {
public:
    void method2(const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        text = value;
    }
    std::shared_ptr<IFile> getFile(int value) override {
        return value < 0 ? nullptr : std::make_shared<File>(value);
    }
    std::shared_ptr<IFile> createFile(FileType fileType, int& outValue) override {
        outValue = Wrapped(100u + static_cast<unsigned>(fileType));
        return std::make_shared<File>(outValue);
    }
    std::shared_ptr<IFile> createFileWithName(FileType fileType, const std::string& fileName,
                                              int& outValue) override {
        outValue = Wrapped(fileName.size() + 1000u * static_cast<unsigned>(fileType));
        return std::make_shared<File>(outValue);
    }
    std::string getFileName(FileType fileType, const std::string& value, int number) override {
        return value + "." + ToString(fileType) + "." + std::to_string(number);
    }
    void method7(int value) override { seven = value; }
    void method8(int value) override { eight = value; }
    void method9(const FilesList& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        files = value;
    }
    std::string getJdfJmfDisk() override { return "/depot/jdfjmf"; }
    void method11(std::shared_ptr<IFileRecoveryListener> listener) override {
        listenerSeen = static_cast<bool>(listener);
        if (listener) listener->method13(std::make_shared<Session>());
    }

    std::mutex mutex;
    std::string text;
    FilesList files;
    std::atomic<int> seven{0};
    std::atomic<int> eight{0};
    std::atomic<bool> listenerSeen{false};
};

}  // namespace fakes
