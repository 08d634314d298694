// Both ends of a connection, over the in-process pair and over a Unix socket: every method
// round-trips with its exact bytes, the recovery flow runs with nested callbacks, and afterwards
// every stub and implementation is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_support.h"

namespace calltest {
namespace {

// --- Watching the bytes that reach each stub ---

struct Exchange {
    Bytes request;  // from the object id on
    Bytes reply;
    // Set from whether a reply stream came back at all, so a reply without bytes (replied, with
    // empty contents) can be told from no reply.
    bool replied = false;
};

// One log shared by the watched stubs of a connection. Calls can arrive on several threads and
// nest, so each access takes the lock. Entries are only ever appended, which keeps an index from
// Begin valid for the matching End even after other exchanges were added in between.
class Wire {
public:
    std::size_t Begin(Bytes request) {
        std::lock_guard<std::mutex> lock(mutex_);
        exchanges_.push_back({std::move(request), {}, false});
        return exchanges_.size() - 1;
    }
    void End(std::size_t index, const std::shared_ptr<relay::ByteStream>& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null reply leaves the bytes empty and the flag false; its contents must not be read.
        exchanges_[index].replied = static_cast<bool>(reply);
        if (reply) exchanges_[index].reply = Contents(reply);
    }
    // The exchanges whose request carries this method id.
    std::vector<Exchange> With(int methodId) const {
        // Returns copies made under the lock, so a caller can look at them while further calls are
        // being logged.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Exchange> found;
        for (const Exchange& exchange : exchanges_) {
            const Bytes& r = exchange.request;
            // A request starts with nine bytes: the object id in 0 to 3, the module id in 4 and
            // the method id in 5 to 8. The length is tested first because a shorter request would
            // be read past its end.
            if (r.size() >= 9 && relay::le::GetI32(r.data() + 5) == methodId) {
                found.push_back(exchange);
            }
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Exchange> exchanges_;
};

// A default stub that also logs what it receives and answers.
template <class Stub>
class Watched : public Stub {
public:
    // The wire comes first and the rest is forwarded unchanged to the stub's own constructor, so
    // one template serves all five interfaces.
    template <class... Args>
    Watched(std::shared_ptr<Wire> wire, Args&&... args)
        : Stub(std::forward<Args>(args)...), wire_(std::move(wire)) {}

    typename Stub::StreamPtr Receive(typename Stub::StreamPtr request,
                                     typename Stub::HandlerPtr handler) override {
        // The request is copied before it is moved into the real stub. Logging it ahead of the
        // dispatch also means that an outer call stands before the calls nested in it, although
        // those finish first.
        const std::size_t index = wire_->Begin(Contents(request));
        auto reply = Stub::Receive(std::move(request), std::move(handler));
        // Reached only after the implementation has run, so until then the exchange is visible in
        // the log with its request but without its reply.
        wire_->End(index, reply);
        return reply;
    }

private:
    std::shared_ptr<Wire> wire_;
};

// Makes every stub of a connection end a watched one. Each factory passes its arguments through
// and copies the wire pointer rather than moving it, as the broker needs it again for the next
// stub.
class WatchingBroker : public InterfaceBroker {
public:
    explicit WatchingBroker(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

    StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                          std::shared_ptr<IDepot> implementation) override {
        return std::make_shared<Watched<DepotStub>>(wire_, servant, objectId, std::move(connection),
                                                    std::move(brokers), std::move(implementation));
    }
    StubPtr makeFileRecoveryListenerStub(
        void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
        std::shared_ptr<IFileRecoveryListener> implementation) override {
        return std::make_shared<Watched<FileRecoveryListenerStub>>(
            wire_, servant, objectId, std::move(connection), std::move(brokers),
            std::move(implementation));
    }
    StubPtr makeFileRecoverySessionStub(
        void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
        std::shared_ptr<IFileRecoverySession> implementation) override {
        return std::make_shared<Watched<FileRecoverySessionStub>>(
            wire_, servant, objectId, std::move(connection), std::move(brokers),
            std::move(implementation));
    }
    StubPtr makeFilesRecoveredListenerStub(
        void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
        std::shared_ptr<IFilesRecoveredListener> implementation) override {
        return std::make_shared<Watched<FilesRecoveredListenerStub>>(
            wire_, servant, objectId, std::move(connection), std::move(brokers),
            std::move(implementation));
    }
    StubPtr makeFileStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                         std::shared_ptr<IFile> implementation) override {
        return std::make_shared<Watched<FileStub>>(wire_, servant, objectId, std::move(connection),
                                                   std::move(brokers), std::move(implementation));
    }

private:
    std::shared_ptr<Wire> wire_;
};

// Builds a new holder on each call. To log both ends of a connection in one place, call it twice
// with the same wire.
std::shared_ptr<InterfaceBrokers> WatchingHolder(std::shared_ptr<Wire> wire) {
    auto holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<WatchingBroker>(std::move(wire));
    return holder;
}

// The id by which the peer knows the object, or -1 if the pointer is empty or refers to a plain
// implementation instead of a proxy.
template <class T>
int ProxyId(const std::shared_ptr<T>& object) {
    auto proxy = std::dynamic_pointer_cast<relay::IProxy>(object);
    return proxy ? proxy->GetObjectId() : -1;
}

// The id after "proxy" in what an implementation logged about an interface argument.
int LoggedProxyId(const std::string& entry) {
    // Skips the five letters of "proxy" and lets stoi stop at the first character that is no
    // digit: "proxy12)" gives 12. An entry without the word, such as "method11(null)", gives -1.
    const auto at = entry.find("proxy");
    return at == std::string::npos ? -1 : std::stoi(entry.substr(at + 5));
}

// Counts of the live fakes, to see every implementation go.
struct Alive {
    // The initializers read the counters when an Alive is constructed, so writing Alive() takes a
    // snapshot of that moment.
    int depots = Depot::live;
    int files = File::live;
    int sessions = Session::live;
    int listeners = RecoveryListener::live;
    int filesListeners = FilesListener::live;
    bool operator==(const Alive& other) const {
        return depots == other.depots && files == other.files && sessions == other.sessions &&
               listeners == other.listeners && filesListeners == other.filesListeners;
    }
};

class Loopback : public testing::TestWithParam<Transport> {
protected:
    // The baseline is taken before a test makes its fakes; later counts are compared with it and
    // not with zero.
    void SetUp() override { before_ = Alive(); }

    // After every owner let go: no stub on either end and every implementation destroyed.
    void ExpectEverythingGone(Connected& pair) {
        // The Depot's proxy must go first, because its release is what lets the server end drop
        // the stub. Callers have to let go of their own proxies, listeners and implementations
        // beforehand, or the waits below run out.
        pair.proxy.reset();
        EXPECT_TRUE(Eventually([&] { return pair.server->StubCount() == 0; }))
            << pair.server->StubCount() << " stubs left on the server end";
        EXPECT_TRUE(Eventually([&] { return pair.client->StubCount() == 0; }))
            << pair.client->StubCount() << " stubs left on the client end";
        EXPECT_EQ(pair.client->ProxyCount(), 0u);
        EXPECT_EQ(pair.server->ProxyCount(), 0u);
        // Polled as well, since the last owner of an implementation may let go on another thread.
        EXPECT_TRUE(Eventually([&] { return Alive() == before_; }))
            << "depots " << Depot::live - before_.depots << ", files " << File::live - before_.files
            << ", sessions " << Session::live - before_.sessions << ", listeners "
            << RecoveryListener::live - before_.listeners << ", files listeners "
            << FilesListener::live - before_.filesListeners;
    }

    Alive before_;
};

// Calls the methods one after another and compares what the stubs saw with bytes built by hand.
// Each method id may be used only once before it is checked, because the check demands exactly one
// exchange for it.
TEST_P(Loopback, EveryMethodRoundTripsWithItsExactBytes) {
    Records records;
    auto wire = std::make_shared<Wire>();
    auto journal = std::make_shared<Journal>();
    {
        auto depot = std::make_shared<Depot>(journal);
        depot->startRecovery = true;
        // Both ends get a watching holder on the same wire, so callbacks that reach the client's
        // stubs are logged next to the calls that reach the server's.
        Connected pair(depot, WatchingHolder(wire), WatchingHolder(wire), Handout::Reference,
                       GetParam());
        // From here the connection alone keeps the Depot alive, which is what allows the final
        // check to see it destroyed.
        depot.reset();
        ASSERT_TRUE(pair.proxy);
        const unsigned char module = pair.client->GetModuleId("depoti");
        ASSERT_EQ(module, pair.server->GetModuleId("depoti"));
        const int depotId = ProxyId(pair.proxy);

        // A failed ASSERT in here leaves only the lambda, and the test goes on with the next
        // method; the trace tells which id failed. A reply is expected even from methods without
        // results, with no bytes in it.
        auto expect = [&](int methodId, const Bytes& request, const Bytes& reply) {
            SCOPED_TRACE("method id " + std::to_string(methodId));
            const auto exchanges = wire->With(methodId);
            ASSERT_EQ(exchanges.size(), 1u);
            EXPECT_EQ(Hex(exchanges[0].request), Hex(request));
            EXPECT_TRUE(exchanges[0].replied);
            EXPECT_EQ(Hex(exchanges[0].reply), Hex(reply));
        };

        pair.proxy->method2("text");
        expect(2, Header(depotId, module, 2).Str("text"), {});

        auto file = pair.proxy->getFile(4);
        const int fileId = ProxyId(file);
        expect(3, Header(depotId, module, 3).Int(4), Bytes().Int(fileId));

        int out = -1;
        auto created = pair.proxy->createFile(FILETYPE_JDFJMF, out);
        EXPECT_EQ(out, 102);
        // The out-parameter is not part of the request: only the file type, 2, is sent. The reply
        // holds the returned object's id first and then the out value, 102.
        expect(4, Header(depotId, module, 4).Int(2), Bytes().Int(ProxyId(created)).Int(102));

        auto named = pair.proxy->createFileWithName(FILETYPE_SPOOL, "abc", out);
        EXPECT_EQ(out, 203);
        expect(5, Header(depotId, module, 5).Int(1).Str("abc"),
               Bytes().Int(ProxyId(named)).Int(203));

        EXPECT_EQ(pair.proxy->getFileName(FILETYPE_BITMAP, "t", -6), "t.0.-6");
        expect(6, Header(depotId, module, 6).Int(0).Str("t").Int(-6), Bytes().Str("t.0.-6"));

        pair.proxy->method7(7);
        expect(7, Header(depotId, module, 7).Int(7), {});
        pair.proxy->method8(-8);
        expect(8, Header(depotId, module, 8).Int(-8), {});
        pair.proxy->method9(FilesList{5, -6});
        // A list is written as its count followed by its items: {5, -6} becomes 2, 5, -6.
        expect(9, Header(depotId, module, 9).Int(2).Int(5).Int(-6), {});

        EXPECT_EQ(pair.proxy->getJdfJmfDisk(), "/disk/jdf");
        expect(10, Header(depotId, module, 10), Bytes().Str("/disk/jdf"));

        // Starts with other text to show that the call replaces it. In the reply the boolean
        // result precedes the string.
        std::string text = "stale";
        EXPECT_TRUE(file->openFile(OPENMODE_READ, text));
        EXPECT_EQ(text, "file4");
        expect(20, Header(fileId, module, 20).Int(1), Bytes().Bool(true).Str("file4"));
        file->method21(OPENMODE_EXCLUSIVEREAD);
        expect(21, Header(fileId, module, 21).Int(2), {});

        // The recovery flow carries 11, 13, 15, 16 and 18, nested inside one another.
        auto listener = std::make_shared<RecoveryListener>(journal);
        listener->useSession = true;
        listener->filesListener = std::make_shared<FilesListener>(journal);
        // The journal is read straight after this call without waiting, so the nested callbacks
        // must have finished by the time it returns.
        pair.proxy->method11(listener);
        const auto entries = journal->Entries();
        const auto find = [&](const std::string& prefix) {
            // rfind with position 0 matches only at the start of the entry. The prefixes include
            // the opening parenthesis so that one method's name cannot match a longer one.
            for (const auto& entry : entries) {
                if (entry.rfind(prefix, 0) == 0) return entry;
            }
            // Records the failure and returns an empty string, which LoggedProxyId turns into -1,
            // so the remaining checks still run.
            ADD_FAILURE() << "no call " << prefix;
            return std::string();
        };
        // The proxies for these three objects exist only inside the callbacks, so their ids are
        // taken from what the implementations logged.
        const int listenerId = LoggedProxyId(find("method11("));
        const int sessionId = LoggedProxyId(find("method13("));
        const int filesListenerId = LoggedProxyId(find("method16("));
        EXPECT_EQ(find("method18("), "method18([11:a:1.5,12:b:-2],1,0)");
        EXPECT_TRUE(listener->persistency);
        expect(11, Header(depotId, module, 11).Int(listenerId), {});
        expect(13, Header(listenerId, module, 13).Int(sessionId), {});
        expect(15, Header(sessionId, module, 15).Int(3), Bytes().Bool(true));
        expect(16, Header(sessionId, module, 16).Int(1).Int(filesListenerId), {});
        // The same values as in the journal entry above: the count 2, then id, name and number of
        // each item, then the two flags 1 and 0.
        expect(18,
               Header(filesListenerId, module, 18)
                   .Int(2)
                   .Int(11)
                   .Str("a")
                   .Double(1.5)
                   .Int(12)
                   .Str("b")
                   .Double(-2)
                   .Bool(true)
                   .Bool(false),
               {});

        // The callbacks' proxies were dropped at the end of each call: each gave its one
        // reference back.
        EXPECT_TRUE(Eventually([&] { return !wire->With(17).empty(); }));
        expect(12, Header(listenerId, module, 12).Int(1), {});
        expect(14, Header(sessionId, module, 14).Int(1), {});
        expect(17, Header(filesListenerId, module, 17).Int(1), {});

        // Done while the two created files are still held: their releases would use method 19 too,
        // and the check for a single exchange would fail.
        file.reset();
        EXPECT_TRUE(Eventually([&] { return !wire->With(19).empty(); }));
        const auto fileRelease = wire->With(19);
        ASSERT_EQ(fileRelease.size(), 1u);
        // Only the request is compared, as the wait ends once the request is logged, which happens
        // before its reply is.
        EXPECT_EQ(Hex(fileRelease[0].request), Hex(Header(fileId, module, 19).Int(1)));

        created.reset();
        named.reset();
        listener.reset();
        ExpectEverythingGone(pair);
        const auto depotRelease = wire->With(1);
        ASSERT_EQ(depotRelease.size(), 1u);
        EXPECT_EQ(Hex(depotRelease[0].request), Hex(Header(depotId, module, 1).Int(1)));
    }
    // Checked after the pair has been destroyed, so that anything reported while it shuts down
    // counts too.
    EXPECT_TRUE(records.All().empty());
}

// The registered Depot answers the connect call with a reference to itself and the version.
TEST_P(Loopback, ConnectCallHandsOutTheRegisteredDepot) {
    Records records;
    auto wire = std::make_shared<Wire>();
    auto journal = std::make_shared<Journal>();
    auto depot = std::make_shared<Depot>(journal);
    Connected pair(depot, WatchingHolder(wire), MakeInterfaceBrokers(), Handout::ConnectCall,
                   GetParam());
    ASSERT_TRUE(std::dynamic_pointer_cast<DepotProxy>(pair.proxy));
    EXPECT_EQ(pair.version, "0.1.0");
    const int depotId = ProxyId(pair.proxy);
    // Object id 0 is what the connect request itself is addressed to, so the Depot must have been
    // given another.
    EXPECT_NE(depotId, 0);

    const auto connect = wire->With(0);
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(Hex(connect[0].request), Hex(Header(0, 0, 0)));
    EXPECT_EQ(Hex(connect[0].reply), Hex(Bytes().Int(depotId).Str("0.1.0")));
    auto stub = pair.server->GetStub(depotId);
    ASSERT_TRUE(stub);
    // Compares with the address of the IDepot part, which in C++ need not be the address of the
    // whole Depot.
    EXPECT_EQ(stub->GetImplementation(), static_cast<IDepot*>(depot.get()));

    pair.proxy->method7(3);
    EXPECT_EQ(journal->Last(), "method7(3)");
    pair.proxy.reset();
    // An ASSERT, because the next statement indexes the first exchange and needs it to exist.
    ASSERT_TRUE(Eventually([&] { return !wire->With(1).empty(); }));
    EXPECT_EQ(Hex(wire->With(1)[0].request),
              Hex(Header(depotId, pair.server->GetModuleId("depoti"), 1).Int(1)));
    EXPECT_TRUE(records.All().empty());
}

TEST_P(Loopback, RecoveryFlowWithNestedCallbacksLeavesNothingBehind) {
    Records records;
    auto journal = std::make_shared<Journal>();
    auto depot = std::make_shared<Depot>(journal);
    depot->startRecovery = true;
    Connected pair(depot, GetParam());
    depot.reset();
    ASSERT_TRUE(pair.proxy);
    {
        // The listener lives in this block only, so that the test no longer holds it when
        // everything is expected to be gone.
        auto listener = std::make_shared<RecoveryListener>(journal);
        listener->useSession = true;
        listener->filesListener = std::make_shared<FilesListener>(journal);
        // The same listener is passed three times, so a reference kept by one round would show up
        // at the end.
        for (int round = 0; round < 3; ++round) pair.proxy->method11(listener);
        EXPECT_TRUE(listener->persistency);
    }
    int reported = 0;
    for (const auto& entry : journal->Entries()) {
        if (entry == "method18([11:a:1.5,12:b:-2],1,0)") ++reported;
    }
    EXPECT_EQ(reported, 3);
    ExpectEverythingGone(pair);
    EXPECT_TRUE(records.All().empty());
}

// An empty listener and an empty file cross as empty pointers and make no stub or proxy.
TEST_P(Loopback, EmptyReferencesMakeNoStubAndArriveEmpty) {
    Records records;
    auto journal = std::make_shared<Journal>();
    auto depot = std::make_shared<Depot>(journal);
    depot->startRecovery = true;
    Connected pair(depot, GetParam());
    depot.reset();
    ASSERT_TRUE(pair.proxy);
    // Kept for comparison, so that the check after the empty file does not depend on how many
    // stubs the connection starts with.
    const auto serverStubs = pair.server->StubCount();

    pair.proxy->method11(nullptr);
    EXPECT_EQ(journal->Last(), "method11(null)");
    EXPECT_EQ(pair.client->StubCount(), 0u);

    EXPECT_FALSE(pair.proxy->getFile(-1));
    EXPECT_EQ(journal->Last(), "getFile(-1)");
    EXPECT_EQ(pair.server->StubCount(), serverStubs);
    EXPECT_EQ(pair.client->ProxyCount(), 1u) << "the Depot's proxy only";

    ExpectEverythingGone(pair);
    EXPECT_TRUE(records.All().empty());
}

TEST_P(Loopback, LostConnectionIsReportedOnlyForMethodsWithResults) {
    auto journal = std::make_shared<Journal>();
    auto depot = std::make_shared<Depot>(journal);
    Connected pair(depot, GetParam());
    ASSERT_TRUE(pair.proxy);
    // Fetched while the connection works, since a proxy is needed for the calls made after it is
    // lost.
    auto file = pair.proxy->getFile(1);
    ASSERT_TRUE(file);
    pair.server->Close();
    // The in-process end learns of it at once; a socket client may learn only at its next call.
    if (GetParam() == Transport::Loopback) {
        ASSERT_TRUE(Eventually([&] { return !pair.client->IsConnected(); }));
    }

    // Created after the close, so the checks below are about the calls that follow.
    Records records;
    pair.proxy->method7(1);
    file->method21(OPENMODE_READ);
    EXPECT_TRUE(records.All().empty());

    std::string text = "stale";
    EXPECT_FALSE(file->openFile(OPENMODE_READ, text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(pair.proxy->getJdfJmfDisk(), "");
    const auto all = records.All();
    // Two records in the order of the calls: method7 and method21 return nothing and add none,
    // while openFile and getJdfJmfDisk fall back to false and empty strings and add one each.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].function, "vexo::iface::depoti::FileProxy::openFile");
    EXPECT_EQ(all[1].function, "vexo::iface::depoti::DepotProxy::getJdfJmfDisk");

    // Emptied so that the last check sees only what the releases report.
    records.Clear();
    file.reset();
    pair.proxy.reset();
    EXPECT_TRUE(records.All().empty()) << "release calls on a lost connection report nothing";
}

// Many threads on one proxy: each call gets its own reply.
TEST_P(Loopback, ConcurrentCallsOnOneProxy) {
    auto depot = std::make_shared<Depot>(std::make_shared<Journal>());
    Connected pair(depot, GetParam());
    depot.reset();
    ASSERT_TRUE(pair.proxy);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Four threads with 25 rounds each. The name and number sent differ for every round, so a
    // reply given to the wrong caller is noticed: thread 2 in round 7 must get "t2.1.7".
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string name = "t" + std::to_string(t);
                if (pair.proxy->getFileName(FILETYPE_SPOOL, name, i) !=
                    name + ".1." + std::to_string(i)) {
                    ++wrong;
                }
                int out = 0;
                auto file = pair.proxy->createFileWithName(FILETYPE_BITMAP, name + "x", out);
                std::string text;
                // The order matters: an empty file ends the condition before openFile is called on
                // it. The file's proxy goes at the end of each round, so releases mix with the
                // other threads' calls.
                if (!file || out != 203 || !file->openFile(OPENMODE_READ, text) ||
                    text != "file203") {
                    ++wrong;
                }
            }
        });
    }
    // The threads use the proxy and the counter by reference, so they must end before the proxy is
    // reset below.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    ExpectEverythingGone(pair);
}

// Runs every test of the suite twice, once over the in-process pair and once over a socket.
INSTANTIATE_TEST_SUITE_P(Transports, Loopback,
                         testing::Values(Transport::Loopback, Transport::Socket), TransportName);

}  // namespace
}  // namespace calltest
