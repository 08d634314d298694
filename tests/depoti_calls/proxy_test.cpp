// Proxies against a scripted peer: the exact bytes of every request, the decoding of every reply,
// lost replies and the release call.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_support.h"

namespace calltest {
namespace {

// Runs the interface proxies over a connection whose answers are queued in advance, then compares
// what they sent, returned, logged and gave back. A table holds, for each method, the call, the
// request it must produce, the reply to feed in and the results wanted with and without that
// reply; two parameterised tests walk it, one queueing the reply and one a loss. Both work through
// a Scripted, which owns the connection and keeps what a row made alive until the checks are done.
// Within a row the call must run before the argument builder, because it leaves in servant the
// object whose stub id the builder looks up. Further tests cover the size limit, exceptions and
// replies cut short, and a second table covers what a proxy sends when it is destroyed.
constexpr int kObjectId = 42;

// The text of one line of a source of the library.
std::string SourceLine(const std::string& file, int line) {
    // A source that can't be opened yields empty text, so the search for the check in that line
    // fails instead of passing by accident.
    std::ifstream in(std::string(DEPOTI_SOURCE_DIR) + "/" + file);
    std::string text;
    for (int i = 0; i < line && std::getline(in, text); ++i) {
    }
    return text;
}

// One end of a scripted connection, with the proxies and the objects a row hands out.
struct Scripted {
    // Members are initialised in the order of their declaration, not of this list. The handler is
    // taken from the script and the module id from the handler, so both must stay declared ahead
    // of what is built from them.
    explicit Scripted(bool isServer)
        : script(relay::ScriptedConnection::Make(isServer, {"depoti"})),
          handler(script->Handler()),
          brokers(MakeInterfaceBrokers()),
          moduleId(handler->GetModuleId("depoti")),
          journal(std::make_shared<Journal>()) {}

    // Stubs keep their connection alive; closing it lets them go.
    ~Scripted() {
        // The proxies go first, while the connection is still open, because their destructors send
        // a release call through it.
        keep.clear();
        handler->Close();
    }

    // The proxy is also put in keep because rows call through a temporary. Without that second
    // owner it would die at the end of the expression and its release call would show up as a
    // second request.
    template <class Proxy>
    std::shared_ptr<Proxy> Make() {
        // Each proxy made here stands for the same remote object, so the header of the expected
        // request can use the one fixed id.
        auto proxy = std::make_shared<Proxy>(kObjectId, handler, brokers);
        keep.push_back(proxy);
        return proxy;
    }

    // The id of the stub this end keeps for `servant`; the factory must not be needed.
    int StubIdFor(void* servant, const std::string& interfaceName) {
        // The lookup goes by the servant's address and the interface name, so both must be what
        // the proxy used when it wrote the argument. The factory runs just when no such stub
        // exists, which means that the call didn't make one, and it fails the test.
        auto stub = handler->GetOrCreateStub(
            servant, interfaceName, [](void*, int, std::shared_ptr<relay::ConnectionHandler>) {
                ADD_FAILURE() << "no stub was made for the argument";
                return std::shared_ptr<relay::IStub>();
            });
        // With no stub there is no id to compare, and -1 stands in for it.
        return stub ? stub->GetObjectId() : -1;
    }

    std::shared_ptr<relay::ScriptedConnection> script;
    std::shared_ptr<relay::ConnectionHandler> handler;
    std::shared_ptr<InterfaceBrokers> brokers;
    unsigned char moduleId;
    std::shared_ptr<Journal> journal;
    void* servant = nullptr;                  // the object a row passed as an argument
    std::vector<std::shared_ptr<void>> keep;  // what a row made, alive until the checks ran
};

// Describes a returned file by its class and remote id: a reply carrying id 7 gives "FileProxy7".
// The file is kept for the same reason as the proxies, since letting it go here would send its
// release call before the requests are counted.
std::string DescribeFile(Scripted& env, const std::shared_ptr<IFile>& file) {
    if (!file) return "null";
    env.keep.push_back(file);
    auto proxy = std::dynamic_pointer_cast<FileProxy>(file);
    return proxy ? "FileProxy" + std::to_string(proxy->GetObjectId()) : "not a FileProxy";
}

// One method and what is expected of it. A method without results has an empty reply, empty
// descriptions and reportsLoss false; one with results lists in its reply the return value first
// and the out-parameter, if it has one, after it.
struct MethodRow {
    const char* name;    // as in the lost-connection message
    bool proxyOnServer;  // the callback interfaces' proxies live on the service's end
    int methodId;
    std::function<Bytes(Scripted&)> arguments;  // the request items after the header
    Bytes reply;
    std::function<std::string(Scripted&)> call;  // makes the call and describes its results
    std::string decoded;                         // ... from `reply`
    std::string afterLoss;                       // ... when no reply came
    bool reportsLoss;
};

// GoogleTest finds this overload through the argument's namespace and prints the row by name;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const MethodRow& row, std::ostream* out) {
    *out << row.name;
}

Bytes NoItems(Scripted&) {
    return {};
}

// The ids skipped here, 1, 12, 14, 17 and 19, are those of the release calls in the second table,
// so the two tables together cover 1 to 21. The table is a local static, built on first use,
// because the test registration below already needs it during static initialisation.
const std::vector<MethodRow>& MethodRows() {
    static const std::vector<MethodRow> rows = {
        {"Depot.method2",
         false,
         2,
         [](Scripted&) { return Bytes().Str("hello"); },
         {},
         [](Scripted& env) {
             env.Make<DepotProxy>()->method2("hello");
             return std::string();
         },
         "",
         "",
         false},
        {"Depot.getFile", false, 3, [](Scripted&) { return Bytes().Int(-7); }, Bytes().Int(7),
         [](Scripted& env) { return DescribeFile(env, env.Make<DepotProxy>()->getFile(-7)); },
         "FileProxy7", "null", true},
        {"Depot.createFile", false, 4, [](Scripted&) { return Bytes().Int(FILETYPE_JDFJMF); },
         Bytes().Int(8).Int(55),
         [](Scripted& env) {
             // Neither outcome leaves -5 in place: the reply sets 55, and a lost reply must clear
             // the value to 0. A call that forgot the out-parameter would therefore show up in
             // both tests.
             int out = -5;
             auto file = env.Make<DepotProxy>()->createFile(FILETYPE_JDFJMF, out);
             return DescribeFile(env, file) + " out=" + std::to_string(out);
         },
         "FileProxy8 out=55", "null out=0", true},
        {"Depot.createFileWithName", false, 5,
         [](Scripted&) { return Bytes().Int(FILETYPE_SPOOL).Str("job.prn"); },
         Bytes().Int(9).Int(-3),
         [](Scripted& env) {
             int out = -5;
             auto file = env.Make<DepotProxy>()->createFileWithName(FILETYPE_SPOOL, "job.prn", out);
             return DescribeFile(env, file) + " out=" + std::to_string(out);
         },
         "FileProxy9 out=-3", "null out=0", true},
        {"Depot.getFileName", false, 6,
         [](Scripted&) { return Bytes().Int(FILETYPE_BITMAP).Str("x").Int(INT_MIN); },
         Bytes().Str("name.bmp"),
         [](Scripted& env) {
             // The quotes make an empty name visible as '', which sets it apart from the empty
             // description of a method without results.
             return "'" + env.Make<DepotProxy>()->getFileName(FILETYPE_BITMAP, "x", INT_MIN) + "'";
         },
         "'name.bmp'", "''", true},
        {"Depot.method7",
         false,
         7,
         [](Scripted&) { return Bytes().Int(7); },
         {},
         [](Scripted& env) {
             env.Make<DepotProxy>()->method7(7);
             return std::string();
         },
         "",
         "",
         false},
        {"Depot.method8",
         false,
         8,
         [](Scripted&) { return Bytes().Int(-8); },
         {},
         [](Scripted& env) {
             env.Make<DepotProxy>()->method8(-8);
             return std::string();
         },
         "",
         "",
         false},
        {"Depot.method9",
         false,
         9,
         [](Scripted&) { return Bytes().Int(2).Int(3).Int(-4); },
         {},
         [](Scripted& env) {
             // A list goes out as its length followed by its elements, so these two entries become
             // 2, 3, -4.
             env.Make<DepotProxy>()->method9(FilesList{3, -4});
             return std::string();
         },
         "",
         "",
         false},
        {"Depot.getJdfJmfDisk", false, 10, NoItems, Bytes().Str("/disk"),
         [](Scripted& env) { return "'" + env.Make<DepotProxy>()->getJdfJmfDisk() + "'"; },
         "'/disk'", "''", true},
        {"Depot.method11",
         false,
         11,
         [](Scripted& env) {
             // An object passed as an argument travels as the id of the stub this end made for it.
             // That id exists only once the call has run, so it is looked up here instead of being
             // written into the table.
             return Bytes().Int(env.StubIdFor(env.servant, "FileRecoveryListener"));
         },
         {},
         [](Scripted& env) {
             auto listener = std::make_shared<RecoveryListener>(env.journal);
             // The servant is stored as a bare void pointer, so the cast has to pick the
             // interface's address first; the address of the whole object could differ from it and
             // the stub would not be found.
             env.servant = static_cast<IFileRecoveryListener*>(listener.get());
             env.Make<DepotProxy>()->method11(listener);
             return std::string();
         },
         "",
         "",
         false},
        {"FileRecoveryListener.method13",
         true,
         13,
         [](Scripted& env) {
             return Bytes().Int(env.StubIdFor(env.servant, "FileRecoverySession"));
         },
         {},
         [](Scripted& env) {
             auto session = std::make_shared<Session>(env.journal);
             env.servant = static_cast<IFileRecoverySession*>(session.get());
             env.Make<FileRecoveryListenerProxy>()->method13(session);
             return std::string();
         },
         "",
         "",
         false},
        {"FileRecoverySession.tryIncrementFilePersistency", false, 15,
         [](Scripted&) { return Bytes().Int(12); }, Bytes().Bool(true),
         [](Scripted& env) {
             return std::string(
                 env.Make<FileRecoverySessionProxy>()->tryIncrementFilePersistency(12) ? "true"
                                                                                       : "false");
         },
         "true", "false", true},
        {"FileRecoverySession.method16",
         false,
         16,
         [](Scripted& env) {
             // The enum is written as a plain int, and the listener after it as a stub id, in the
             // order of the parameters.
             return Bytes()
                 .Int(FILETYPE_SPOOL)
                 .Int(env.StubIdFor(env.servant, "FilesRecoveredListener"));
         },
         {},
         [](Scripted& env) {
             auto listener = std::make_shared<FilesListener>(env.journal);
             env.servant = static_cast<IFilesRecoveredListener*>(listener.get());
             env.Make<FileRecoverySessionProxy>()->method16(FILETYPE_SPOOL, listener);
             return std::string();
         },
         "",
         "",
         false},
        {"FilesRecoveredListener.method18",
         true,
         18,
         [](Scripted&) {
             // The length 2 comes first, then each file as int, string and double with nothing
             // between them, and the two flags last. The second file's empty name still takes up
             // its place as a string of length zero.
             return Bytes()
                 .Int(2)
                 .Int(1)
                 .Str("a")
                 .Double(1.5)
                 .Int(-2)
                 .Str("")
                 .Double(-0.25)
                 .Bool(true)
                 .Bool(false);
         },
         {},
         [](Scripted& env) {
             env.Make<FilesRecoveredListenerProxy>()->method18(
                 {RecoveredFile(1, "a", 1.5), RecoveredFile(-2, "", -0.25)}, true, false);
             return std::string();
         },
         "",
         "",
         false},
        {"File.openFile", false, 20, [](Scripted&) { return Bytes().Int(OPENMODE_EXCLUSIVEREAD); },
         Bytes().Bool(true).Str("opened"),
         [](Scripted& env) {
             // The old text must be gone in either outcome: replaced by "opened" when the reply
             // arrives, emptied when it is lost.
             std::string text = "stale";
             const bool opened = env.Make<FileProxy>()->openFile(OPENMODE_EXCLUSIVEREAD, text);
             return std::string(opened ? "true" : "false") + " '" + text + "'";
         },
         "true 'opened'", "false ''", true},
        {"File.method21",
         false,
         21,
         [](Scripted&) { return Bytes().Int(7); },
         {},
         [](Scripted& env) {
             // The mode goes out as its integer value, so the request has to carry the same 7.
             env.Make<FileProxy>()->method21(static_cast<OpenMode>(7));
             return std::string();
         },
         "",
         "",
         false},
    };
    return rows;
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so
// "Depot.getFile" becomes "Depot_getFile". The names must also differ from one another, so a new
// row needs a name of its own.
std::string RowName(const testing::TestParamInfo<MethodRow>& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (c == '.') c = '_';
    }
    return name;
}

class ProxyMethod : public testing::TestWithParam<MethodRow> {};

TEST_P(ProxyMethod, SendsExactRequestAndDecodesTheReply) {
    const MethodRow& row = GetParam();
    Records records;
    Scripted env(row.proxyOnServer);
    // For a method without results this queues a reply of no bytes, which still counts as a reply:
    // it is given back as a real pointer, and the count of empty ones stays 0.
    env.script->QueueReply(row.reply);

    EXPECT_EQ(row.call(env), row.decoded);

    const auto requests = env.script->Requests();
    ASSERT_EQ(requests.size(), 1u) << "one request, and no release call while the proxy lives";
    // The arguments are built only now, after the call, because rows that pass an object need the
    // servant and the stub that the call left behind.
    const Bytes expected = Header(kObjectId, env.moduleId, row.methodId).Add(row.arguments(env));
    EXPECT_EQ(Hex(requests[0]), Hex(expected));
    EXPECT_EQ(env.script->FreeCount(), 1) << "the reply is given back";
    EXPECT_EQ(env.script->EmptyFreeCount(), 0);
    EXPECT_TRUE(records.All().empty());
}

// Runs the same rows with the reply lost. Each call must still return normally with default
// results, but just the methods whose caller would miss something log it.
TEST_P(ProxyMethod, LostReplyIsReportedOnlyWhenTheMethodHasResults) {
    const MethodRow& row = GetParam();
    Records records;
    Scripted env(row.proxyOnServer);
    env.script->QueueLost();

    EXPECT_EQ(row.call(env), row.afterLoss);

    EXPECT_EQ(env.script->FreeCount(), 1) << "the empty reply is still given back";
    EXPECT_EQ(env.script->EmptyFreeCount(), 1);
    const auto all = records.All();
    // Without results there is nothing for the caller to miss, so such a method stays silent and
    // the checks of the record don't apply.
    if (!row.reportsLoss) {
        EXPECT_TRUE(all.empty());
        return;
    }
    ASSERT_EQ(all.size(), 1u);
    // The row's name yields the function expected in the record: "File.openFile" splits at the dot
    // into "File" and "openFile" and gives "vexo::iface::depoti::FileProxy::openFile".
    const std::string name = row.name;
    const std::string interfaceName = name.substr(0, name.find('.'));
    const std::string method = name.substr(name.find('.') + 1);
    ExpectFatal(all[0],
                "The connection was lost unexpectedly during method call but '" + name +
                    "' has a return value or out params!",
                "depotiproxy.cpp", "vexo::iface::depoti::" + interfaceName + "Proxy::" + method);
    // The record names the line of the check for the missing reply, not of a helper.
    EXPECT_NE(SourceLine("depotiproxy.cpp", all[0].line).find("if (!reply)"), std::string::npos)
        << "line " << all[0].line << ": " << SourceLine("depotiproxy.cpp", all[0].line);
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, ProxyMethod, testing::ValuesIn(MethodRows()), RowName);

// The methods that report a lost reply are exactly those with results.
TEST(ProxyMethodTable, MethodsWithResultsAreTheSevenThatReportALostReply) {
    // The comparison includes the order, so a new row with results must be entered below at the
    // same place as in the table.
    std::vector<std::string> reporting;
    for (const MethodRow& row : MethodRows()) {
        if (row.reportsLoss) reporting.push_back(row.name);
    }
    EXPECT_EQ(reporting, (std::vector<std::string>{
                             "Depot.getFile", "Depot.createFile", "Depot.createFileWithName",
                             "Depot.getFileName", "Depot.getJdfJmfDisk",
                             "FileRecoverySession.tryIncrementFilePersistency", "File.openFile"}));
}

// A request larger than the runtime carries is refused before anything is allocated or sent.
TEST(ProxyCall, RequestAboveTheLargestMessageIsNotSent) {
    const relay::Settings saved = relay::Settings::Get();
    relay::Settings small = saved;
    // The limit has to be exact for the sizes below: 32 bytes still go out and 33 don't.
    small.maxMessageSize = 32;
    relay::Settings::Set(small);
    Records records;
    {
        // The inner scope destroys the proxy and the connection while the small limit still holds.
        // The release call sent then is a 9-byte header and a 4-byte count, 13 bytes in all, and
        // fits.
        Scripted env(false);
        auto depot = env.Make<DepotProxy>();
        depot->method2(std::string(20, 'x'));  // 9 + 4 + 20 = 33 bytes
        // This request would take 9 + 4 + 24 + 4 = 41 bytes. The caller gets the same empty string
        // as after a lost reply.
        EXPECT_EQ(depot->getFileName(FILETYPE_SPOOL, std::string(20, 'y'), 1), "");
        // Only one reply is queued, and only now, because the two refused calls above must not
        // reach the connection and so use none up.
        env.script->QueueReply(Bytes());
        depot->method2(std::string(19, 'x'));  // 32 bytes: sent
        const auto requests = env.script->Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].size(), 32u);
        EXPECT_EQ(env.script->FreeCount(), 1) << "only the reply of the sent request";
    }
    relay::Settings::Set(saved);
    // Taken after the connection is gone, so a record logged while it was being torn down would be
    // counted too; exactly the two refusals are expected.
    const auto all = records.All();
    ASSERT_EQ(all.size(), 2u);
    ExpectFatal(all[0],
                "The request of 'Depot.method2' is larger than the largest message: not sent",
                "depotiproxy.cpp", "vexo::iface::depoti::DepotProxy::method2");
    ExpectFatal(all[1],
                "The request of 'Depot.getFileName' is larger than the largest message: not sent",
                "depotiproxy.cpp", "vexo::iface::depoti::DepotProxy::getFileName");
}

TEST(ProxyCall, ExceptionsOfTheRuntimeReachTheCaller) {
    Scripted env(false);
    env.script->QueueThrow();
    auto depot = env.Make<DepotProxy>();
    EXPECT_THROW(depot->getFile(1), std::runtime_error);
    // The send threw before it handed over a reply, so there is nothing to give back.
    EXPECT_EQ(env.script->FreeCount(), 0);
}

// A peer's reply is untrusted: one that ends early is an error, not a read past its end.
TEST(ProxyCall, ShortReplyThrowsInsteadOfReadingPastTheEnd) {
    Records records;
    Scripted env(false);
    auto depot = env.Make<DepotProxy>();

    // The string announces 10 bytes but only 2 follow, so decoding has to stop at the length
    // check.
    env.script->QueueReply(Bytes().Int(10).Add(Bytes{'a', 'b'}));
    EXPECT_THROW(depot->getFileName(FILETYPE_SPOOL, "x", 1), relay::StreamError);

    // Two bytes can't hold the 4-byte file id that comes first, so decoding fails before it gets
    // to the out-parameter.
    env.script->QueueReply(Bytes{1, 0});
    int out = -1;
    EXPECT_THROW(depot->createFile(FILETYPE_SPOOL, out), relay::StreamError);
    // The exception is the whole report; unlike a lost reply, a malformed one leaves no record.
    EXPECT_TRUE(records.All().empty());
}

// --- The release call ---

struct ReleaseRow {
    const char* proxyClass;
    // Each interface's release id comes directly before the ids of its own methods: 1 before 2 to
    // 11 for the Depot, 19 before 20 and 21 for the File.
    int releaseId;
    std::function<std::shared_ptr<relay::IProxy>(Scripted&)> make;
};

void PrintTo(const ReleaseRow& row, std::ostream* out) {
    *out << row.proxyClass;
}

// Unlike Scripted::Make, this doesn't store the proxy in keep: the release test must hold the last
// reference, so that its reset really runs the destructor.
template <class Proxy>
std::shared_ptr<relay::IProxy> MakeFor(Scripted& env) {
    return std::make_shared<Proxy>(kObjectId, env.handler, env.brokers);
}

class ProxyRelease : public testing::TestWithParam<ReleaseRow> {};

// How the peer answers the release call, and what the proxy's destructor then leaves: the count
// it sends, the replies it gives back, and the entry of the connection's proxy table.
struct ReleaseCase {
    const char* name;
    relay::ScriptedConnection::Answer answer;
    // A new proxy already counts one reference, so 2 increases make it send 3.
    int increases;   // IncreaseReferenceCount calls before the proxy goes
    int frees;       // replies given back
    int emptyFrees;  // of which empty pointers
    std::size_t entriesLeft;
};

const ReleaseCase kReleaseCases[] = {
    {"answered", relay::ScriptedConnection::Answer::Reply, 0, 1, 0, 0},
    {"counted twice more", relay::ScriptedConnection::Answer::Reply, 2, 1, 0, 0},
    // A lost reply is given back like any other, the proxy still removed, nothing logged.
    {"lost", relay::ScriptedConnection::Answer::Lost, 0, 1, 1, 0},
    // Send throwing skips the steps after it (Free and RemoveProxy); the destructor completes.
    {"send throws", relay::ScriptedConnection::Answer::Throw, 0, 0, 0, 1},
};

// Through the connection's table, as decoding makes proxies.
TEST_P(ProxyRelease, DestructorSendsTheWholeCountAndLeavesTheTable) {
    // Each case gets a connection and a record collector of its own, so counts and queued answers
    // don't carry over from one to the next.
    for (const ReleaseCase& c : kReleaseCases) {
        SCOPED_TRACE(c.name);
        Records records;
        Scripted env(false);
        auto made = env.handler->GetOrCreateProxy(
            kObjectId,
            [&](int, std::shared_ptr<relay::ConnectionHandler>) { return GetParam().make(env); });
        EXPECT_EQ(made->GetObjectId(), kObjectId);
        for (int i = 0; i < c.increases; ++i) made->IncreaseReferenceCount();
        // With nothing sent up to here, the one request found after the reset can only be the
        // release call.
        EXPECT_TRUE(env.script->Requests().empty()) << "construction sends nothing";
        ASSERT_EQ(env.handler->ProxyEntryCount(), 1u);
        // The answer must be queued before the reset, because the destructor sends its call at
        // once and looks for the answer then.
        switch (c.answer) {
            case relay::ScriptedConnection::Answer::Reply:
                env.script->QueueReply({});
                break;
            case relay::ScriptedConnection::Answer::Lost:
                env.script->QueueLost();
                break;
            case relay::ScriptedConnection::Answer::Throw:
                env.script->QueueThrow();
                break;
        }
        // A destructor is noexcept unless declared otherwise, so an exception leaving it would end
        // the whole program. The case whose send throws gets past this line only if the destructor
        // catches it.
        EXPECT_NO_THROW(made.reset());

        if (c.answer != relay::ScriptedConnection::Answer::Throw) {
            const auto requests = env.script->Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(
                Hex(requests[0]),
                Hex(Header(kObjectId, env.moduleId, GetParam().releaseId).Int(1 + c.increases)));
        }
        EXPECT_EQ(env.script->FreeCount(), c.frees);
        EXPECT_EQ(env.script->EmptyFreeCount(), c.emptyFrees);
        EXPECT_EQ(env.handler->ProxyCount(), 0u);
        // The two counts differ when the send throws: no live proxy is left, but its table entry
        // is, giving 0 above and 1 here. In the other cases both are 0.
        EXPECT_EQ(env.handler->ProxyEntryCount(), c.entriesLeft);
        EXPECT_TRUE(records.All().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryProxy, ProxyRelease,
    testing::Values(ReleaseRow{"DepotProxy", 1, MakeFor<DepotProxy>},
                    ReleaseRow{"FileRecoveryListenerProxy", 12, MakeFor<FileRecoveryListenerProxy>},
                    ReleaseRow{"FileRecoverySessionProxy", 14, MakeFor<FileRecoverySessionProxy>},
                    ReleaseRow{"FilesRecoveredListenerProxy", 17,
                               MakeFor<FilesRecoveredListenerProxy>},
                    ReleaseRow{"FileProxy", 19, MakeFor<FileProxy>}),
    [](const testing::TestParamInfo<ReleaseRow>& info) { return info.param.proxyClass; });

}  // namespace
}  // namespace calltest
