// The pipelined form: calls started on a batch and collected later give what the synchronous
// methods give (results, out-parameters, records, the objects their replies name), also when
// the connection is lost or the deadline passes with calls in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <depoti/pipelined.h>

#include "depoti_calls/call_support.h"
#include "depotiprotocol.h"

namespace calltest {
namespace {

namespace protocol = vexo::iface::depoti::protocol;

// --- Sample arguments, by type ---

template <class T>
T Sample();
template <>
int Sample<int>() {
    return 7;
}
template <>
std::string Sample<std::string>() {
    return "name";
}
template <>
FileType Sample<FileType>() {
    return FILETYPE_JDFJMF;
}
template <>
OpenMode Sample<OpenMode>() {
    return OPENMODE_READ;
}

// What an out-parameter holds before the call: a call must overwrite it.
template <class T>
T Stale();
template <>
int Stale<int>() {
    return -99;
}
template <>
std::string Stale<std::string>() {
    return "stale";
}

// A result as text; a file is told by what it answers (its id), so that the proxies of two
// calls compare by the object they stand for.
std::string Text(int value) {
    return std::to_string(value);
}
std::string Text(bool value) {
    return value ? "true" : "false";
}
std::string Text(const std::string& value) {
    return "'" + value + "'";
}
std::string Text(const std::shared_ptr<IFile>& file) {
    if (!file) return "null";
    std::string text;
    file->openFile(OPENMODE_READ, text);
    return Describe(file).substr(0, 5) + ":" + text;
}

template <class Tuple>
struct Decayed;
template <class... T>
struct Decayed<std::tuple<T...>> {
    using type = std::tuple<std::decay_t<T>...>;
};

template <class Tuple, std::size_t... I>
Tuple Samples(std::index_sequence<I...>) {
    return Tuple(Sample<std::tuple_element_t<I, Tuple>>()...);
}
template <class Tuple, std::size_t... I>
Tuple Stales(std::index_sequence<I...>) {
    return Tuple(Stale<std::tuple_element_t<I, Tuple>>()...);
}

// One row's call, its arguments and its out-parameters as the test holds them.
template <class Row>
struct RowCall {
    static constexpr auto kMember = Row::kMember;
    using Shape = pipelined::ShapeOf<kMember>;
    using Interface = typename Shape::Interface;
    using Returned = typename Shape::Returned;
    using Ins = typename Decayed<typename Shape::Ins>::type;
    using Outs = typename Decayed<typename Shape::Outs>::type;
    static constexpr bool kHasResults = !std::is_void_v<Returned> || std::tuple_size_v<Outs> != 0;

    static Ins Arguments() {
        return Samples<Ins>(std::make_index_sequence<std::tuple_size_v<Ins>>());
    }
    static Outs FreshOuts() {
        return Stales<Outs>(std::make_index_sequence<std::tuple_size_v<Outs>>());
    }

    // The return value and the out-parameters, as text.
    template <class R>
    static std::string Results(const R& returned, const Outs& outs) {
        std::string text = Text(returned);
        std::apply([&](const auto&... out) { ((text += " out " + Text(out)), ...); }, outs);
        return text;
    }

    static Returned Synchronous(Interface& target, const Ins& ins, Outs& outs) {
        return std::apply(
            [&](auto&... out) {
                return std::apply(
                    [&](const auto&... in) { return (target.*kMember)(in..., out...); }, ins);
            },
            outs);
    }

    static Pending<kMember> Start(CallBatch& batch, const std::shared_ptr<Interface>& target,
                                  const Ins& ins) {
        return std::apply(
            [&](const auto&... in) { return batch.template Start<kMember>(target, in...); }, ins);
    }

    static Returned Collect(Pending<kMember>& pending, Outs& outs) {
        return std::apply([&](auto&... out) { return pending.Get(out...); }, outs);
    }
};

// A client listener that keeps the session the service hands it, for the session's calls.
class KeepingListener : public IFileRecoveryListener {
public:
    void method13(std::shared_ptr<IFileRecoverySession> recoverySession) override {
        session = std::move(recoverySession);
    }
    std::shared_ptr<IFileRecoverySession> session;
};

// A Depot whose calls with results wait at a gate until it opens, so that calls stay in flight.
class GatedDepot : public Depot {
public:
    using Depot::Depot;
    ~GatedDepot() override { Open(); }

    std::string getFileName(FileType fileType, const std::string& text, int value) override {
        Wait();
        return Depot::getFileName(fileType, text, value);
    }
    std::shared_ptr<IFile> createFile(FileType fileType, int& outValue) override {
        Wait();
        return Depot::createFile(fileType, outValue);
    }

    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        wake_.notify_all();
    }
    std::atomic<int> waiting{0};

private:
    void Wait() {
        ++waiting;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return open_; });
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool open_ = false;
};

// A Depot that hands out one and the same file for getFile(kShared).
class SharingDepot : public Depot {
public:
    static constexpr int kShared = 77;
    using Depot::Depot;
    std::shared_ptr<IFile> getFile(int value) override {
        if (value != kShared) return Depot::getFile(value);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!shared_) shared_ = std::make_shared<File>(value, journal);
        return shared_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<IFile> shared_;
};

class Pipelined : public testing::TestWithParam<Transport> {
protected:
    void SetUp() override {
        journal_ = std::make_shared<Journal>();
        auto depot = std::make_shared<SharingDepot>(journal_);
        depot->startRecovery = true;
        pair_ = std::make_unique<Connected>(depot, GetParam());
        ASSERT_TRUE(pair_->proxy);
        // The session's calls need a session proxy: the service hands one to our listener.
        auto listener = std::make_shared<KeepingListener>();
        pair_->proxy->method11(listener);
        session_ = listener->session;
        ASSERT_TRUE(session_);
        file_ = pair_->proxy->getFile(5);
        ASSERT_TRUE(file_);
    }

    template <class Interface>
    std::shared_ptr<Interface> Target() {
        if constexpr (std::is_same_v<Interface, IDepot>) {
            return pair_->proxy;
        } else if constexpr (std::is_same_v<Interface, IFile>) {
            return file_;
        } else {
            static_assert(std::is_same_v<Interface, IFileRecoverySession>,
                          "a method with results of an interface the test has no proxy of");
            return session_;
        }
    }

    // The entries the service journaled since `from`, in order of arrival.
    std::vector<std::string> JournalFrom(std::size_t from) const {
        const auto all = journal_->Entries();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
    }

    // One method with results: its synchronous call, then three of it in one batch, collected
    // out of order; each gives the synchronous call's results, and the service sees the same.
    template <class Row>
    void ExpectRowAsSynchronous() {
        using Call = RowCall<Row>;
        if constexpr (Call::kHasResults) {
            SCOPED_TRACE(Row::kName);
            const auto target = Target<typename Call::Interface>();
            const auto ins = Call::Arguments();

            std::size_t mark = journal_->Entries().size();
            auto syncOuts = Call::FreshOuts();
            const auto syncReturned = Call::Synchronous(*target, ins, syncOuts);
            const auto syncJournal = JournalFrom(mark);
            const std::string expected = Call::Results(syncReturned, syncOuts);

            mark = journal_->Entries().size();
            CallBatch batch;
            std::vector<Pending<Call::kMember>> pending;
            for (int i = 0; i < 3; ++i) pending.push_back(Call::Start(batch, target, ins));
            batch.Send();
            std::vector<std::string> got(3);
            std::vector<typename Call::Returned> returned(3);
            std::vector<typename Call::Outs> outs(3, Call::FreshOuts());
            for (int i : {2, 0, 1}) returned[i] = Call::Collect(pending[i], outs[i]);
            std::vector<std::string> batchJournal = JournalFrom(mark);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(Call::Results(returned[i], outs[i]), expected) << "call " << i;
                EXPECT_FALSE(pending[i].Valid());
            }
            ASSERT_EQ(syncJournal.size(), 1u);
            EXPECT_EQ(batchJournal, std::vector<std::string>(3, syncJournal[0]));
            ++rowsWithResults_;
        }
    }

    template <class... Rows>
    void ExpectRowsAsSynchronous(protocol::Methods<Rows...>) {
        (ExpectRowAsSynchronous<Rows>(), ...);
    }

    std::shared_ptr<Journal> journal_;
    std::unique_ptr<Connected> pair_;
    std::shared_ptr<IFileRecoverySession> session_;
    std::shared_ptr<IFile> file_;
    int rowsWithResults_ = 0;
};

TEST_P(Pipelined, EveryMethodWithResultsGivesWhatTheSynchronousCallGives) {
    Records records;
    ExpectRowsAsSynchronous(protocol::InterfaceInfo<IDepot>::Rows());
    ExpectRowsAsSynchronous(protocol::InterfaceInfo<IFileRecoveryListener>::Rows());
    ExpectRowsAsSynchronous(protocol::InterfaceInfo<IFileRecoverySession>::Rows());
    ExpectRowsAsSynchronous(protocol::InterfaceInfo<IFilesRecoveredListener>::Rows());
    ExpectRowsAsSynchronous(protocol::InterfaceInfo<IFile>::Rows());
    EXPECT_EQ(rowsWithResults_, 7);
    EXPECT_TRUE(records.All().empty()) << records.Text();
}

// Calls of several methods and proxies in one batch, the void ones among them, in order.
TEST_P(Pipelined, OneBatchMixesMethodsAndProxies) {
    const std::size_t mark = journal_->Entries().size();
    CallBatch batch;
    auto first = batch.Start<&IDepot::method7>(pair_->proxy, 1);
    auto name = batch.Start<&IDepot::getFileName>(pair_->proxy, FILETYPE_SPOOL, "n", 2);
    auto open = batch.Start<&IFile::openFile>(file_, OPENMODE_WRITE);
    auto disk = batch.Start<&IDepot::getJdfJmfDisk>(pair_->proxy);
    // Get sends what is still queued.
    std::string text;
    EXPECT_FALSE(open.Get(text));
    EXPECT_EQ(text, "file5");
    EXPECT_EQ(disk.Get(), "/disk/jdf");
    first.Get();
    EXPECT_EQ(name.Get(), "n.1.2");
    EXPECT_EQ(JournalFrom(mark), (std::vector<std::string>{"method7(1)", "getFileName(1,n,2)",
                                                           "openFile(0,'')", "getJdfJmfDisk()"}));
    EXPECT_THROW(name.Get(), std::logic_error);
}

// Nothing goes out before Send, or before the Get of a call still queued; a Get sends none of
// the calls queued after its own was sent.
TEST_P(Pipelined, CallsGoOutWithSendOrWithTheirOwnGet) {
    const std::size_t mark = journal_->Entries().size();
    CallBatch batch;
    auto first = batch.Start<&IDepot::getFileName>(pair_->proxy, FILETYPE_SPOOL, "a", 1);
    batch.Send();
    auto second = batch.Start<&IDepot::getFileName>(pair_->proxy, FILETYPE_SPOOL, "b", 2);
    EXPECT_EQ(first.Get(), "a.1.1");
    // A call that went out would have been served before the first's reply came back.
    EXPECT_EQ(JournalFrom(mark), (std::vector<std::string>{"getFileName(1,a,1)"}));
    EXPECT_EQ(second.Get(), "b.1.2");
    EXPECT_EQ(JournalFrom(mark),
              (std::vector<std::string>{"getFileName(1,a,1)", "getFileName(1,b,2)"}));
}

// Each file a reply names is counted once for this end: letting go of the proxies, collected
// or not, leaves no stub behind on the service.
TEST_P(Pipelined, ObjectsInResultsAreCountedOnce) {
    const std::size_t stubs = pair_->server->StubCount();
    const int files = File::live;
    {
        CallBatch batch;
        std::vector<Pending<&IDepot::getFile>> pending;
        for (int i = 0; i < 6; ++i)
            pending.push_back(batch.Start<&IDepot::getFile>(pair_->proxy, 40 + i));
        auto kept = batch.Start<&IDepot::createFile>(pair_->proxy, FILETYPE_SPOOL);
        batch.Send();
        std::vector<std::shared_ptr<IFile>> got;
        for (int i = 0; i < 3; ++i) got.push_back(pending[i].Get());
        int out = 0;
        got.push_back(kept.Get(out));
        EXPECT_EQ(out, 101);
        for (const auto& file : got) ASSERT_TRUE(file);
        std::string text;
        got[1]->openFile(OPENMODE_READ, text);
        EXPECT_EQ(text, "file41");
        EXPECT_TRUE(Eventually([&] { return pair_->server->StubCount() == stubs + 7; }))
            << pair_->server->StubCount();
        // Three calls are never collected: what they name goes back all the same.
    }
    EXPECT_TRUE(Eventually([&] { return pair_->server->StubCount() == stubs; }))
        << pair_->server->StubCount() << " stubs, " << stubs << " before";
    EXPECT_TRUE(Eventually([&] { return File::live == files; })) << File::live - files;
}

// The same object named by several replies: one proxy, counted once per reply, all given back.
TEST_P(Pipelined, OneObjectNamedByManyRepliesIsGivenBackWhole) {
    const std::size_t stubs = pair_->server->StubCount();
    std::vector<std::shared_ptr<IFile>> got;
    {
        CallBatch batch;
        std::vector<Pending<&IDepot::getFile>> pending;
        for (int i = 0; i < 4; ++i) {
            pending.push_back(batch.Start<&IDepot::getFile>(pair_->proxy, SharingDepot::kShared));
        }
        for (auto& each : pending) got.push_back(each.Get());
        // A fifth one is let go of uncollected.
        batch.Start<&IDepot::getFile>(pair_->proxy, SharingDepot::kShared);
    }
    ASSERT_EQ(got.size(), 4u);
    for (const auto& file : got) EXPECT_EQ(file, got[0]) << "one proxy for the one file";
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(pair_->server->StubCount(), stubs + 1);
    // Its stub lives as long as a proxy does, and goes with the last.
    got.resize(1);
    std::string text;
    EXPECT_TRUE(got[0]->openFile(OPENMODE_READ, text));
    EXPECT_EQ(text, "file77");
    got.clear();
    EXPECT_TRUE(Eventually([&] { return pair_->server->StubCount() == stubs; }))
        << pair_->server->StubCount() << " stubs, " << stubs << " before";
}

TEST_P(Pipelined, OnlyProxiesCanBeCalled) {
    CallBatch batch;
    auto local = std::make_shared<Depot>(journal_);
    EXPECT_THROW(batch.Start<&IDepot::getJdfJmfDisk>(local), std::invalid_argument);
    EXPECT_THROW(batch.Start<&IDepot::getJdfJmfDisk>(std::shared_ptr<IDepot>()),
                 std::invalid_argument);
    Pending<&IDepot::getJdfJmfDisk> none;
    EXPECT_FALSE(none.Valid());
    EXPECT_THROW(none.Get(), std::logic_error);
}

// Many threads, each with its own batches, on one proxy: every reply reaches its own call.
TEST_P(Pipelined, ManyInFlightFromSeveralThreads) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                CallBatch batch;
                std::vector<Pending<&IDepot::getFileName>> names;
                std::vector<Pending<&IDepot::createFileWithName>> files;
                const std::string name = "t" + std::to_string(t);
                for (int i = 0; i < 8; ++i) {
                    names.push_back(
                        batch.Start<&IDepot::getFileName>(pair_->proxy, FILETYPE_SPOOL, name, i));
                }
                for (int i = 0; i < 2; ++i) {
                    files.push_back(batch.Start<&IDepot::createFileWithName>(
                        pair_->proxy, FILETYPE_BITMAP, name + std::string(i + 1, 'x')));
                }
                batch.Send();
                for (int i = 7; i >= 0; --i) {
                    if (names[i].Get() != name + ".1." + std::to_string(i)) ++wrong;
                }
                for (int i = 0; i < 2; ++i) {
                    int out = 0;
                    auto file = files[i].Get(out);
                    if (!file || out != 200 + static_cast<int>(name.size()) + i + 1) ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, Pipelined,
                         testing::Values(Transport::Loopback, Transport::Socket), TransportName);

// --- Calls in flight when the connection goes or the deadline passes (between processes'
// transport only: the in-process pair answers each call as it starts) ---

class PipelinedInFlight : public testing::Test {
protected:
    void SetUp() override {
        depot_ = std::make_shared<GatedDepot>(std::make_shared<Journal>());
        pair_ = std::make_unique<Connected>(depot_, Transport::Socket);
        ASSERT_TRUE(pair_->proxy);
    }
    void TearDown() override {
        depot_->Open();
        pair_.reset();
    }

    // Records compared as the caller sees them.
    static std::vector<std::string> Seen(const std::vector<kio::Record>& records) {
        std::vector<std::string> seen;
        for (const auto& record : records) {
            seen.push_back(record.tag + "|" + record.file + ":" + std::to_string(record.line) +
                           "|" + record.function + "|" + record.message);
        }
        return seen;
    }

    std::shared_ptr<GatedDepot> depot_;
    std::unique_ptr<Connected> pair_;
};

TEST_F(PipelinedInFlight, ALostConnectionGivesEachCallTheSynchronousCallsRecordAndDefaults) {
    Records records;
    CallBatch batch;
    std::vector<Pending<&IDepot::getFileName>> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back(batch.Start<&IDepot::getFileName>(pair_->proxy, FILETYPE_SPOOL, "n", i));
    }
    auto file = batch.Start<&IDepot::createFile>(pair_->proxy, FILETYPE_SPOOL);
    batch.Send();
    // Served (as many as the bound lets in at once) or queued on the service: none answered.
    ASSERT_TRUE(Eventually([&] { return depot_->waiting >= 1; }));
    pair_->server->Close();

    for (auto& name : names) EXPECT_EQ(name.Get(), "");
    int out = 55;
    EXPECT_EQ(file.Get(out), nullptr);
    EXPECT_EQ(out, 0) << "the out-parameter is cleared";
    const auto piped = Seen(records.All());
    records.Clear();

    // The synchronous calls, on the connection now lost.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pair_->proxy->getFileName(FILETYPE_SPOOL, "n", i), "");
    out = 55;
    EXPECT_EQ(pair_->proxy->createFile(FILETYPE_SPOOL, out), nullptr);
    EXPECT_EQ(out, 0);
    const auto synchronous = Seen(records.All());
    ASSERT_EQ(synchronous.size(), 5u);
    EXPECT_EQ(piped, synchronous);
}

TEST_F(PipelinedInFlight, ADeadlineGivesEachCallTheSynchronousCallsRecordsAndDefaults) {
    Records records;
    const std::size_t stubs = pair_->server->StubCount();
    std::vector<std::string> synchronous;
    {
        relay::ScopedCallTimeout deadline(std::chrono::milliseconds(100));
        int out = 55;
        EXPECT_EQ(pair_->proxy->createFile(FILETYPE_SPOOL, out), nullptr);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(pair_->proxy->getFileName(FILETYPE_SPOOL, "n", 1), "");
        synchronous = Seen(records.All());
        records.Clear();
    }
    ASSERT_EQ(synchronous.size(), 4u) << "a timeout and a lost reply for each";

    CallBatch batch;
    std::vector<Pending<&IDepot::createFile>> files;
    std::vector<Pending<&IDepot::getFileName>> names;
    {
        // The deadline is the one in force when the calls start.
        relay::ScopedCallTimeout deadline(std::chrono::milliseconds(100));
        for (int i = 0; i < 3; ++i) {
            files.push_back(batch.Start<&IDepot::createFile>(pair_->proxy, FILETYPE_SPOOL));
            names.push_back(
                batch.Start<&IDepot::getFileName>(pair_->proxy, FILETYPE_SPOOL, "n", 1));
        }
        batch.Send();
    }
    std::vector<std::string> piped;
    for (int i = 0; i < 3; ++i) {
        int out = 55;
        EXPECT_EQ(files[i].Get(out), nullptr);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(names[i].Get(), "");
        const auto seen = Seen(records.All());
        records.Clear();
        piped.insert(piped.end(), seen.begin(), seen.end());
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), synchronous.begin(), synchronous.end());
    EXPECT_EQ(piped, expected);

    // The late replies come once the service answers, and are read with the next call (a
    // client reads while it calls): the files they name go back to the service.
    depot_->Open();
    EXPECT_TRUE(Eventually([&] { return depot_->journal->Entries().size() == 2 + 6; }));
    EXPECT_EQ(pair_->proxy->getFileName(FILETYPE_BITMAP, "m", 2), "m.0.2");
    EXPECT_TRUE(Eventually([&] { return pair_->server->StubCount() == stubs; }))
        << pair_->server->StubCount() << " stubs, " << stubs << " before";
}

}  // namespace
}  // namespace calltest
