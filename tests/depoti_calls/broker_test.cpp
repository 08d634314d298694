// The default broker, and brokers that replace one operation for a whole connection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call_support.h"

namespace calltest {
namespace {

// These tests pin down how an InterfaceBroker turns implementations into stubs, object ids into
// proxies, and stubs back into implementations, and how a derived broker changes one of those
// steps. The first part checks the default broker against scripted connections. The later part
// puts a derived broker into an InterfaceBrokers holder, connects a client and a server end, and
// checks by type and by count that the replaced operation is used while the others keep their
// defaults. The holder is what stubs, proxies and marshallers are given, so replacing its broker
// affects each reference encoded or decoded with that holder.
TEST(MakeInterfaceBrokers, EveryCallMakesItsOwnHolderAndBroker) {
    auto first = MakeInterfaceBrokers();
    auto second = MakeInterfaceBrokers();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->broker && second->broker);
    EXPECT_NE(first, second);
    EXPECT_NE(first->broker.get(), second->broker.get());
}

// Each get-instance accepts only the stubs of its own interface: a 5 x 5 table.
TEST(DefaultBroker, GetInstanceAcceptsOnlyItsOwnStubClass) {
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto brokers = MakeInterfaceBrokers();
    InterfaceBroker& broker = *brokers->broker;
    auto journal = std::make_shared<Journal>();

    auto depot = std::make_shared<Depot>(journal);
    auto listener = std::make_shared<RecoveryListener>(journal);
    auto session = std::make_shared<Session>(journal);
    auto filesListener = std::make_shared<FilesListener>(journal);
    auto file = std::make_shared<File>(1, journal);
    // Row i pairs a stub with the address of its implementation and has object id i + 1. The order
    // must match that of the lookups below, because the test finds the matching pair by equal
    // index.
    const std::vector<std::pair<std::shared_ptr<relay::IStub>, void*>> stubs = {
        {broker.makeDepotStub(depot.get(), 1, handler, brokers, depot), depot.get()},
        {broker.makeFileRecoveryListenerStub(listener.get(), 2, handler, brokers, listener),
         listener.get()},
        {broker.makeFileRecoverySessionStub(session.get(), 3, handler, brokers, session),
         session.get()},
        {broker.makeFilesRecoveredListenerStub(filesListener.get(), 4, handler, brokers,
                                               filesListener),
         filesListener.get()},
        {broker.makeFileStub(file.get(), 5, handler, brokers, file), file.get()},
    };
    // What each get-instance gives for a stub, as the address of the implementation.
    const std::vector<std::function<void*(const std::shared_ptr<relay::IStub>&)>> lookups = {
        [&](const auto& stub) -> void* { return broker.getDepotInstance(stub).get(); },
        [&](const auto& stub) -> void* {
            return broker.getFileRecoveryListenerInstance(stub).get();
        },
        [&](const auto& stub) -> void* {
            return broker.getFileRecoverySessionInstance(stub).get();
        },
        [&](const auto& stub) -> void* {
            return broker.getFilesRecoveredListenerInstance(stub).get();
        },
        [&](const auto& stub) -> void* { return broker.getFileInstance(stub).get(); },
    };
    for (std::size_t lookup = 0; lookup < lookups.size(); ++lookup) {
        for (std::size_t stub = 0; stub < stubs.size(); ++stub) {
            SCOPED_TRACE("lookup " + std::to_string(lookup) + ", stub " + std::to_string(stub));
            ASSERT_TRUE(stubs[stub].first);
            EXPECT_EQ(stubs[stub].first->GetObjectId(), static_cast<int>(stub) + 1);
            // Lookup 2 with stub 2 must give the address of session, while lookup 2 with stub 4
            // must give null. Addresses are compared as void*, which works because each
            // implementation has its interface as its first base; putting another base before it
            // could shift the pointer.
            EXPECT_EQ(lookups[lookup](stubs[stub].first),
                      lookup == stub ? stubs[stub].second : nullptr);
        }
        // A null stub is an accepted input for each lookup and gives null.
        EXPECT_EQ(lookups[lookup](nullptr), nullptr);
    }
    handler->Close();
}

TEST(DefaultBroker, MakeProxyMakesTheInterfacesProxyKeepingConnectionAndHolder) {
    auto script = relay::ScriptedConnection::Make(false, {"depoti"});
    auto handler = script->Handler();
    auto brokers = MakeInterfaceBrokers();
    InterfaceBroker& broker = *brokers->broker;
    // Taken before any proxy exists, as the baseline for both use counts below.
    const long before = brokers.use_count();
    {
        auto depot = broker.makeDepotProxy(3, handler, brokers);
        auto listener = broker.makeFileRecoveryListenerProxy(4, handler, brokers);
        auto session = broker.makeFileRecoverySessionProxy(5, handler, brokers);
        auto filesListener = broker.makeFilesRecoveredListenerProxy(6, handler, brokers);
        auto file = broker.makeFileProxy(7, handler, brokers);
        EXPECT_TRUE(std::dynamic_pointer_cast<DepotProxy>(depot));
        EXPECT_TRUE(std::dynamic_pointer_cast<FileRecoveryListenerProxy>(listener));
        EXPECT_TRUE(std::dynamic_pointer_cast<FileRecoverySessionProxy>(session));
        EXPECT_TRUE(std::dynamic_pointer_cast<FilesRecoveredListenerProxy>(filesListener));
        EXPECT_TRUE(std::dynamic_pointer_cast<FileProxy>(file));
        EXPECT_EQ(file->GetObjectId(), 7);
        EXPECT_EQ(std::dynamic_pointer_cast<FileProxy>(file)->GetConnectionHandler(), handler);
        // The five proxies are the only new owners here, since the by-value arguments of the make
        // calls are gone by now. A proxy that kept no holder, or two references to it, would
        // change the sum.
        EXPECT_EQ(brokers.use_count(), before + 5) << "each proxy keeps the holder itself";
    }
    EXPECT_EQ(brokers.use_count(), before);
    // The requests are counted after the block because destroying the proxies is what sends them.
    // Exactly five also means that making and casting the proxies sent nothing.
    EXPECT_EQ(script->Requests().size(), 5u) << "each proxy sent its release call";
}

// --- Brokers that replace one operation ---

class CountingDepotProxy : public DepotProxy {
public:
    using DepotProxy::DepotProxy;
};

// Overrides only makeDepotProxy.
class DepotProxyBroker : public InterfaceBroker {
public:
    // The returned type adds no behaviour; it exists so that a dynamic cast can tell a proxy made
    // here from one made by the default broker.
    ProxyPtr makeDepotProxy(int objectId, HandlerPtr connection, BrokersPtr brokers) override {
        ++made;
        return std::make_shared<CountingDepotProxy>(objectId, std::move(connection),
                                                    std::move(brokers));
    }
    std::atomic<int> made{0};
};

class CountingFileStub : public FileStub {
public:
    using FileStub::FileStub;
    // Counts the request, then lets the base class handle it, so calls still reach the
    // implementation.
    StreamPtr Receive(StreamPtr request, HandlerPtr handler) override {
        ++received;
        return FileStub::Receive(std::move(request), std::move(handler));
    }
    // Shared by all instances and not reset between tests, so a test must compare against a value
    // it read beforehand.
    static inline std::atomic<int> received{0};
};

// Overrides only makeFileStub.
class FileStubBroker : public InterfaceBroker {
public:
    StubPtr makeFileStub(void* servant, int objectId, HandlerPtr connection, BrokersPtr brokers,
                         std::shared_ptr<IFile> implementation) override {
        ++made;
        return std::make_shared<CountingFileStub>(servant, objectId, std::move(connection),
                                                  std::move(brokers), std::move(implementation));
    }
    std::atomic<int> made{0};
};

// Builds a holder that owns a new Broker and hands back a plain pointer to it through the
// parameter. The pointer is valid only as long as the holder keeps that broker.
template <class Broker>
std::shared_ptr<InterfaceBrokers> HolderWith(Broker*& broker) {
    auto holder = std::make_shared<InterfaceBrokers>();
    auto owned = std::make_unique<Broker>();
    // Must come before the move, which leaves owned empty.
    broker = owned.get();
    holder->broker = std::move(owned);
    return holder;
}

TEST(OwnBroker, MakeDepotProxyIsUsedForEveryDepotOfTheConnection) {
    DepotProxyBroker* broker = nullptr;
    auto clientBrokers = HolderWith(broker);
    auto journal = std::make_shared<Journal>();
    auto depot = std::make_shared<Depot>(journal);
    {
        // With the connect call, the client decodes the Depot from the reply using clientBrokers,
        // so this first proxy already goes through the replaced operation.
        Connected pair(depot, MakeInterfaceBrokers(), clientBrokers, Handout::ConnectCall);
        ASSERT_TRUE(pair.proxy);
        EXPECT_TRUE(std::dynamic_pointer_cast<CountingDepotProxy>(pair.proxy));
        EXPECT_EQ(broker->made, 1);

        // A second Depot handed out later on the same connection.
        auto another = std::make_shared<Depot>(journal);
        auto stream = pair.server->Allocate(4);
        DepotMarshaller::Encode(stream, another, pair.server, pair.serverBrokers);
        // Copying the bytes into a new stream makes the decoding start at the first byte, whatever
        // the position of the stream just written.
        auto second =
            DepotMarshaller::Decode(StreamOf(Contents(stream)), pair.client, pair.clientBrokers);
        EXPECT_TRUE(std::dynamic_pointer_cast<CountingDepotProxy>(second));
        EXPECT_EQ(broker->made, 2);
        second->method7(2);
        EXPECT_EQ(journal->Last(), "method7(2)");

        // Everything else keeps the default behaviour.
        auto file = pair.proxy->getFile(1);
        EXPECT_TRUE(std::dynamic_pointer_cast<FileProxy>(file));
        EXPECT_EQ(broker->made, 2);
    }
}

TEST(OwnBroker, MakeFileStubIsUsedForEveryFileOfTheConnection) {
    FileStubBroker* broker = nullptr;
    auto serverBrokers = HolderWith(broker);
    auto depot = std::make_shared<Depot>(std::make_shared<Journal>());
    // The counter is static, so only the difference from this value belongs to this test.
    const int receivedBefore = CountingFileStub::received;
    {
        Connected pair(depot, serverBrokers);
        ASSERT_TRUE(pair.proxy);
        int out = 0;
        // Braced initialisers run from left to right, so out ends with the value set by
        // createFileWithName: 200 plus the length of "n", which is 201.
        std::vector<std::shared_ptr<IFile>> files = {
            pair.proxy->getFile(1), pair.proxy->createFile(FILETYPE_SPOOL, out),
            pair.proxy->createFileWithName(FILETYPE_BITMAP, "n", out)};
        EXPECT_EQ(broker->made, 3);
        std::string text;
        for (const auto& file : files) {
            ASSERT_TRUE(file);
            EXPECT_TRUE(file->openFile(OPENMODE_READ, text));
        }
        // Each openFile overwrites text, so the last file's answer remains: "file" followed by its
        // id, 201.
        EXPECT_EQ(text, "file201");
        // One request for each openFile. The files vector still holds the proxies, so none of them
        // has sent its release call yet.
        EXPECT_EQ(CountingFileStub::received - receivedBefore, 3);
        // The default get-instance accepts the derived stub class.
        auto stub =
            pair.server->GetStub(std::dynamic_pointer_cast<FileProxy>(files[0])->GetObjectId());
        // The stub is found on the server end under the id that the client's proxy carries, so
        // both ends use the same object id.
        EXPECT_TRUE(serverBrokers->broker->getFileInstance(stub));
    }
}

// A broker whose make-stub gives nothing leaves nothing to send: the reference goes out empty.
TEST(OwnBroker, MakeStubGivingNothingSendsTheEmptyReference) {
    class NoStubBroker : public InterfaceBroker {
    public:
        StubPtr makeFileStub(void*, int, HandlerPtr, BrokersPtr, std::shared_ptr<IFile>) override {
            return nullptr;
        }
    };
    auto holder = std::make_shared<InterfaceBrokers>();
    holder->broker = std::make_unique<NoStubBroker>();
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    // Has to exist before Encode runs in order to catch its report.
    Records records;
    auto stream = handler->Allocate(4);
    FileMarshaller::Encode(stream, std::make_shared<File>(1, std::make_shared<Journal>()), handler,
                           holder);
    EXPECT_EQ(Contents(stream), Bytes().Int(0));
    const auto all = records.All();
    ASSERT_EQ(all.size(), 1u);
    // No line number is passed, so ExpectFatal only requires a positive one and edits to the
    // marshaller do not break this check.
    ExpectFatal(all[0], "Failed to encode File", "depotimarshaller.cpp",
                "vexo::iface::depoti::FileMarshaller::Encode");
    handler->Close();
}

}  // namespace
}  // namespace calltest
