// Connecting and registering through the library's entry points, in one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <kio/diagnostics.h>
#include <relay/relay.h>

#include <depoti/depoti.h>

#include "depoticonnector.h"
#include "depotiproxy.h"
#include "depotistub.h"
#include "support/depot_fakes.h"
#include "support/records.h"
#include "support/scratch.h"

namespace {

using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

// The service's class: only a class derived from IDepot may register.
class Service : public fakes::Depot {
public:
    // The static wrappers act on the process-wide connector that IDepotConnector::Instance()
    // returns, not on a Service object, so a registration outlives the test body until something
    // unregisters it.
    static void Register(std::shared_ptr<IDepot> implementation) {
        RegisterServer(std::move(implementation));
    }
    // The broker inside the holder makes the Depot stub for each connection served under this
    // registration. Tests use that to count stubs, wrap them or swap the implementation behind
    // them.
    static void RegisterWith(std::shared_ptr<IDepot> implementation,
                             std::shared_ptr<InterfaceBrokers> brokers) {
        RegisterServerUsingBrokers(std::move(implementation), std::move(brokers));
    }
    static void Unregister() { UnregisterServer(); }
};

using Records = support::RecordSink;
using support::Eventually;

// Base of all tests here. A registration and the trace level are process-wide, so this fixture
// puts both back; the directory and the runtime scope are new for each test.
class ConnectTest : public testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test body but still run TearDown, which then
    // restores the initial 0 of savedLevel_.
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        savedLevel_ = kio::TraceLevel();
    }
    // Runs even when a failed ASSERT left the test body early, so a registration cannot leak into
    // the next test. The members are destroyed after it, so the endpoint goes while its directory
    // still exists.
    void TearDown() override {
        Service::Unregister();
        kio::SetTraceLevel(savedLevel_);
    }

    // A private runtime directory: no server of another test or process can answer here.
    scratch::TempDir dir_;
    // Must stay declared below dir_: its initializer reads dir_.Path(), and reverse destruction
    // ends the scope before the directory is removed.
    scratch::RuntimeDirScope runtime_{dir_.Path() + "/run"};
    int savedLevel_ = 0;
};

// --- The same over both transports: the in-process pair and the socket (a pipe on Windows) ---

enum class Transport { Loopback, Socket };

// Each TEST_P of this fixture runs once per Transport value. Only Connect() looks at the
// parameter, so the test bodies stay the same for both transports unless they ask for it
// themselves.
class OverTransport : public ConnectTest, public testing::WithParamInterface<Transport> {
protected:
    void SetUp() override { ConnectTest::SetUp(); }
    // A client connection by the library's connector, over the transport of the parameter.
    std::shared_ptr<IDepot> Connect(std::shared_ptr<InterfaceBrokers> holder = nullptr) {
        // Without a holder each call makes a new one, so two plain Connect() calls share no
        // brokers.
        if (!holder) holder = MakeInterfaceBrokers();
        // The loopback goes through the public entry point. The socket case calls the connector
        // with an explicit endpoint, built from the same "/run" path that runtime_ was given and
        // the server name DEPOTI.
        if (GetParam() == Transport::Loopback) return IDepot::ConnectUsingBrokers(holder);
        return IDepotConnector::Instance()->Connect(
            scratch::EndpointOf(dir_.Path() + "/run", "DEPOTI"), holder);
    }
    // Registers a new implementation that only the connector keeps.
    static std::weak_ptr<IDepot> RegisterNew() {
        // The local shared_ptr dies on return, so the owners left are the connector and whatever
        // stubs are made later. This lets a test read use_count() directly: 1 means the connector
        // alone, 2 means the connector and one stub.
        auto implementation = std::make_shared<Service>();
        Service::Register(implementation);
        return implementation;
    }
    // The 9 bytes of a connect call, sent on an open connection; the reply.
    static std::shared_ptr<relay::ByteStream> SendConnectCall(
        const std::shared_ptr<relay::ConnectionHandler>& handler) {
        // The size is exact: a 4-byte int, 1 byte and another 4-byte int give 9. Change it
        // together with the three Encode calls below. The handler returns the reply, which the
        // caller must give back with Free.
        auto request = handler->Allocate(9);
        relay::IntMarshaller::Encode(request, 0, handler);
        relay::ByteMarshaller::Encode(request, 0, handler);
        relay::IntMarshaller::Encode(request, 0, handler);
        return handler->Send(std::move(request), true);
    }
    // The client end of a proxy's connection.
    static std::shared_ptr<relay::ConnectionHandler> HandlerOf(
        const std::shared_ptr<IDepot>& depot) {
        // The cast yields null for an empty pointer or for a depot that is not a proxy, such as
        // the implementation itself, so callers assert on the result before they send anything.
        auto proxy = std::dynamic_pointer_cast<DepotProxy>(depot);
        return proxy ? proxy->GetConnectionHandler() : nullptr;
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, OverTransport,
                         testing::Values(Transport::Loopback, Transport::Socket),
                         [](const testing::TestParamInfo<Transport>& info) {
                             // gtest adds this text to the test name, as in
                             // DroppedDepotProxy.../Loopback, so it has to be unique for each
                             // parameter and made of letters, digits or underscores.
                             return info.param == Transport::Loopback ? "Loopback" : "Socket";
                         });

// The stub's life is tied to the Depot proxy, not to the connection. The file proxy is held on
// purpose: without it, dropping the depot could close the connection and hide a stub that was not
// released.
TEST_P(OverTransport, DroppedDepotProxyLeavesNoDepotStubAndUnregisteringEndsTheImplementation) {
    std::weak_ptr<IDepot> served = RegisterNew();
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_TRUE(depot);
    std::shared_ptr<IFile> file = depot->getFile(3);
    ASSERT_TRUE(file) << "the file keeps the connection open";
    depot.reset();
    // Polled, because the stub may be released on a runtime thread after reset() has returned. The
    // expected count falls from 2 (connector and stub) to 1 (connector).
    EXPECT_TRUE(Eventually([&] { return served.use_count() == 1; }))
        << "the connection still holds a Depot stub: " << served.use_count() << " owners";

    // With the stub gone the connector is the last owner, so unregistering ends the
    // implementation. The File stub stands on its own and still answers over the open connection.
    Service::Unregister();
    EXPECT_TRUE(Eventually([&] { return served.expired(); }));
    std::string text;
    EXPECT_TRUE(file->openFile(OPENMODE_READ, text)) << "the connection is still open";
    EXPECT_EQ(text, "file 3 opened OPENMODE_READ");
}

// The interfaces of the stubs that the server ends of this process's connections keep, in order.
std::vector<std::string> ServerStubs() {
    std::vector<std::string> names;
    for (const relay::ConnectionStatus& connection : relay::TakeProcessStatus().connections) {
        // Client and server run in this one process, so its status lists both ends of each
        // connection. Without this filter the client ends would be looked at too.
        if (!connection.isServer) continue;
        for (const relay::ObjectStatus& stub : connection.stubs) {
            names.push_back(stub.interfaceName);
        }
    }
    // Names from all connections land in one list; sorting makes the comparison independent of the
    // order in which connections and stubs are reported.
    std::sort(names.begin(), names.end());
    return names;
}

// Serves each connection a Depot of its own, as a service that keeps state per client does.
class PerConnectionBroker : public InterfaceBroker {
public:
    // The registered implementation arrives as the unnamed last parameter and is ignored. The
    // servant is passed on unchanged, so the stub keeps the registered servant as its key while
    // its calls go to the new Service.
    StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                          std::shared_ptr<IDepot>) override {
        auto own = std::make_shared<Service>();
        // Stored as a weak_ptr, so the stub becomes the owner of the Service and made[i].expired()
        // tells whether that stub has let go. It must be stored before own is moved away below.
        made.push_back(own);
        return InterfaceBroker::makeDepotStub(servant, objectId, std::move(connection),
                                              std::move(brokers), std::move(own));
    }
    std::vector<std::weak_ptr<IDepot>> made;
};

TEST_P(OverTransport, PerConnectionDepotIsOneStubThatGoesWithTheProxy) {
    auto holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<PerConnectionBroker>();
    // The holder keeps owning the broker; this raw pointer is valid as long as the test holds the
    // holder and leaves its broker in place.
    auto* broker = static_cast<PerConnectionBroker*>(holder->broker.get());
    Service::RegisterWith(std::make_shared<Service>(), holder);

    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_TRUE(depot);
    depot->method7(4);
    // One connect followed by one call must have made one implementation. If the stub were made
    // anew for a later call, the state written by method7 would be split over several objects.
    ASSERT_EQ(broker->made.size(), 1u);
    EXPECT_EQ(std::static_pointer_cast<Service>(broker->made[0].lock())->seven, 4)
        << "the connection's own Depot serves it";
    std::shared_ptr<IFile> file = depot->getFile(3);
    ASSERT_TRUE(file);
    EXPECT_EQ(ServerStubs(), (std::vector<std::string>{"Depot", "File"}));

    // Only the Depot part should go: the list shrinks from Depot and File to File, and the
    // per-connection Service ends with its stub although the connection stays open for the file.
    depot.reset();
    EXPECT_TRUE(Eventually([] { return ServerStubs() == std::vector<std::string>{"File"}; }))
        << ServerStubs().size() << " stubs";
    EXPECT_TRUE(Eventually([&] { return broker->made[0].expired(); }))
        << "the connection's Depot is still kept";
    std::string text;
    EXPECT_TRUE(file->openFile(OPENMODE_READ, text)) << "the connection is still open";
}

TEST_P(OverTransport, ConnectingTwiceOnOneConnectionCountsTwoReferences) {
    std::weak_ptr<IDepot> served = RegisterNew();
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_TRUE(depot);
    auto handler = HandlerOf(depot);
    ASSERT_TRUE(handler);
    // A second connect call on the same connection: the same proxy, counted once more.
    auto reply = SendConnectCall(handler);
    ASSERT_TRUE(reply);
    // Decoding a reference to an object this connection already has a proxy for returns that same
    // proxy. The reply must be decoded before it is freed, since the bytes are read from it.
    auto again = DepotMarshaller::Decode(reply, handler, MakeInterfaceBrokers());
    handler->Free(std::move(reply));
    EXPECT_EQ(again, depot);
    // Drops just the second pointer. The proxy lives on through depot, so nothing is given back to
    // the server yet.
    again.reset();
    // Keeps the connection open past depot.reset(). Otherwise the stub could vanish with the
    // connection, and the test would pass even if just one of the two references were returned.
    std::shared_ptr<IFile> file = depot->getFile(1);
    depot.reset();
    // The proxy gave back both references at once: no stub keeps the implementation.
    EXPECT_TRUE(Eventually([&] { return served.use_count() == 1; })) << served.use_count();
}

TEST_P(OverTransport, ReplacedRegistrationServesNoStubForTheEarlierServant) {
    Service::Register(std::make_shared<Service>());
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_TRUE(depot);
    auto handler = HandlerOf(depot);
    ASSERT_TRUE(handler);
    auto file = depot->getFile(2);  // keeps the connection
    depot.reset();

    // Held here, so that its owners can be counted: this variable and the connector make 2. A
    // third would be a stub wrongly made on the old connection.
    auto second = std::make_shared<Service>();
    Service::Register(second);
    // This connection was made for the first servant: a connect call on it now finds no object,
    // rather than a stub keyed as the first servant that serves the second.
    Records records;
    auto reply = SendConnectCall(handler);
    EXPECT_FALSE(reply);
    handler->Free(std::move(reply));
    EXPECT_EQ(second.use_count(), 2) << "only the connector and this test hold the second";
    // A new connection is made for whichever servant is registered at that time, so the value 5
    // has to arrive in second.
    auto fresh = Connect();
    ASSERT_TRUE(fresh) << "a new connection is served by the second";
    fresh->method7(5);
    EXPECT_EQ(second->seven, 5);
}

TEST_P(OverTransport, ConnectSendsNineZeroBytesAndEachConnectHasItsOwnHolder) {
    // A Depot stub that keeps the bytes of every connect call it answers.
    struct Recorded {
        // Guards requests, since the stub may append on a runtime thread while the test reads the
        // list.
        std::mutex mutex;
        std::vector<std::vector<unsigned char>> requests;
    };
    auto recorded = std::make_shared<Recorded>();
    class RecordingStub : public DepotStub {
    public:
        RecordingStub(std::shared_ptr<Recorded> recorded, void* servant, int objectId,
                      HandlerPtr connection, std::shared_ptr<InterfaceBrokers> brokers,
                      std::shared_ptr<IDepot> implementation)
            : DepotStub(servant, objectId, std::move(connection), std::move(brokers),
                        std::move(implementation)),
              recorded_(std::move(recorded)) {}
        // Copies the whole buffer from Data() up to Size(), whatever the read position, and does
        // so before the request is moved to the real stub. The lock covers the copy alone, not the
        // handling of the call.
        StreamPtr Receive(StreamPtr request, HandlerPtr handler) override {
            {
                std::lock_guard<std::mutex> lock(recorded_->mutex);
                recorded_->requests.emplace_back(request->Data(),
                                                 request->Data() + request->Size());
            }
            return DepotStub::Receive(std::move(request), std::move(handler));
        }

    private:
        std::shared_ptr<Recorded> recorded_;
    };
    class RecordingBroker : public InterfaceBroker {
    public:
        explicit RecordingBroker(std::shared_ptr<Recorded> recorded)
            : recorded_(std::move(recorded)) {}
        StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection,
                              BrokersPtr brokers, std::shared_ptr<IDepot> implementation) override {
            return std::make_shared<RecordingStub>(recorded_, servant, objectId,
                                                   std::move(connection), std::move(brokers),
                                                   std::move(implementation));
        }

    private:
        std::shared_ptr<Recorded> recorded_;
    };
    auto holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<RecordingBroker>(recorded);
    Service::RegisterWith(std::make_shared<Service>(), holder);

    std::shared_ptr<IDepot> first;
    std::shared_ptr<IDepot> second;
    // The loopback case uses IDepot::Connect() itself, so the holders compared below are those the
    // library makes. The fixture's Connect() makes a fresh holder per call for the socket.
    if (GetParam() == Transport::Loopback) {
        first = IDepot::Connect();
        second = IDepot::Connect();
    } else {
        first = Connect();
        second = Connect();
    }
    ASSERT_TRUE(first && second);
    {
        std::lock_guard<std::mutex> lock(recorded->mutex);
        // Must come before getFile below: the stub records each request it receives, so that call
        // would add a third entry.
        ASSERT_EQ(recorded->requests.size(), 2u);
        for (const auto& request : recorded->requests) {
            EXPECT_EQ(request, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
    auto firstProxy = std::dynamic_pointer_cast<DepotProxy>(first);
    auto secondProxy = std::dynamic_pointer_cast<DepotProxy>(second);
    ASSERT_TRUE(firstProxy && secondProxy);
    ASSERT_TRUE(firstProxy->GetBrokers() && secondProxy->GetBrokers());
    EXPECT_NE(firstProxy->GetBrokers(), secondProxy->GetBrokers());
    EXPECT_NE(firstProxy->GetBrokers()->broker.get(), secondProxy->GetBrokers()->broker.get());
    // Objects reached through a depot inherit its holder. The file's proxy must carry the very
    // same pointer, not an equal copy.
    auto file = std::dynamic_pointer_cast<FileProxy>(first->getFile(4));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetBrokers(), firstProxy->GetBrokers()) << "one holder per connection's tree";
}

TEST_F(ConnectTest, RegisteringHandsTheRuntimeTheProtocolChecksum) {
    // The connector outlives a single test, so an earlier registration may have left the checksum
    // set. Overwriting it first shows that the value read below comes from this Register call.
    IDepotConnector::Instance()->SetProtocolChecksum("");
    Service::Register(std::make_shared<Service>());
    EXPECT_EQ(IDepotConnector::Instance()->GetProtocolChecksum(),
              "DDCC2352C5D1634BDD27E2A40692A75C");
}

TEST_F(ConnectTest, HolderWithoutBrokerIsRefusedWithOneRecord) {
    auto empty = std::make_shared<InterfaceBrokers>();
    // Covers both forms of a missing broker: no holder at all, and a holder whose broker pointer
    // is null. Each must give the same single record, so Records is created anew in each round.
    for (const auto& holder : {std::shared_ptr<InterfaceBrokers>(), empty}) {
        Records records;
        EXPECT_FALSE(IDepot::ConnectUsingBrokers(holder));
        const auto fatal = records.Fatal("DEPOTI");
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(fatal[0].message, "The holder has no interface broker: refused");
        EXPECT_EQ(fatal[0].function, "vexo::iface::depoti::IDepot::ConnectUsingBrokers");
        EXPECT_EQ(fatal[0].file, "depoticonnector.cpp");
        EXPECT_EQ(fatal[0].code, 11504);
    }
    for (const auto& holder : {std::shared_ptr<InterfaceBrokers>(), empty}) {
        Records records;
        Service::RegisterWith(std::make_shared<Service>(), holder);
        // A refused registration must leave nothing behind: no stored implementation, and no
        // endpoint a client could reach, which is why connecting throws instead of returning an
        // empty pointer.
        EXPECT_FALSE(IDepotConnector::Instance()->RegisteredImplementation());
        EXPECT_THROW(IDepot::Connect(), relay::ConnectError) << "nothing was registered";
        const auto fatal = records.Fatal("DEPOTI");
        ASSERT_EQ(fatal.size(), 1u);
        EXPECT_EQ(fatal[0].message, "The holder has no interface broker: refused");
        EXPECT_EQ(fatal[0].function, "vexo::iface::depoti::IDepot::RegisterServerUsingBrokers");
    }
}

// The caller empties its holder after registering with it: the service refuses the connect call
// with a record instead of dying on the runtime's thread, and goes on serving.
TEST_P(OverTransport, BrokerEmptiedAfterRegisteringIsRefusedAtTheConnectCall) {
    auto holder = MakeInterfaceBrokers();
    Service::RegisterWith(std::make_shared<Service>(), holder);
    // The connector shares the holder with the caller, so taking the broker out here empties the
    // holder the server will use at the next connect.
    std::unique_ptr<InterfaceBroker> taken = std::move(holder->broker);
    Records records;
    EXPECT_FALSE(Connect());
    const auto fatal = records.Fatal("DEPOTI");
    // Two records, as both ends log in this process: first the server's refusal, then the client
    // noticing that it got no reply.
    ASSERT_EQ(fatal.size(), 2u) << records.Text();
    EXPECT_EQ(fatal[0].message, "The holder has no interface broker: refused");
    EXPECT_EQ(fatal[0].function, "vexo::iface::depoti::IDepotConnector::RegisterServer");
    EXPECT_EQ(fatal[1].message, "The connection was lost unexpectedly during the connect call");

    // Refilling the same holder is enough; no second registration is needed, which shows that the
    // refusal left the endpoint open.
    holder->broker = std::move(taken);
    std::shared_ptr<IDepot> depot = Connect();
    ASSERT_TRUE(depot) << "the service still serves";
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
}

TEST_P(OverTransport, WholeFlowAndEveryImplementationGoesAtTheEnd) {
    // Taken as a baseline, because a Depot of an earlier test may still be counted. The last check
    // compares with this number instead of zero.
    const int depotsBefore = fakes::Depot::live;
    std::weak_ptr<IDepot> served;
    Service* service = nullptr;
    {
        auto implementation = std::make_shared<Service>();
        // A plain pointer, so it adds no owner and use of it cannot keep the implementation alive.
        // It may be read only until Unregister() below.
        service = implementation.get();
        served = implementation;
        Service::Register(implementation);
    }
    ASSERT_FALSE(served.expired()) << "the connector keeps the registered implementation";

    Records records;
    {
        std::shared_ptr<IDepot> depot = Connect();
        ASSERT_TRUE(depot);

        depot->method2("hello");
        EXPECT_EQ(service->text, "hello");

        std::shared_ptr<IFile> file = depot->getFile(7);
        ASSERT_TRUE(file);
        // Starts with other text so that the check shows the call really wrote its output
        // parameter; out below starts at -5 for the same reason.
        std::string text = "stale";
        EXPECT_TRUE(file->openFile(OPENMODE_READ, text));
        EXPECT_EQ(text, "file 7 opened OPENMODE_READ");
        EXPECT_FALSE(file->openFile(OPENMODE_WRITE, text));
        file->method21(OPENMODE_EXCLUSIVEREAD);
        EXPECT_EQ(fakes::File::lastMode, OPENMODE_EXCLUSIVEREAD);
        EXPECT_FALSE(depot->getFile(-1)) << "an empty IFile crosses as an empty pointer";

        int out = -5;
        auto created = depot->createFile(FILETYPE_JDFJMF, out);
        EXPECT_TRUE(created);
        EXPECT_EQ(out, 102);
        auto named = depot->createFileWithName(FILETYPE_SPOOL, "job.prn", out);
        EXPECT_TRUE(named);
        EXPECT_EQ(out, 1007);

        EXPECT_EQ(depot->getFileName(FILETYPE_BITMAP, "x", 5), "x.FILETYPE_BITMAP.5");
        depot->method7(7);
        depot->method8(-8);
        EXPECT_EQ(service->seven, 7);
        EXPECT_EQ(service->eight, -8);
        depot->method9(FilesList{3, -4});
        EXPECT_EQ(service->files, (FilesList{3, -4}));
        EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");

        // The callbacks run the other way: the service calls the client's listener during
        // method11. The checks right after it rely on those nested calls being finished when
        // method11 returns.
        auto listener = std::make_shared<fakes::RecoveryListener>(FILETYPE_SPOOL);
        depot->method11(listener);
        EXPECT_TRUE(service->listenerSeen);
        EXPECT_TRUE(listener->sessionSeen);
        EXPECT_TRUE(listener->persistency);
        ASSERT_EQ(listener->filesListener->calls, 1);
        // An ASSERT, since the next lines index files[0] and files[1].
        ASSERT_EQ(listener->filesListener->files.size(), 2u);
        EXPECT_EQ(listener->filesListener->files[0], RecoveredFile(11, "a-FILETYPE_SPOOL", 1.5));
        EXPECT_EQ(listener->filesListener->files[1], RecoveredFile(12, "b-FILETYPE_SPOOL", 2.5));
        EXPECT_TRUE(listener->filesListener->flag1);
        EXPECT_FALSE(listener->filesListener->flag2);

        depot->method11(nullptr);
        EXPECT_FALSE(service->listenerSeen) << "an empty listener reaches the service as empty";
    }
    // Checked after the inner scope has closed, so a record written while the proxies were being
    // dropped would be caught as well.
    EXPECT_TRUE(records.WithTag("DEPOTI").empty());

    Service::Unregister();
    EXPECT_FALSE(IDepotConnector::Instance()->RegisteredImplementation());
    EXPECT_TRUE(Eventually([&] { return served.expired(); }));
    // Callback objects and files have to go too, not just the service. A reference cycle between
    // the two ends would keep one of these counters above zero until Eventually gives up.
    EXPECT_TRUE(Eventually([] {
        return fakes::File::live == 0 && fakes::Session::live == 0 &&
               fakes::RecoveryListener::live == 0 && fakes::FilesListener::live == 0;
    }));
    // The last owner may still be running the destructor on a runtime thread.
    EXPECT_TRUE(Eventually([&] { return fakes::Depot::live == depotsBefore; }));
}

TEST_F(ConnectTest, UnregisteringLetsGoWhileEarlierStubsKeepTheImplementation) {
    std::weak_ptr<IDepot> served;
    {
        auto implementation = std::make_shared<Service>();
        served = implementation;
        Service::Register(implementation);
    }
    // This connection's stub becomes the second owner. After Unregister() it is the last one, so
    // calls still work, and dropping the proxy ends the implementation.
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    Service::Unregister();
    EXPECT_FALSE(IDepotConnector::Instance()->RegisteredImplementation());
    EXPECT_FALSE(served.expired()) << "the Depot stub of the open connection keeps it";
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");
    depot.reset();
    EXPECT_TRUE(Eventually([&] { return served.expired(); }));
}

// A connector that goes while registered closes its endpoint before it lets go of its
// implementation: the implementation's destructor, user code, runs once no client can reach the
// connector any more, and the name is free for another server by then.
TEST_F(ConnectTest, AConnectorThatGoesClosesItsEndpointBeforeItReleasesTheImplementation) {
    // Reports its own end through a callback run in the destructor, the moment at which the state
    // of the connector can be observed.
    class Probed : public Service {
    public:
        explicit Probed(std::function<void()> onDestroyed) : onDestroyed_(std::move(onDestroyed)) {}
        ~Probed() override { onDestroyed_(); }

    private:
        std::function<void()> onDestroyed_;
    };
    // Declared outside the inner block so that it outlives the connector under test and is usable
    // from the callback.
    auto other = std::make_shared<IDepotConnector>();
    bool destroyed = false;
    // Three outcomes stay apart: "not tried" if the callback did not run, an error text if the
    // name was still held, and empty on success.
    std::string nameTaken = "not tried";
    {
        auto connector = std::make_shared<IDepotConnector>();
        // The Probed object is passed as a temporary, so the connector is its sole owner and the
        // end of this block destroys both, connector first.
        connector->RegisterServer(std::make_shared<Probed>([&] {
                                      destroyed = true;
                                      // Destructors are noexcept by default, so an exception
                                      // leaving this callback would end the process. It is turned
                                      // into text for the check below.
                                      try {
                                          other->RegisterServer(std::make_shared<Service>(), false,
                                                                MakeInterfaceBrokers());
                                          nameTaken.clear();
                                          other->UnregisterServer();
                                      } catch (const std::exception& error) {
                                          nameTaken = error.what();
                                      }
                                  }),
                                  false, MakeInterfaceBrokers());
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(nameTaken, "") << "the gone connector still held the name";
}

TEST_F(ConnectTest, NobodyRegisteredGivesConnectError) {
    try {
        IDepot::Connect();
        // Reached when Connect() returns without throwing. An exception of another type passes the
        // handler and is reported by gtest as a failure.
        FAIL() << "connected to nobody";
    } catch (const relay::ConnectError& error) {
        EXPECT_NE(std::string(error.what()).find("DEPOTI"), std::string::npos) << error.what();
    }
}

TEST_F(ConnectTest, ConnectTwiceMakesTwoConnections) {
    Service::Register(std::make_shared<Service>());
    auto first = IDepot::Connect();
    auto second = IDepot::Connect();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Unlike a repeated connect call on one connection, which yields the same proxy, each
    // IDepot::Connect() opens a connection with a proxy of its own.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(IDepotConnector::Instance()->ConnectionCount(), 2u);
    EXPECT_EQ(first->getJdfJmfDisk(), second->getJdfJmfDisk());
}

TEST_F(ConnectTest, TracesOnlyFromLevelTwo) {
    Service::Register(std::make_shared<Service>());
    struct Case {
        int level;
        std::size_t traces;
    };
    // From level 2 on the expected 3 are one each from Connect, ConnectUsingBrokers and
    // UnregisterServer. Register also runs inside the recorded stretch and adds no trace, or the
    // count would be 4.
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 3}, Case{3, 3}}) {
        kio::SetTraceLevel(c.level);
        Records records;
        IDepot::Connect();
        IDepot::ConnectUsingBrokers(MakeInterfaceBrokers());
        Service::Unregister();
        // Registers again so that the Connect() of the next round finds a server.
        Service::Register(std::make_shared<Service>());
        kio::SetTraceLevel(0);
        std::vector<kio::Record> traces;
        for (const auto& r : records.WithTag("DEPOTI")) {
            // The tag is shared by all kinds of record, so the traces are picked out before
            // counting.
            if (r.kind == kio::Kind::Trace) traces.push_back(r);
        }
        ASSERT_EQ(traces.size(), c.traces) << "level " << c.level;
        // Without this the indexing below would run on an empty list for levels 0 and 1.
        if (c.traces == 0) continue;
        EXPECT_EQ(traces[0].function, "vexo::iface::depoti::IDepot::Connect");
        EXPECT_EQ(traces[1].function, "vexo::iface::depoti::IDepot::ConnectUsingBrokers");
        EXPECT_EQ(traces[2].function, "vexo::iface::depoti::IDepot::UnregisterServer");
        for (const auto& t : traces) {
            EXPECT_EQ(t.file, "depoticonnector.cpp");
            EXPECT_EQ(t.message, "");
            EXPECT_GT(t.line, 0);
        }
    }
}

TEST_F(ConnectTest, UnregisterWithoutRegistrationStillAsksTheRuntimeOnce) {
    Service::Unregister();  // whatever an earlier test left
    kio::SetTraceLevel(3);
    // Created after the first Unregister(), so that call is not counted. The loop then expects
    // exactly one pass to the runtime, even with nothing to undo.
    Records records;
    Service::Unregister();
    kio::SetTraceLevel(0);
    int runtimeCalls = 0;
    for (const auto& r : records.WithTag("RELAY")) {
        if (r.function == "vexo::basekit::relay::Connector::UnregisterServerImpl") {
            ++runtimeCalls;
            EXPECT_EQ(r.message, "nothing was registered");
        }
    }
    EXPECT_EQ(runtimeCalls, 1);
    EXPECT_FALSE(IDepotConnector::Instance()->RegisteredImplementation());
}

TEST_F(ConnectTest, RegisteringAgainReplacesTheImplementation) {
    std::weak_ptr<IDepot> first;
    {
        auto implementation = std::make_shared<Service>();
        first = implementation;
        Service::Register(implementation);
    }
    auto second = std::make_shared<Service>();
    Service::Register(second);
    // Checked without polling: no client connected, so no stub holds the first one and replacing
    // it drops the last owner at once.
    EXPECT_TRUE(first.expired()) << "the connector lets go of the one stored before";
    EXPECT_EQ(IDepotConnector::Instance()->RegisteredImplementation(), second);
    auto depot = IDepot::Connect();
    ASSERT_TRUE(depot);
    depot->method7(42);
    EXPECT_EQ(second->seven, 42);
}

// --- Brokers of the caller's ---

class CountingClientBroker : public InterfaceBroker {
public:
    // The counter belongs to the caller and has to outlive the last connect made through this
    // broker, since the broker keeps just its address.
    explicit CountingClientBroker(int* made) : made_(made) {}
    ProxyPtr makeDepotProxy(int objectId, HandlerPtr connection, BrokersPtr brokers) override {
        ++*made_;
        return InterfaceBroker::makeDepotProxy(objectId, std::move(connection), std::move(brokers));
    }

private:
    int* made_;
};

class CountingServerBroker : public InterfaceBroker {
public:
    explicit CountingServerBroker(int* made) : made_(made) {}
    StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                          std::shared_ptr<IDepot> implementation) override {
        ++*made_;
        return InterfaceBroker::makeDepotStub(servant, objectId, std::move(connection),
                                              std::move(brokers), std::move(implementation));
    }

private:
    int* made_;
};

// Broker needs a constructor taking int*. The holder owns the broker, and the counter stays with
// the test.
template <class Broker>
std::shared_ptr<InterfaceBrokers> HolderWith(int* made) {
    auto holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<Broker>(made);
    return holder;
}

TEST_F(ConnectTest, CallersBrokersMakeTheFirstProxyAndStub) {
    int stubsMade = 0;
    int proxiesMade = 0;
    Service::RegisterWith(std::make_shared<Service>(),
                          HolderWith<CountingServerBroker>(&stubsMade));
    auto depot = IDepot::ConnectUsingBrokers(HolderWith<CountingClientBroker>(&proxiesMade));
    ASSERT_TRUE(depot);
    EXPECT_EQ(proxiesMade, 1);
    EXPECT_EQ(stubsMade, 1);
    EXPECT_EQ(depot->getJdfJmfDisk(), "/depot/jdfjmf");

    auto plain = IDepot::Connect();
    // The second connect leaves proxiesMade at 1, as the client's broker was given for the first
    // connect alone, while stubsMade goes to 2 because the server's broker belongs to the
    // registration.
    EXPECT_EQ(proxiesMade, 1) << "Connect() uses a default holder of its own";
    EXPECT_EQ(stubsMade, 2) << "each connection's Depot stub comes from the registered broker";
}

// --- Versions: a Depot stub that answers the connect call with a version of its own ---

class VersionStub : public relay::IStub {
public:
    // Wraps a real Depot stub. The implementation and brokers are kept beside it because the
    // connect reply is written here and has to encode a reference to that implementation.
    VersionStub(std::shared_ptr<relay::IStub> inner, std::string version,
                std::shared_ptr<IDepot> implementation, std::shared_ptr<InterfaceBrokers> brokers)
        : inner_(std::move(inner)),
          version_(std::move(version)),
          implementation_(std::move(implementation)),
          brokers_(std::move(brokers)) {}

    // Identity and reference counts are those of the inner stub, so the connection sees one object
    // and the counts are not split between wrapper and inner stub.
    int GetObjectId() override { return inner_->GetObjectId(); }
    void* GetImplementation() override { return inner_->GetImplementation(); }
    void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
    int DecreaseReferenceCount(int count) override { return inner_->DecreaseReferenceCount(count); }
    bool IsValid() override { return true; }

    std::shared_ptr<relay::ByteStream> Receive(
        std::shared_ptr<relay::ByteStream> request,
        std::shared_ptr<relay::ConnectionHandler> connection) override {
        // Remembered because the next two reads move the position. Skipping 1 byte and decoding an
        // int gives the call number: 0 is the connect call, anything else is rewound and handled
        // by the inner stub as if untouched.
        const unsigned start = request->Position();
        request->Read(1);
        if (relay::IntMarshaller::Decode(request, connection) != 0) {
            request->Seek(start);
            return inner_->Receive(request, connection);
        }
        if (version_ == "<none>") return nullptr;  // no reply to the connect call
        // The reply holds the Depot reference followed by the version text, so both sizes are
        // added up front. The Encode calls must keep that order, which is the one the client reads
        // them in.
        auto reply = connection->Allocate(DepotMarshaller::SizeOf(implementation_) +
                                          relay::StringMarshaller::SizeOf(version_));
        connection->Free(request);
        DepotMarshaller::Encode(reply, implementation_, connection, brokers_);
        relay::StringMarshaller::Encode(reply, version_, connection);
        return reply;
    }

private:
    std::shared_ptr<relay::IStub> inner_;
    std::string version_;
    std::shared_ptr<IDepot> implementation_;
    std::shared_ptr<InterfaceBrokers> brokers_;
};

class VersionBroker : public InterfaceBroker {
public:
    explicit VersionBroker(std::string version) : version_(std::move(version)) {}
    StubPtr makeDepotStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                          std::shared_ptr<IDepot> implementation) override {
        // Implementation and brokers are copied into the inner stub here and moved only into the
        // wrapper below; moving them earlier would leave the wrapper with empty pointers.
        auto inner =
            InterfaceBroker::makeDepotStub(servant, objectId, connection, brokers, implementation);
        return std::make_shared<VersionStub>(std::move(inner), version_, std::move(implementation),
                                             std::move(brokers));
    }

private:
    std::string version_;
};

TEST_F(ConnectTest, VersionsAreComparedExactly) {
    struct Case {
        std::string version;
        bool mismatch;
    };
    // "0.1" and "0.1.0 " with a trailing space guard against a comparison by prefix or with
    // trimming: both must count as different from 0.1.0.
    const Case cases[] = {{"0.1.0", false}, {"0.2.0", true}, {"0.1", true}, {"0.1.0 ", true}};
    for (const Case& c : cases) {
        auto holder = std::make_shared<InterfaceBrokers>();
        holder->broker = std::make_unique<VersionBroker>(c.version);
        Service::RegisterWith(std::make_shared<Service>(), holder);
        Records records;
        auto depot = IDepot::Connect();
        EXPECT_TRUE(depot) << "the proxy is returned also after a mismatch";
        // Takes every DEPOTI record, not just fatal ones, so a matching version has to stay
        // entirely silent.
        const auto fatal = records.WithTag("DEPOTI");
        if (!c.mismatch) {
            EXPECT_TRUE(fatal.empty()) << c.version;
        } else {
            ASSERT_EQ(fatal.size(), 1u) << c.version;
            EXPECT_EQ(fatal[0].message,
                      "Server version differs from client version (" + c.version + " != 0.1.0)");
            EXPECT_EQ(fatal[0].code, 11504);
            EXPECT_EQ(fatal[0].severity, 1);
            EXPECT_EQ(fatal[0].function, "vexo::iface::depoti::IDepotConnector::Connect");
            EXPECT_EQ(fatal[0].file, "depoticonnector.cpp");
        }
        // The proxy goes before the registration, so each round begins without the connection of
        // the one before.
        depot.reset();
        Service::Unregister();
    }
}

// A version comes from the other end of the connection. Used as a printf format, %s would read
// arguments that do not exist and %n would write to memory, so the text must show up in the record
// character for character.
TEST_F(ConnectTest, VersionTextIsNeverUsedAsAFormat) {
    auto holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<VersionBroker>("%s%n%s");
    Service::RegisterWith(std::make_shared<Service>(), holder);
    Records records;
    auto depot = IDepot::Connect();
    const auto fatal = records.WithTag("DEPOTI");
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].message, "Server version differs from client version (%s%n%s != 0.1.0)");
}

TEST_F(ConnectTest, EmptyConnectReplyGivesOneRecordAndNoProxy) {
    auto holder = std::make_shared<InterfaceBrokers>();
    // This value makes VersionStub return an empty reply. The client must then return no proxy and
    // log one record, not try to decode a version.
    holder->broker = std::make_unique<VersionBroker>("<none>");
    Service::RegisterWith(std::make_shared<Service>(), holder);
    Records records;
    EXPECT_FALSE(IDepot::Connect());
    const auto fatal = records.WithTag("DEPOTI");
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_EQ(fatal[0].code, 11504);
    EXPECT_EQ(fatal[0].function, "vexo::iface::depoti::IDepotConnector::Connect");
    // Matches a fragment only, so the rest of the message can be reworded without breaking this
    // test.
    EXPECT_NE(fatal[0].message.find("connect call"), std::string::npos);
}

}  // namespace
