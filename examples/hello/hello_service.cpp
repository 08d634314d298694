// The smallest Depot service: it hands out files that live only in its memory. A service team's
// first hour: derive from IDepot, register, block main until told to stop, unregister.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <depoti/depoti.h>

namespace dp = vexo::iface::depoti;

namespace {

// A file of this service: only a path.
struct HelloFile final : dp::IFile {
    explicit HelloFile(std::string p) : path(std::move(p)) {}
    bool openFile(dp::OpenMode /*openMode*/, std::string& outText) override {
        outText = path;
        return true;
    }
    void method21(dp::OpenMode /*openMode*/) override {}
    const std::string path;
};

// The runtime calls these methods on its own threads, several at once (requests of one client
// and of many), so what they share is guarded. No lock of the library is held meanwhile: a
// method may block, or call back into a client's listener.
class HelloDepot final : public dp::IDepot {
public:
    static void Start(std::shared_ptr<HelloDepot> depot) { RegisterServer(std::move(depot)); }
    static void Stop() { UnregisterServer(); }

    void method2(const std::string& text) override { std::printf("note: %s\n", text.c_str()); }
    std::shared_ptr<dp::IFile> createFile(dp::FileType fileType, int& outValue) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        outValue = ++lastId_;
        return std::make_shared<HelloFile>("/hello/" + dp::ToString(fileType) + "-" +
                                           std::to_string(outValue));
    }
    std::string getJdfJmfDisk() override { return "/hello"; }

    // Not offered by this service: empty results.
    std::shared_ptr<dp::IFile> getFile(int /*id*/) override { return nullptr; }
    std::shared_ptr<dp::IFile> createFileWithName(dp::FileType /*t*/, const std::string& /*name*/,
                                                  int& outValue) override {
        outValue = -1;
        return nullptr;
    }
    std::string getFileName(dp::FileType /*t*/, const std::string& /*n*/, int /*v*/) override {
        return {};
    }
    void method7(int /*id*/) override {}
    void method8(int /*id*/) override {}
    void method9(const dp::FilesList& /*ids*/) override {}
    void method11(std::shared_ptr<dp::IFileRecoveryListener> /*listener*/) override {}

private:
    std::mutex mutex_;
    int lastId_ = 0;
};

}  // namespace

int main() {
    // Blocked before the runtime starts its threads, which inherit the mask: only sigwait below
    // takes these signals, and nothing runs in a signal handler.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line seen at once, also in a log file
    try {
        HelloDepot::Start(std::make_shared<HelloDepot>());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hello_service: %s\n", error.what());
        return 1;
    }
    std::printf("ready\n");
    // main has nothing else to do: the runtime's threads serve the clients.
    int signal = 0;
    sigwait(&stop, &signal);
    HelloDepot::Stop();
    std::printf("stopped\n");
    return 0;
}
