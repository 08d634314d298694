// Stubs fed with requests as the runtime hands them over: dispatch by method id, the exact reply,
// unsupported ids, reference counts and the release step.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_support.h"

namespace calltest {
namespace {

enum class Kind { Depot, FileRecoveryListener, FileRecoverySession, FilesRecoveredListener, File };

// The names are also data: they form the expected function names ("Depot" + "Stub::Receive"), the
// name under which Kept registers a stub, and the suffix of the test names, which must be plain
// identifiers.
const char* NameOf(Kind kind) {
    switch (kind) {
        case Kind::Depot:
            return "Depot";
        case Kind::FileRecoveryListener:
            return "FileRecoveryListener";
        case Kind::FileRecoverySession:
            return "FileRecoverySession";
        case Kind::FilesRecoveredListener:
            return "FilesRecoveredListener";
        case Kind::File:
            return "File";
    }
    return "";
}

// Which end implements the interface.
bool ServedByServer(Kind kind) {
    // Written as the exceptions, so a kind added to the enumeration counts as served by the server
    // until it is listed here.
    return kind != Kind::FileRecoveryListener && kind != Kind::FilesRecoveredListener;
}

// One stub of the given kind, over the fake implementation, on its own end of a scripted
// connection, made by the default broker as the runtime would have it made.
struct Served {
    // The members are set up in declaration order, so handler and brokers are ready when the
    // switch calls Use, which makes the stub from them at once.
    explicit Served(Kind kind)
        : kind(kind),
          script(relay::ScriptedConnection::Make(ServedByServer(kind), {"depoti"})),
          handler(script->Handler()),
          brokers(MakeInterfaceBrokers()),
          journal(std::make_shared<Journal>()) {
        switch (kind) {
            case Kind::Depot:
                Use<DepotStub, IDepot>(std::make_shared<Depot>(journal),
                                       &InterfaceBroker::makeDepotStub);
                break;
            case Kind::FileRecoveryListener:
                Use<FileRecoveryListenerStub, IFileRecoveryListener>(
                    std::make_shared<RecoveryListener>(journal),
                    &InterfaceBroker::makeFileRecoveryListenerStub);
                break;
            case Kind::FileRecoverySession:
                Use<FileRecoverySessionStub, IFileRecoverySession>(
                    std::make_shared<Session>(journal),
                    &InterfaceBroker::makeFileRecoverySessionStub);
                break;
            case Kind::FilesRecoveredListener:
                Use<FilesRecoveredListenerStub, IFilesRecoveredListener>(
                    std::make_shared<FilesListener>(journal),
                    &InterfaceBroker::makeFilesRecoveredListenerStub);
                break;
            case Kind::File:
                // The id 5 comes back in the openFile row, whose reply carries the string "file5".
                Use<FileStub, IFile>(std::make_shared<File>(5, journal),
                                     &InterfaceBroker::makeFileStub);
                break;
        }
    }
    // Lets go of the directly held stub while the handler is still open, then closes it before the
    // remaining members are destroyed.
    ~Served() {
        stub.reset();
        handler->Close();
    }

    // Calls the stub directly, with no lookup by id in the handler. The stub therefore need not be
    // registered there, and the tests that need it registered go through Kept.
    std::shared_ptr<relay::ByteStream> Receive(int methodId, const Bytes& arguments,
                                               unsigned char moduleId = 1) {
        return stub->Receive(
            RequestAtModuleByte(Header(kStubId, moduleId, methodId).Add(arguments)), handler);
    }

    static constexpr int kStubId = 77;
    Kind kind;
    std::shared_ptr<relay::ScriptedConnection> script;
    std::shared_ptr<relay::ConnectionHandler> handler;
    std::shared_ptr<InterfaceBrokers> brokers;
    std::shared_ptr<Journal> journal;
    // Owns the fake with its type erased, next to the stub's own share. Tests reset it to leave
    // stubs as the sole owners and then see whether the object dies with them.
    std::shared_ptr<void> implementation;
    void* servant = nullptr;
    std::shared_ptr<relay::IStub> stub;
    // Another stub of the same implementation: through the broker, or owned by no shared pointer.
    std::function<std::shared_ptr<relay::IStub>(int objectId)> makeStub;
    std::function<std::unique_ptr<relay::IStub>(int objectId)> makeLoose;

private:
    // Fills in the fields that depend on the concrete type. The closures capture this and read
    // servant, handler and brokers when called, so a Served must stay where it was built, and
    // servant must be set before the first stub is made at the end.
    template <class StubClass, class Interface, class Object>
    void Use(std::shared_ptr<Object> object,
             std::shared_ptr<relay::IStub> (InterfaceBroker::*make)(void*, int,
                                                                    InterfaceBroker::HandlerPtr,
                                                                    InterfaceBroker::BrokersPtr,
                                                                    std::shared_ptr<Interface>)) {
        implementation = object;
        // The cast to the interface comes before the conversion to void*, which keeps no type. The
        // stub can take the address for nothing but the interface's, and that may differ from the
        // address of the complete object.
        servant = static_cast<Interface*>(object.get());
        // Weak, so that only stubs keep the implementation once the test lets go of it.
        std::weak_ptr<Object> weak = object;
        makeStub = [this, weak, make](int objectId) {
            // Calls the factory through the member pointer, which needs the raw broker pointer on
            // its left. If the implementation is already gone, lock() gives an empty pointer.
            return (brokers->broker.get()->*make)(servant, objectId, handler, brokers, weak.lock());
        };
        makeLoose = [this, weak](int objectId) -> std::unique_ptr<relay::IStub> {
            return std::make_unique<StubClass>(servant, objectId, handler, brokers, weak.lock());
        };
        stub = makeStub(kStubId);
    }
};

// The reply's reference to a File names this end's stub of a File with the given id.
void ExpectFileReference(Served& env, const Bytes& reply, int fileId) {
    ASSERT_GE(reply.size(), 4u);
    // The runtime picks the object id, so the test can't predict it. It looks the stub up by that
    // id and then compares the fake's own file id instead.
    const int objectId = relay::le::GetI32(reply.data());
    auto stub = std::dynamic_pointer_cast<FileStub>(env.handler->GetStub(objectId));
    ASSERT_TRUE(stub) << "object id " << objectId << " names no FileStub";
    auto file = std::dynamic_pointer_cast<File>(stub->GetInstance());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->id, fileId);
    EXPECT_EQ(stub->GetImplementation(), static_cast<IFile*>(file.get()));
}

// One request and what must come of it. The name is also the name of the generated test, so it
// must be unique and made of letters and digits.
struct DispatchRow {
    const char* name;
    Kind kind;
    int methodId;
    Bytes arguments;
    std::string call;  // as the implementation logged it
    std::function<void(Served&, const Bytes&)> checkReply;
};

// Found by GoogleTest through the argument's namespace; without it a failing row would be printed
// as raw bytes.
void PrintTo(const DispatchRow& row, std::ostream* out) {
    *out << row.name;
}

// The expected bytes are captured by value, since the row's temporary is gone long before the
// check runs. Comparing hex text makes a failure readable.
std::function<void(Served&, const Bytes&)> Exactly(Bytes expected) {
    return [expected](Served&, const Bytes& reply) { EXPECT_EQ(Hex(reply), Hex(expected)); };
}

std::function<void(Served&, const Bytes&)> FileThen(int fileId, Bytes rest) {
    return [fileId, rest](Served& env, const Bytes& reply) {
        ExpectFileReference(env, reply, fileId);
        // A failed assertion inside ExpectFileReference returns from that function alone, so the
        // length is tested again before four bytes are skipped.
        if (reply.size() >= 4) {
            EXPECT_EQ(Hex(Bytes(std::vector<unsigned char>(reply.begin() + 4, reply.end()))),
                      Hex(rest));
        }
    };
}

// The object id of the peer's object that the arguments name, decoded into a proxy.
constexpr int kPeerObject = 31;

// Arguments are written as the peer would send them, and the logged call shows how the stub read
// them. For method9, the integers 3, 3, -4, 3 are a count and three items, logged as [3,-4,3],
// while a count of -1 gives an empty list. For method18, the count 2 is followed by two items of
// integer, string and double, then two flags.
const std::vector<DispatchRow>& DispatchRows() {
    // Output parameters are absent from the request. createFile sends just the type 2; the 0 in
    // "createFile(2,0)" is the value the stub passes in for the new id. The reply then holds a
    // reference to file 102 and the integer 102, in that order.
    static const std::vector<DispatchRow> rows = {
        {"method2", Kind::Depot, 2, Bytes().Str("hello"), "method2(hello)", Exactly({})},
        {"getFile", Kind::Depot, 3, Bytes().Int(4), "getFile(4)", FileThen(4, {})},
        {"getFileEmpty", Kind::Depot, 3, Bytes().Int(-1), "getFile(-1)", Exactly(Bytes().Int(0))},
        {"createFile", Kind::Depot, 4, Bytes().Int(FILETYPE_JDFJMF), "createFile(2,0)",
         FileThen(102, Bytes().Int(102))},
        {"createFileWithName", Kind::Depot, 5, Bytes().Int(FILETYPE_SPOOL).Str("job"),
         "createFileWithName(1,job,0)", FileThen(203, Bytes().Int(203))},
        {"getFileName", Kind::Depot, 6, Bytes().Int(FILETYPE_BITMAP).Str("x").Int(-9),
         "getFileName(0,x,-9)", Exactly(Bytes().Str("x.0.-9"))},
        {"method7", Kind::Depot, 7, Bytes().Int(INT_MAX), "method7(2147483647)", Exactly({})},
        {"method8", Kind::Depot, 8, Bytes().Int(-8), "method8(-8)", Exactly({})},
        {"method9", Kind::Depot, 9, Bytes().Int(3).Int(3).Int(-4).Int(3), "method9([3,-4,3])",
         Exactly({})},
        {"method9Empty", Kind::Depot, 9, Bytes().Int(-1), "method9([])", Exactly({})},
        {"getJdfJmfDisk",
         Kind::Depot,
         10,
         {},
         "getJdfJmfDisk()",
         Exactly(Bytes().Str("/disk/jdf"))},
        {"method11", Kind::Depot, 11, Bytes().Int(kPeerObject), "method11(proxy31)", Exactly({})},
        {"method11Empty", Kind::Depot, 11, Bytes().Int(0), "method11(null)", Exactly({})},
        {"method13", Kind::FileRecoveryListener, 13, Bytes().Int(kPeerObject), "method13(proxy31)",
         Exactly({})},
        {"tryIncrementFilePersistency", Kind::FileRecoverySession, 15, Bytes().Int(1),
         "tryIncrementFilePersistency(1)", Exactly(Bytes().Bool(true))},
        {"tryIncrementFilePersistencyFalse", Kind::FileRecoverySession, 15, Bytes().Int(0),
         "tryIncrementFilePersistency(0)", Exactly(Bytes().Bool(false))},
        {"method16", Kind::FileRecoverySession, 16, Bytes().Int(FILETYPE_JDFJMF).Int(kPeerObject),
         "method16(2,proxy31)", Exactly({})},
        {"method18", Kind::FilesRecoveredListener, 18,
         Bytes().Int(2).Int(1).Str("a").Double(1.5).Int(-2).Str("b").Double(0).Bool(false).Bool(
             true),
         "method18([1:a:1.5,-2:b:0],0,1)", Exactly({})},
        {"openFile", Kind::File, 20, Bytes().Int(OPENMODE_READ), "openFile(1,'')",
         Exactly(Bytes().Bool(true).Str("file5"))},
        {"method21", Kind::File, 21, Bytes().Int(-3), "method21(-3)", Exactly({})},
    };
    return rows;
}

class StubDispatch : public testing::TestWithParam<DispatchRow> {};

// Follows one request through the stub: the arguments are decoded, the implementation is called
// once, the reply is built, and any proxy made on the way is released before Receive returns.
TEST_P(StubDispatch, DecodesCallsAndReplies) {
    const DispatchRow& row = GetParam();
    Records records;
    Served env(row.kind);

    auto reply = env.Receive(row.methodId, row.arguments);

    ASSERT_TRUE(reply) << "a method always gets a reply, an empty one included";
    EXPECT_EQ(env.journal->Entries(), std::vector<std::string>{row.call});
    row.checkReply(env, Contents(reply));
    EXPECT_EQ(reply->Capacity(), reply->Size()) << "allocated with its exact size";
    // Empty frees are subtracted, so that the request's own is the one left to count.
    EXPECT_EQ(env.script->FreeCount() - env.script->EmptyFreeCount(), 1)
        << "the request is given back";

    // A proxy decoded for an argument lives for the call only, then gives its reference back.
    std::vector<std::vector<unsigned char>> releases;
    // The logged call tells whether a proxy was made. "method11(null)" decodes id 0, makes none
    // and so must release nothing.
    if (row.call.find("proxy31") != std::string::npos) {
        // The release id belongs to the interface of the argument, not to that of the stub called.
        // A Depot call takes a FileRecoveryListener (12), a FileRecoveryListener call takes a
        // FileRecoverySession (14), and a FileRecoverySession call takes a FilesRecoveredListener
        // (17).
        const int releaseId = row.kind == Kind::Depot                  ? 12
                              : row.kind == Kind::FileRecoveryListener ? 14
                                                                       : 17;
        releases.push_back(Header(kPeerObject, 1, releaseId).Int(1));
    }
    // With no proxy the expected list is empty, which also proves that the stub sent nothing else
    // to the peer.
    EXPECT_EQ(env.script->Requests(), releases);
    EXPECT_TRUE(records.All().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, StubDispatch, testing::ValuesIn(DispatchRows()),
                         [](const testing::TestParamInfo<DispatchRow>& info) {
                             return std::string(info.param.name);
                         });

TEST(StubDispatch, ConnectCallAnswersWithTheImplementationAndTheVersion) {
    Records records;
    Served env(Kind::Depot);
    // Built by hand because the helper would address object 77. Here object, module byte and
    // method are all 0, which the Depot stub answers as the connect call.
    auto reply = env.stub->Receive(RequestAtModuleByte(Header(0, 0, 0)), env.handler);
    ASSERT_TRUE(reply);
    const Bytes bytes = Contents(reply);
    // An object id of 4 bytes, a string length of 4, and the 5 characters of "0.1.0".
    ASSERT_EQ(bytes.size(), 4u + 4u + 5u);
    const int objectId = relay::le::GetI32(bytes.data());
    auto depotStub = std::dynamic_pointer_cast<DepotStub>(env.handler->GetStub(objectId));
    ASSERT_TRUE(depotStub);
    EXPECT_EQ(depotStub->GetImplementation(), env.servant);
    EXPECT_EQ(Hex(Bytes(std::vector<unsigned char>(bytes.begin() + 4, bytes.end()))),
              Hex(Bytes().Str("0.1.0")));
    EXPECT_EQ(env.script->FreeCount(), 1);
    EXPECT_TRUE(records.All().empty());
}

TEST(StubDispatch, RequestIsGivenBackBeforeTheImplementationRuns) {
    struct Probe : IFile {
        std::function<int()> freeCount;
        // Stays -1 if method21 is never reached, so the test can't pass without the call.
        int seen = -1;
        bool openFile(OpenMode, std::string&) override { return false; }
        void method21(OpenMode) override { seen = freeCount(); }
    };
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto probe = std::make_shared<Probe>();
    // The probe looks at the count from inside the call. Checked after Receive has returned, it
    // would be 1 for either order of freeing and calling.
    probe->freeCount = [script] { return script->FreeCount(); };
    auto brokers = MakeInterfaceBrokers();
    auto stub = brokers->broker->makeFileStub(probe.get(), 3, handler, brokers, probe);
    stub->Receive(RequestAtModuleByte(Header(3, 1, 21).Int(1)), handler);
    EXPECT_EQ(probe->seen, 1);
    stub.reset();
    handler->Close();
}

TEST(StubDispatch, UntouchedOutStringIsSentEmpty) {
    // Reports success but leaves the output string alone. The reply still has both parts, one byte
    // for true and a length of 0, so the peer can read it like any other.
    struct Silent : IFile {
        bool openFile(OpenMode, std::string&) override { return true; }
        void method21(OpenMode) override {}
    };
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto file = std::make_shared<Silent>();
    auto brokers = MakeInterfaceBrokers();
    auto stub = brokers->broker->makeFileStub(file.get(), 3, handler, brokers, file);
    auto reply = stub->Receive(RequestAtModuleByte(Header(3, 1, 20).Int(0)), handler);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Hex(Contents(reply)), Hex(Bytes().Bool(true).Str("")));
    stub.reset();
    handler->Close();
}

// A reply larger than the runtime carries is not made: one record, no reply.
// A long string in the results is not copied into the reply: the reply keeps the results and
// lends the string from there, so that it is still whole once the stub, the implementation and
// the connection are gone (under the address sanitizer, a read of freed results would fail).
TEST(StubDispatch, LongReplyStringIsLentFromResultsThatTheReplyKeeps) {
    // Well over the size from which strings are lent. The letters repeat every 23 characters, so
    // text shifted by a block whose size is a power of two would not compare equal.
    std::string text(relay::ByteStream::kMinLent + 4099, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    // The fake joins text, type and number with dots, and the type sent is 0.
    const std::string expected = text + ".0.-9";
    std::shared_ptr<relay::ByteStream> reply;
    {
        Served served(Kind::Depot);
        reply = served.Receive(6, Bytes().Int(FILETYPE_BITMAP).Str(text).Int(-9));
    }
    ASSERT_TRUE(reply);
    const relay::ByteStream::LentRun lent = reply->Lent();
    ASSERT_NE(lent.data, nullptr) << "the long string is lent";
    // The string's 4-byte length is written in the reply itself; the lent run begins right behind
    // it.
    EXPECT_EQ(lent.at, 4u);
    ASSERT_EQ(lent.size, expected.size());
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(lent.data), lent.size) == expected);
    // Read as a transport that cannot send lent bytes reads it: copied in first.
    EXPECT_TRUE(relay::StringMarshaller::Decode(reply, nullptr) == expected);
    // Decoding has put the text into the message, which from here on lends nothing.
    EXPECT_EQ(reply->Lent().data, nullptr);
}

// A long argument's buffer, once the call returned, and a long result's, once its reply is sent,
// serve the next long strings of the process (which the heap would map afresh each time).
TEST(StubDispatch, LongStringsAreHandedBackOnceDoneWith) {
    // Notes where the argument and the result have their characters. The addresses are kept for
    // comparison and not read through once the call is over.
    struct Echo : Depot {
        using Depot::Depot;
        std::string getFileName(FileType, const std::string& text, int) override {
            argument = text.data();
            // Reserving the full size first means that append need not reallocate. Returning the
            // string moves or elides it, so a buffer of this length keeps the address noted here.
            std::string copy = relay::StringMarshaller::Reserve(text.size());
            copy.append(text);
            result = copy.data();
            return copy;
        }
        const char* argument = nullptr;
        const char* result = nullptr;
    };
    // 40 MiB, used for both the argument and the result, so either buffer could serve the requests
    // for the same size further down.
    constexpr std::size_t kLong = 40u << 20;
    // What earlier calls of this process left is taken first.
    for (int i = 0; i < 2; ++i) (void)relay::StringMarshaller::Reserve(kLong);
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto echo = std::make_shared<Echo>(std::make_shared<Journal>());
    auto brokers = MakeInterfaceBrokers();
    auto stub =
        brokers->broker->makeDepotStub(static_cast<IDepot*>(echo.get()), 3, handler, brokers, echo);
    const std::string text(kLong, 'e');
    auto reply = stub->Receive(
        RequestAtModuleByte(Header(3, 1, 6).Int(FILETYPE_BITMAP).Str(text).Int(0)), handler);
    ASSERT_TRUE(reply);
    ASSERT_NE(echo->argument, nullptr);
    // Two different buffers are needed, or the two reuses below could not be told apart.
    ASSERT_NE(echo->result, echo->argument);
    // The reply still lends the result; the argument is done with.
    EXPECT_EQ(reply->Lent().data, reinterpret_cast<const unsigned char*>(echo->result));
    // The reply is still alive, so the argument's buffer is the one free to be handed out. Holding
    // it in next keeps it from being given out again when the result's buffer is asked for.
    std::string next = relay::StringMarshaller::Reserve(kLong);
    EXPECT_EQ(next.data(), echo->argument);
    EXPECT_GE(next.capacity(), kLong);
    // Ends the loan: the results kept by the reply go with it, and their buffer becomes available.
    // This has to come before the last Reserve.
    reply.reset();
    EXPECT_EQ(relay::StringMarshaller::Reserve(kLong).data(), echo->result);
    stub.reset();
    handler->Close();
}

// A short reply is written into the message as before: nothing is kept for it.
TEST(StubDispatch, ShortReplyStringIsCopiedIn) {
    // The result is "x.0.-9", six characters.
    Served served(Kind::Depot);
    auto reply = served.Receive(6, Bytes().Int(FILETYPE_BITMAP).Str("x").Int(-9));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Lent().data, nullptr);
}

TEST(StubDispatch, ReplyAboveTheLargestMessageIsNotSent) {
    struct Wordy : IFile {
        bool openFile(OpenMode, std::string& outText) override {
            outText = std::string(40, 'w');
            return true;
        }
        void method21(OpenMode) override {}
    };
    // The settings belong to the whole process, so they are saved here and must be put back, or
    // later tests would run with the tiny limit.
    const relay::Settings saved = relay::Settings::Get();
    relay::Settings small = saved;
    small.maxMessageSize = 44;  // the reply is 1 + 4 + 40 = 45 bytes
    relay::Settings::Set(small);
    Records records;
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto file = std::make_shared<Wordy>();
    auto brokers = MakeInterfaceBrokers();
    auto stub = brokers->broker->makeFileStub(file.get(), 3, handler, brokers, file);
    // A plain expectation, so a failure still goes on to restore the settings. The assertions that
    // may leave the test early come after that.
    EXPECT_FALSE(stub->Receive(RequestAtModuleByte(Header(3, 1, 20).Int(0)), handler));
    relay::Settings::Set(saved);
    const auto all = records.All();
    ASSERT_EQ(all.size(), 1u);
    ExpectFatal(all[0], "The reply is larger than the largest message: not sent", "depotistub.cpp",
                "vexo::iface::depoti::FileStub::Receive");
    stub.reset();
    handler->Close();
}

// The module byte is not looked at, and bytes after the last item are left unread.
TEST(StubDispatch, ModuleByteAndTrailingBytesChangeNothing) {
    Served env(Kind::Depot);
    auto plain = env.Receive(6, Bytes().Int(FILETYPE_SPOOL).Str("t").Int(1));
    // Same arguments as before, plus five surplus bytes and another module byte. Equal replies
    // show that neither reaches the result.
    auto odd = env.Receive(6, Bytes().Int(FILETYPE_SPOOL).Str("t").Int(1).Int(99).Byte(7), 0xEE);
    ASSERT_TRUE(plain && odd);
    EXPECT_EQ(Contents(plain), Contents(odd));
    EXPECT_EQ(env.journal->Entries().size(), 2u);
}

// Requests come off the connection: one cut short is an error, never a read past its end, and
// the implementation is not called with made-up values.
TEST(StubDispatch, TruncatedRequestThrowsWithoutCallingTheImplementation) {
    // Each case breaks a different length rule. The first string claims 100 characters and has
    // one. The INT_MAX count must fail for lack of data and not first make room for 2147483647
    // items.
    const std::vector<std::pair<int, Bytes>> cases = {
        {6, Bytes().Int(FILETYPE_SPOOL).Int(100).Add(Bytes{'a'})},  // string longer than the rest
        {9, Bytes().Int(3).Int(1)},                                 // list shorter than its count
        {9, Bytes().Int(INT_MAX)},                                  // huge count, nothing behind
        {4, Bytes{1, 0}},                                           // half an enumeration
    };
    for (const auto& [methodId, arguments] : cases) {
        SCOPED_TRACE(methodId);
        // A new environment for each case, so an empty journal speaks for that case alone.
        Served env(Kind::Depot);
        EXPECT_THROW(env.Receive(methodId, arguments), relay::StreamError);
        EXPECT_TRUE(env.journal->Entries().empty());
    }
    Served env(Kind::Depot);
    // After the id and the module byte, one of the four bytes of the method id is present.
    EXPECT_THROW(
        env.stub->Receive(RequestAtModuleByte(Bytes().Int(77).Byte(1).Byte(2)), env.handler),
        relay::StreamError)
        << "a header cut short";
}

// Receive neither swallows the exception nor turns it into a record or a reply: it leaves with its
// original type.
TEST(StubDispatch, ExceptionOfTheImplementationReachesTheRuntime) {
    struct Throwing : IFile {
        bool openFile(OpenMode, std::string&) override { throw std::runtime_error("open"); }
        void method21(OpenMode) override {}
    };
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto file = std::make_shared<Throwing>();
    auto brokers = MakeInterfaceBrokers();
    auto stub = brokers->broker->makeFileStub(file.get(), 3, handler, brokers, file);
    EXPECT_THROW(stub->Receive(RequestAtModuleByte(Header(3, 1, 20).Int(0)), handler),
                 std::runtime_error);
    EXPECT_EQ(script->FreeCount(), 1) << "the request was already given back";
    stub.reset();
    handler->Close();
}

// --- Unsupported ids ---

struct UnsupportedRow {
    Kind kind;
    // Position in depotistub.cpp that the record must name. It moves whenever code is added or
    // removed above the report there, and the table below has to follow.
    int line;
    std::vector<int> ids;
};

void PrintTo(const UnsupportedRow& row, std::ostream* out) {
    *out << NameOf(row.kind);
}

class StubUnsupported : public testing::TestWithParam<UnsupportedRow> {};

// An unknown id is refused before anything is decoded. The result is an empty pointer and a
// record, which keeps it apart from a method without results, whose reply exists but has no bytes.
TEST_P(StubUnsupported, OneRecordNoReplyNothingDecoded) {
    const UnsupportedRow& row = GetParam();
    for (int id : row.ids) {
        SCOPED_TRACE(id);
        // Created anew for each id, so the single record expected below can't come from an earlier
        // one.
        Records records;
        Served env(row.kind);
        auto reply = env.Receive(id, Bytes().Int(5).Int(6));
        EXPECT_FALSE(reply) << "no reply, not an empty one";
        EXPECT_TRUE(env.journal->Entries().empty());
        EXPECT_EQ(env.script->FreeCount(), 0) << "the request is not given back";
        const auto all = records.All();
        ASSERT_EQ(all.size(), 1u);
        ExpectFatal(all[0], "Unsupported method", "depotistub.cpp",
                    "vexo::iface::depoti::" + std::string(NameOf(row.kind)) + "Stub::Receive",
                    row.line);
    }
}

// Ids are numbered across all the interfaces, so most of these are valid for some other stub: 12
// is a release for FileRecoveryListener but unknown to Depot. The Depot row leaves out 0, which it
// answers as the connect call; the other four must refuse it. Negated release ids such as -12
// check that the sign is not dropped.
INSTANTIATE_TEST_SUITE_P(
    EveryStub, StubUnsupported,
    testing::Values(
        UnsupportedRow{Kind::Depot, 265, {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, -1, INT_MIN}},
        UnsupportedRow{Kind::FileRecoveryListener, 358, {0, 1, 2, 11, 14, 18, 19, 21, -12}},
        UnsupportedRow{Kind::FileRecoverySession, 471, {0, 1, 3, 11, 12, 13, 17, 20, -14}},
        UnsupportedRow{Kind::FilesRecoveredListener, 566, {0, 1, 5, 12, 16, 19, 21, -17}},
        UnsupportedRow{Kind::File, 682, {0, 1, 10, 11, 12, 18, 22, INT_MAX, -19}}),
    [](const testing::TestParamInfo<UnsupportedRow>& info) {
        return std::string(NameOf(info.param.kind));
    });

// --- Counts and the release step ---

struct CountRow {
    Kind kind;
    int line;
};

void PrintTo(const CountRow& row, std::ostream* out) {
    *out << NameOf(row.kind);
}

class StubCount : public testing::TestWithParam<CountRow> {
protected:
    // For File this gives "vexo::iface::depoti::FileStub::DecreaseReferenceCount", the function
    // the record must name.
    std::string Function() const {
        return "vexo::iface::depoti::" + std::string(NameOf(GetParam().kind)) +
               "Stub::DecreaseReferenceCount";
    }
};

// A new stub: its identity as made, the one reference it was made for, given back quietly.
TEST_P(StubCount, NewStubKnowsItsIdentityAndDropsToZeroQuietly) {
    Records records;
    Served env(GetParam().kind);
    EXPECT_EQ(env.stub->GetObjectId(), 77);
    EXPECT_EQ(env.stub->GetImplementation(), env.servant);
    EXPECT_TRUE(env.stub->IsValid());
    // A stub starts with a count of 1, and 1 - 1 = 0 is the normal end of its life, so there is no
    // record.
    EXPECT_EQ(env.stub->DecreaseReferenceCount(1), 0);
    EXPECT_TRUE(records.All().empty());
}

TEST_P(StubCount, BelowZeroIsReportedEachTimeAndKept) {
    Records records;
    Served env(GetParam().kind);
    EXPECT_EQ(env.stub->DecreaseReferenceCount(2), -1);
    // Taking off 0 changes nothing, yet the count is still -1 and is reported a second time. The
    // negative value is neither reset nor clamped.
    EXPECT_EQ(env.stub->DecreaseReferenceCount(0), -1);
    const auto all = records.All();
    ASSERT_EQ(all.size(), 2u);
    for (const auto& record : all) {
        ExpectFatal(record, "Negative reference count", "depotistub.cpp", Function(),
                    GetParam().line);
    }
    // From the kept -1, one increase leads to 0. Had the count been clamped to 0, the next line
    // would see 1.
    env.stub->IncreaseReferenceCount();
    EXPECT_EQ(env.stub->DecreaseReferenceCount(0), 0);
}

// Starting from 1, taking off -2 gives 3. Then 3 - INT_MIN is 2147483651, which wraps by 2^32 to
// -2147483645, that is INT_MIN + 3, and is reported as negative.
TEST_P(StubCount, NegativeArgumentRaisesAndExtremesWrapWithoutFault) {
    Records records;
    Served env(GetParam().kind);
    EXPECT_EQ(env.stub->DecreaseReferenceCount(-2), 3);
    EXPECT_TRUE(records.All().empty());
    // Counts come from the peer: even these must not be undefined arithmetic.
    EXPECT_EQ(env.stub->DecreaseReferenceCount(INT_MIN), INT_MIN + 3);
    // -2147483645 - 2147483647 is -4294967292; adding 2^32 gives 4, so the count is positive again
    // and no second record follows.
    EXPECT_EQ(env.stub->DecreaseReferenceCount(INT_MAX), 4);
    EXPECT_EQ(records.All().size(), 1u) << "one report, for the negative count in between";
}

INSTANTIATE_TEST_SUITE_P(EveryStub, StubCount,
                         testing::Values(CountRow{Kind::Depot, 283},
                                         CountRow{Kind::FileRecoveryListener, 376},
                                         CountRow{Kind::FileRecoverySession, 489},
                                         CountRow{Kind::FilesRecoveredListener, 584},
                                         CountRow{Kind::File, 700}),
                         [](const testing::TestParamInfo<CountRow>& info) {
                             return std::string(NameOf(info.param.kind));
                         });

TEST(StubInstance, KeepsItsImplementationAlive) {
    auto script = relay::ScriptedConnection::Make(true, {"depoti"});
    auto handler = script->Handler();
    auto brokers = MakeInterfaceBrokers();
    // Compared as a difference, so files that happen to be alive already don't disturb the test.
    const int before = File::live;
    std::shared_ptr<relay::IStub> stub;
    IFile* address = nullptr;
    {
        auto file = std::make_shared<File>(1, std::make_shared<Journal>());
        address = file.get();
        // The local owner ends with this block, which leaves the stub holding the file. The raw
        // address is kept for comparing.
        stub = brokers->broker->makeFileStub(address, 9, handler, brokers, file);
    }
    EXPECT_EQ(File::live, before + 1);
    auto typed = std::dynamic_pointer_cast<FileStub>(stub);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->GetInstance().get(), address);
    // This pointer shares ownership of the stub, so both must go before the file can be destroyed.
    typed.reset();
    stub.reset();
    EXPECT_EQ(File::live, before);
    handler->Close();
}

struct ReleaseRow {
    Kind kind;
    int releaseId;
    // Has to agree with the value for the same kind in the StubCount table: both name the same
    // report.
    int negativeLine;
};

void PrintTo(const ReleaseRow& row, std::ostream* out) {
    *out << NameOf(row.kind);
}

class StubRelease : public testing::TestWithParam<ReleaseRow> {
protected:
    // The stub as the runtime keeps it, handed out `handouts` times.
    static std::shared_ptr<relay::IStub> Kept(Served& env, int handouts) {
        std::shared_ptr<relay::IStub> stub;
        for (int i = 0; i < handouts; ++i) {
            // The first call makes the stub through the factory with a count of 1. Later calls
            // find it by address and name and raise the count, so three handouts leave it at 3.
            stub = env.handler->GetOrCreateStub(
                env.servant, NameOf(env.kind),
                [&env](void*, int objectId, std::shared_ptr<relay::ConnectionHandler>) {
                    return env.makeStub(objectId);
                });
        }
        // The stub made by the constructor also owns the implementation. Left in place, it would
        // keep the object alive after the registered stub is gone.
        env.stub.reset();
        return stub;
    }
};

TEST_P(StubRelease, CountGoesToTheRuntimeWhichLetsTheStubGoAtZero) {
    Records records;
    Served env(GetParam().kind);
    auto stub = Kept(env, 3);
    ASSERT_TRUE(stub);
    // Watches the implementation without owning it. Once the next statement drops the
    // environment's share, its lifetime depends on the stub.
    std::weak_ptr<void> implementation = env.implementation;
    env.implementation.reset();
    const int objectId = stub->GetObjectId();
    ASSERT_EQ(env.handler->StubCount(), 1u);
    // Leaves the runtime as the stub's owner, so that its letting go really destroys the stub.
    stub.reset();

    // Takes 2 off a count of 3. GetStub's temporary pointer lasts to the end of the statement and
    // keeps the stub alive while its own method runs, which matters for the next release.
    auto first = env.handler->GetStub(objectId)->Receive(
        RequestAtModuleByte(Header(objectId, 1, GetParam().releaseId).Int(2)), env.handler);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Size(), 0u) << "an empty reply, not none";
    EXPECT_EQ(env.handler->StubCount(), 1u) << "one reference is left";
    EXPECT_FALSE(implementation.expired());

    // Takes the last reference. The runtime drops the stub during this call, and the stub is
    // destroyed once the temporary goes at the end of the statement.
    auto second = env.handler->GetStub(objectId)->Receive(
        RequestAtModuleByte(Header(objectId, 1, GetParam().releaseId).Int(1)), env.handler);
    ASSERT_TRUE(second);
    EXPECT_EQ(env.handler->StubCount(), 0u);
    EXPECT_TRUE(implementation.expired()) << "the stub took its implementation with it";
    EXPECT_EQ(env.script->FreeCount(), 2) << "both requests given back";
    EXPECT_TRUE(records.All().empty());
}

TEST_P(StubRelease, ReleasingMoreThanHandedOutIsReported) {
    Records records;
    Served env(GetParam().kind);
    auto stub = Kept(env, 1);
    ASSERT_TRUE(stub);
    // 1 - 5 = -4: the count is reported, but the peer still gets its reply. The local pointer
    // keeps the stub valid until the call has returned.
    auto reply = stub->Receive(
        RequestAtModuleByte(Header(stub->GetObjectId(), 1, GetParam().releaseId).Int(5)),
        env.handler);
    EXPECT_TRUE(reply);
    const auto all = records.All();
    ASSERT_EQ(all.size(), 1u);
    ExpectFatal(all[0], "Negative reference count", "depotistub.cpp",
                "vexo::iface::depoti::" + std::string(NameOf(GetParam().kind)) +
                    "Stub::DecreaseReferenceCount",
                GetParam().negativeLine);
}

// The 13 bytes of a release as a peer may send them, through the runtime's dispatch: the count
// is the peer's, any value, and the one that only raises the count is the runtime's record.
TEST_P(StubRelease, ReleaseOfAnyCountThroughTheRuntimeIsCountedWithoutOverflow) {
    constexpr int kBadCount = 2009;
    // The stub starts at 2. INT_MIN gives 2147483650, which wraps to -2147483646; -1 gives 3;
    // -INT_MAX gives 2147483649, which wraps to -2147483647; INT_MAX gives -2147483645; 1 gives 1.
    // The negative counts are the ones the runtime records as bad, whatever the result.
    const struct {
        int count;
        bool badCount;   // the runtime's record of a count that cannot be right
        bool negative;   // the stub's record of a count below 0
        int shownAfter;  // in the status snapshot; 0: let go
    } cases[] = {
        {INT_MIN, true, true, 0},  {-1, true, false, 3}, {-INT_MAX, true, true, 0},
        {INT_MAX, false, true, 0}, {1, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        Records records;
        Served env(GetParam().kind);
        auto stub = Kept(env, 2);
        ASSERT_TRUE(stub);
        const int objectId = stub->GetObjectId();
        // Both other owners are dropped, so the runtime alone decides whether the stub stays.
        stub.reset();
        env.implementation.reset();

        const Bytes request = Header(objectId, 1, GetParam().releaseId).Int(c.count);
        ASSERT_EQ(request.size(), 13u);
        // Dispatch gets the message from its first byte and finds the stub by the object id in it,
        // where the other tests call Receive on the stub themselves.
        auto reply = env.handler->Dispatch(StreamOf(request));
        EXPECT_TRUE(reply);
        EXPECT_EQ(records.CountCode(kBadCount), c.badCount ? 1 : 0) << records.Text();
        // Separate from the runtime's record, and both can appear: INT_MIN is a bad count and also
        // wraps below 0.
        EXPECT_EQ(records.CountCode(11504), c.negative ? 1 : 0) << records.Text();
        const auto stubs = env.handler->Status().stubs;
        if (c.shownAfter == 0) {
            EXPECT_TRUE(stubs.empty()) << "a count at or below 0 lets the stub go";
        } else {
            ASSERT_EQ(stubs.size(), 1u);
            EXPECT_EQ(stubs[0].count, c.shownAfter);
        }
    }
}

// The release step needs a shared pointer to the stub itself. A stub held by a unique_ptr has no
// shared owner to join, so the standard library throws.
TEST_P(StubRelease, StubOwnedByNoSharedPointerThrowsBadWeakPtr) {
    Served env(GetParam().kind);
    std::unique_ptr<relay::IStub> loose = env.makeLoose(5);
    EXPECT_THROW(
        loose->Receive(RequestAtModuleByte(Header(5, 1, GetParam().releaseId).Int(1)), env.handler),
        std::bad_weak_ptr);
}

// The release ids sit just below the first method of their interface in DispatchRows: 1 before 2,
// 12 before 13, 14 before 15, 17 before 18 and 19 before 20.
INSTANTIATE_TEST_SUITE_P(EveryStub, StubRelease,
                         testing::Values(ReleaseRow{Kind::Depot, 1, 283},
                                         ReleaseRow{Kind::FileRecoveryListener, 12, 376},
                                         ReleaseRow{Kind::FileRecoverySession, 14, 489},
                                         ReleaseRow{Kind::FilesRecoveredListener, 17, 584},
                                         ReleaseRow{Kind::File, 19, 700}),
                         [](const testing::TestParamInfo<ReleaseRow>& info) {
                             return std::string(NameOf(info.param.kind));
                         });

}  // namespace
}  // namespace calltest
