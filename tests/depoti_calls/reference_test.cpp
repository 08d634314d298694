// Interface references: one stub per object and one proxy per id, the empty reference, and
// references that name nothing usable, for each of the five interfaces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

#include "call_support.h"

namespace calltest {
namespace {

// Bundles what the typed tests need for one interface. The last argument says which end implements
// it: true for the server, false for the client. End turns that flag into the role of its scripted
// connection, so a wrong value here would make the tests run on the opposite end.
template <class M, class I, class StubClass, class ProxyClass, bool ServedByServer>
struct Row {
    using Marshaller = M;
    using Interface = I;
    using Stub = StubClass;
    using Proxy = ProxyClass;
    static constexpr bool kServedByServer = ServedByServer;
};

struct DepotRow : Row<DepotMarshaller, IDepot, DepotStub, DepotProxy, true> {
    // Used in three places: as the name under which the runtime keeps the stub, at the end of the
    // expected record text, and in front of "Marshaller::" in the expected function name. It has
    // to match the class names letter for letter.
    static constexpr const char* kName = "Depot";
    static std::shared_ptr<IDepot> Local() {
        return std::make_shared<Depot>(std::make_shared<Journal>());
    }
};
struct FileRow : Row<FileMarshaller, IFile, FileStub, FileProxy, true> {
    static constexpr const char* kName = "File";
    static std::shared_ptr<IFile> Local() {
        return std::make_shared<File>(1, std::make_shared<Journal>());
    }
};
struct SessionRow : Row<FileRecoverySessionMarshaller, IFileRecoverySession,
                        FileRecoverySessionStub, FileRecoverySessionProxy, true> {
    static constexpr const char* kName = "FileRecoverySession";
    static std::shared_ptr<IFileRecoverySession> Local() {
        return std::make_shared<Session>(std::make_shared<Journal>());
    }
};
struct ListenerRow : Row<FileRecoveryListenerMarshaller, IFileRecoveryListener,
                         FileRecoveryListenerStub, FileRecoveryListenerProxy, false> {
    static constexpr const char* kName = "FileRecoveryListener";
    static std::shared_ptr<IFileRecoveryListener> Local() {
        return std::make_shared<RecoveryListener>(std::make_shared<Journal>());
    }
};
struct FilesListenerRow : Row<FilesRecoveredListenerMarshaller, IFilesRecoveredListener,
                              FilesRecoveredListenerStub, FilesRecoveredListenerProxy, false> {
    static constexpr const char* kName = "FilesRecoveredListener";
    static std::shared_ptr<IFilesRecoveredListener> Local() {
        return std::make_shared<FilesListener>(std::make_shared<Journal>());
    }
};

// An interface served on the same end as R's.
template <class R>
struct OtherOf;
template <>
struct OtherOf<DepotRow> {
    using type = FileRow;
};
template <>
struct OtherOf<FileRow> {
    using type = DepotRow;
};
template <>
struct OtherOf<SessionRow> {
    using type = FileRow;
};
// The two listeners are paired with each other because they are the rows served by the client.
// With a server-side partner, encoding the foreign object on this end would give id 0 and a
// record, and no foreign stub to test with.
template <>
struct OtherOf<ListenerRow> {
    using type = FilesListenerRow;
};
template <>
struct OtherOf<FilesListenerRow> {
    using type = ListenerRow;
};

// Runs every test body once per row, so nothing in a body may rely on one interface's methods. The
// records are a fixture member and so outlive the ends that a body creates.
template <class R>
class References : public testing::Test {
protected:
    using M = typename R::Marshaller;
    using I = typename R::Interface;

    // An end of a scripted connection: the one that serves the interface or the other one.
    struct End {
        // Comparing the two flags picks the role. For Depot, End(true) is the server side; for
        // FileRecoveryListener, End(true) compares true with false and becomes the client side,
        // which is where that listener is implemented.
        explicit End(bool serving)
            : script(relay::ScriptedConnection::Make(serving == R::kServedByServer, {"depoti"})),
              handler(script->Handler()),
              brokers(MakeInterfaceBrokers()) {}
        // Closes the handler while the script and the brokers still exist, since members are
        // destroyed after this body.
        ~End() { handler->Close(); }

        // Allocated by SizeOf: a size other than the four bytes written shows in the bytes
        // (or throws), so every encoding checked here checks SizeOf too.
        Bytes Encode(const std::shared_ptr<I>& value) {
            auto stream = handler->Allocate(M::SizeOf(value));
            M::Encode(stream, value, handler, brokers);
            return Contents(stream);
        }
        std::shared_ptr<I> Decode(int objectId) {
            return M::Decode(StreamOf(Bytes().Int(objectId)), handler, brokers);
        }

        std::shared_ptr<relay::ScriptedConnection> script;
        std::shared_ptr<relay::ConnectionHandler> handler;
        std::shared_ptr<InterfaceBrokers> brokers;
    };

    // An encoded reference is one little-endian 32-bit id, so the bytes must number at least four.
    static int IdOf(const Bytes& bytes) { return relay::le::GetI32(bytes.data()); }

    // The expected text and function are built from the row: for File and "Decode" they are
    // "Failed to decode File" and "vexo::iface::depoti::FileMarshaller::Decode". A count other
    // than one leaves this helper at once, before the list is cleared.
    void ExpectOneRecord(const std::string& what, const std::string& operation) {
        const auto all = records.All();
        ASSERT_EQ(all.size(), 1u);
        ExpectFatal(all[0], what + R::kName, "depotimarshaller.cpp",
                    std::string("vexo::iface::depoti::") + R::kName + "Marshaller::" + operation);
        records.Clear();
    }

    Records records;
};

using Rows = testing::Types<DepotRow, FileRow, SessionRow, ListenerRow, FilesListenerRow>;
TYPED_TEST_SUITE(References, Rows);

TYPED_TEST(References, SameObjectTwiceGivesOneStubAndOneId) {
    typename TestFixture::End serving(true);
    auto object = TypeParam::Local();
    const Bytes first = serving.Encode(object);
    const Bytes second = serving.Encode(object);
    // The id is the whole encoding, so equal bytes mean that the second encoding found the first
    // stub.
    EXPECT_EQ(first, second);
    EXPECT_EQ(serving.handler->StubCount(), 1u);

    const int id = TestFixture::IdOf(first);
    EXPECT_NE(id, 0);
    auto stub = std::dynamic_pointer_cast<typename TypeParam::Stub>(serving.handler->GetStub(id));
    ASSERT_TRUE(stub) << "made by the holder's broker, of the interface's stub class";
    EXPECT_EQ(stub->GetInstance(), object);
    EXPECT_EQ(stub->GetImplementation(), static_cast<void*>(object.get()));

    // The runtime keeps it under the interface's name.
    auto kept = serving.handler->GetOrCreateStub(
        object.get(), TypeParam::kName, [](void*, int, std::shared_ptr<relay::ConnectionHandler>) {
            // The factory runs only if no stub is found for this address and name, so being called
            // is already the failure.
            ADD_FAILURE() << "not kept under the interface's name";
            return std::shared_ptr<relay::IStub>();
        });
    EXPECT_EQ(kept, stub);

    EXPECT_EQ(serving.Decode(id), object) << "an id of this end gives back the object itself";
    EXPECT_TRUE(this->records.All().empty());
}

// On this end an id not seen before is enough to make a proxy. The first one is still held during
// the second decoding, which therefore finds it.
TYPED_TEST(References, SameIdTwiceGivesOneProxy) {
    typename TestFixture::End other(false);
    auto first = other.Decode(9);
    auto second = other.Decode(9);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    auto proxy = std::dynamic_pointer_cast<typename TypeParam::Proxy>(first);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->GetObjectId(), 9);
    EXPECT_EQ(other.handler->ProxyCount(), 1u);
    EXPECT_EQ(other.handler->StubCount(), 0u);

    EXPECT_EQ(other.Encode(first), Bytes().Int(9)) << "a proxy goes back as its own id";
    EXPECT_EQ(other.handler->StubCount(), 0u);
    EXPECT_TRUE(this->records.All().empty());
}

TYPED_TEST(References, EmptyReferenceIsZeroBothWaysOnBothEnds) {
    // Zero must pass without a record even on the serving end, where another id that names no stub
    // is reported.
    for (bool serving : {true, false}) {
        SCOPED_TRACE(serving ? "serving end" : "other end");
        typename TestFixture::End end(serving);
        EXPECT_EQ(end.Encode(nullptr), Bytes().Int(0));
        EXPECT_FALSE(end.Decode(0));
        EXPECT_EQ(end.handler->StubCount(), 0u);
        EXPECT_EQ(end.handler->ProxyCount(), 0u);
        EXPECT_TRUE(this->records.All().empty());
    }
}

TYPED_TEST(References, UnknownIdOnTheServingEndFailsToDecode) {
    typename TestFixture::End serving(true);
    EXPECT_FALSE(serving.Decode(12345));
    this->ExpectOneRecord("Failed to decode ", "Decode");
}

TYPED_TEST(References, StubOfAnotherInterfaceFailsToDecode) {
    using Other = typename OtherOf<TypeParam>::type;
    typename TestFixture::End serving(true);
    auto stream = serving.handler->Allocate(4);
    Other::Marshaller::Encode(stream, Other::Local(), serving.handler, serving.brokers);
    const int id = TestFixture::IdOf(Contents(stream));
    // An id of 0 would decode quietly as the empty reference, and the test would no longer be
    // about a foreign stub.
    ASSERT_NE(id, 0);
    ASSERT_TRUE(serving.handler->GetStub(id));
    EXPECT_FALSE(serving.Decode(id));
    this->ExpectOneRecord("Failed to decode ", "Decode");
}

TYPED_TEST(References, ProxyOfAnotherInterfaceFailsToDecode) {
    typename TestFixture::End other(false);
    // Under id 9 the end already knows a proxy of another interface.
    using Other = typename OtherOf<TypeParam>::type;
    auto foreign =
        Other::Marshaller::Decode(StreamOf(Bytes().Int(9)), other.handler, other.brokers);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(other.Decode(9));
    this->ExpectOneRecord("Failed to decode ", "Decode");
    // The refused id was not counted on the other proxy: it gives back only its own reference.
    foreign.reset();
    const auto requests = other.script->Requests();
    ASSERT_EQ(requests.size(), 1u);
    // A release is a 9-byte header (object id 4, module byte 1, method id 4) followed by a 4-byte
    // count. Skipping 9 bytes leaves the count, which would be 2 had the refused decoding been
    // added to it.
    ASSERT_EQ(requests[0].size(), 13u);
    EXPECT_EQ(Bytes(std::vector<unsigned char>(requests[0].begin() + 9, requests[0].end())),
              Bytes().Int(1));
}

// The peer receives an ordinary empty reference, so the record on this end is the sign that an
// object was dropped.
TYPED_TEST(References, LocalObjectOnTheOtherEndIsSentEmptyAndReported) {
    typename TestFixture::End other(false);
    EXPECT_EQ(other.Encode(TypeParam::Local()), Bytes().Int(0));
    EXPECT_EQ(other.handler->StubCount(), 0u);
    this->ExpectOneRecord("Failed to encode ", "Encode");
}

// Three of the four id bytes. A cut stream raises an exception, unlike a complete id that names
// nothing, which gives an empty pointer and a record.
TYPED_TEST(References, ShortStreamThrows) {
    for (bool serving : {true, false}) {
        typename TestFixture::End end(serving);
        EXPECT_THROW(TestFixture::M::Decode(StreamOf(Bytes{1, 0, 0}), end.handler, end.brokers),
                     relay::StreamError);
    }
}

}  // namespace
}  // namespace calltest
