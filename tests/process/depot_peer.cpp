// The other process of the multi-process Depot tests, using only the library's entry points.
//
//   depot_peer service        registers a Depot with IDepot::RegisterServer, prints "ready",
//                             serves until stdin ends, then unregisters
//   depot_peer service per-connection
//                             the same with a broker that serves each connection a Depot of its
//                             own
//   depot_peer service slow   the same with a Depot whose getFile and createFile answer after
//                             300 ms; getFileName with the text "answered" tells how many
//                             of those have returned
//   depot_peer client COUNT   connects with IDepot::Connect, runs the recovery flow, keeps COUNT
//                             files of the service, prints "holding" and waits until stdin ends
//   depot_peer recoveries N   connects, runs the recovery flow from N threads at once on the
//                             one connection, prints "done" once all came back right
//   depot_peer calls N        connects, calls getJdfJmfDisk from N threads at once, prints
//                             "done" once all came back right and keeps the connection, idle,
//                             until stdin ends
//
// The client exits with code 1 and a line on stderr if anything came back wrong.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "support/depot_fakes.h"

namespace {

using namespace vexo::iface::depoti;

class Service : public fakes::Depot {
public:
    static void Register(std::shared_ptr<IDepot> implementation) {
        RegisterServer(std::move(implementation));
    }
    static void RegisterWith(std::shared_ptr<IDepot> implementation,
                             std::shared_ptr<InterfaceBrokers> brokers) {
        RegisterServerUsingBrokers(std::move(implementation), std::move(brokers));
    }
    static void Unregister() { UnregisterServer(); }
};

// Answers the calls that hand out files late, so that a caller's deadline passes first.
class SlowService : public Service {
public:
    std::shared_ptr<IFile> getFile(int value) override {
        Pause();
        return Service::getFile(value);
    }
    std::shared_ptr<IFile> createFile(FileType fileType, int& outValue) override {
        Pause();
        return Service::createFile(fileType, outValue);
    }
    std::string getFileName(FileType fileType, const std::string& text, int value) override {
        if (text == "answered") return std::to_string(answered_.load());
        return Service::getFileName(fileType, text, value);
    }

private:
    void Pause() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++answered_;
    }
    std::atomic<int> answered_{0};
};

// Serves each connection a Depot of its own, as a service that keeps state per client does.
class PerConnectionBroker : public InterfaceBroker {
public:
    StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                          std::shared_ptr<IDepot>) override {
        return InterfaceBroker::makeDepotStub(servant, objectId, std::move(connection),
                                              std::move(brokers), std::make_shared<Service>());
    }
};

void WaitForStdinEnd() {
    while (std::fgetc(stdin) != EOF) {
    }
}

void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "depot_peer: %s\n", what.c_str());
    return 1;
}

enum class Kind { Plain, PerConnection, Slow };

int RunService(Kind kind) {
    if (kind == Kind::Slow) {
        Service::Register(std::make_shared<SlowService>());
    } else if (kind == Kind::PerConnection) {
        auto brokers = std::make_shared<InterfaceBrokers>();
        brokers->broker = std::make_unique<PerConnectionBroker>();
        Service::RegisterWith(std::make_shared<Service>(), std::move(brokers));
    } else {
        Service::Register(std::make_shared<Service>());
    }
    Say("ready");
    WaitForStdinEnd();
    Service::Unregister();
    return 0;
}

// The recovery flow: method11 -> the listener's method13 with a session -> the session's
// method16 -> the files listener's method18, each nested in the call before it. Empty text when
// all came back right.
std::string Recover(IDepot& depot) {
    auto listener = std::make_shared<fakes::RecoveryListener>(FILETYPE_SPOOL);
    depot.method11(listener);
    if (!listener->sessionSeen || !listener->persistency) return "no recovery session";
    if (listener->filesListener->calls != 1) return "method18 did not come";
    const std::vector<RecoveredFile> expected = {RecoveredFile(11, "a-FILETYPE_SPOOL", 1.5),
                                                 RecoveredFile(12, "b-FILETYPE_SPOOL", 2.5)};
    if (listener->filesListener->files != expected || !listener->filesListener->flag1 ||
        listener->filesListener->flag2) {
        return "wrong recovered files";
    }
    return {};
}

int RunClient(int count) {
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    if (!depot) return Fail("no Depot");
    if (depot->getJdfJmfDisk() != "/depot/jdfjmf") return Fail("wrong disk");
    const std::string wrong = Recover(*depot);
    if (!wrong.empty()) return Fail(wrong);

    std::vector<std::shared_ptr<IFile>> files;
    for (int i = 0; i < count; ++i) {
        int out = 0;
        files.push_back(depot->createFileWithName(FILETYPE_SPOOL, "job" + std::to_string(i), out));
        std::string text;
        if (!files.back() || !files.back()->openFile(OPENMODE_READ, text)) {
            return Fail("file " + std::to_string(i) + " is not usable");
        }
    }
    Say("holding");
    WaitForStdinEnd();
    return 0;
}

// Runs `work` on `count` threads that start together, so that their calls are in flight at
// once; how many of them came back wrong.
template <class Work>
int OnThreadsAtOnce(int count, Work work) {
    std::mutex mutex;
    std::condition_variable started;
    int waiting = 0;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (++waiting == count) started.notify_all();
                started.wait(lock, [&] { return waiting == count; });
            }
            if (!work()) ++wrong;
        });
    }
    for (std::thread& thread : threads) thread.join();
    return wrong.load();
}

int RunRecoveries(int count) {
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    if (!depot) return Fail("no Depot");
    const int wrong = OnThreadsAtOnce(count, [&] {
        const std::string what = Recover(*depot);
        if (what.empty()) return true;
        std::fprintf(stderr, "depot_peer: %s\n", what.c_str());
        return false;
    });
    if (wrong != 0) {
        return Fail(std::to_string(wrong) + " of " + std::to_string(count) +
                    " recoveries came back wrong");
    }
    Say("done");
    return 0;
}

int RunCalls(int count) {
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    if (!depot) return Fail("no Depot");
    const int wrong =
        OnThreadsAtOnce(count, [&] { return depot->getJdfJmfDisk() == "/depot/jdfjmf"; });
    if (wrong != 0) {
        return Fail(std::to_string(wrong) + " of " + std::to_string(count) +
                    " calls came back wrong");
    }
    Say("done");
    WaitForStdinEnd();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlives a test that lost track of it.
#if defined(_WIN32)
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::_Exit(3);
    }).detach();
#else
    ::alarm(120);
#endif
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 1 && args[0] == "service") return RunService(Kind::Plain);
        if (args.size() == 2 && args[0] == "service" && args[1] == "per-connection") {
            return RunService(Kind::PerConnection);
        }
        if (args.size() == 2 && args[0] == "service" && args[1] == "slow") {
            return RunService(Kind::Slow);
        }
        if (args.size() == 2 && args[0] == "client") return RunClient(std::atoi(argv[2]));
        if (args.size() == 2 && args[0] == "recoveries") return RunRecoveries(std::atoi(argv[2]));
        if (args.size() == 2 && args[0] == "calls") return RunCalls(std::atoi(argv[2]));
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
    return Fail("bad arguments");
}
