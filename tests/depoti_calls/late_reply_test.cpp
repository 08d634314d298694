// Calls that give up at their deadline: what their late replies name is given back to the peer,
// so that no stub is left counted there for an object that nobody holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "depoti_calls/call_support.h"

namespace {

using namespace calltest;

// A client transport that serves each request on the server end at once, on the caller's
// thread, and can make calls give up: such a call returns without its reply, as one whose
// deadline passed, and the reply is kept until DeliverLate hands it to what the call left for
// it (on a thread of its own, as a transport's reader would).
class ExpiringTransport : public relay::Ipc::DataConnection {
public:
    explicit ExpiringTransport(std::shared_ptr<relay::ConnectionHandler> server)
        : server_(std::move(server)) {}

    void Start(std::weak_ptr<relay::Ipc::TransportOwner>) override {}

    std::shared_ptr<relay::ByteStream> Call(std::shared_ptr<relay::ByteStream> request,
                                            bool expectReply) override {
        return Serve(std::move(request), expectReply, nullptr);
    }

    std::shared_ptr<relay::ByteStream> CallWithLateReply(std::shared_ptr<relay::ByteStream> request,
                                                         LateReply onLate) override {
        return Serve(std::move(request), true, std::move(onLate));
    }

    void Close() override {}
    bool IsOpen() const override { return true; }

    // The next `count` calls give up.
    void ExpireNext(int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        toExpire_ = count;
    }

    // Hands each kept reply to what its call left for it; a call that left nothing has its
    // reply dropped, as a transport without this does.
    void DeliverLate() {
        std::vector<std::pair<std::shared_ptr<relay::ByteStream>, LateReply>> late;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            late.swap(late_);
        }
        std::thread reader([&late] {
            for (auto& entry : late) {
                if (entry.second) entry.second(std::move(entry.first));
            }
        });
        reader.join();
    }

private:
    std::shared_ptr<relay::ByteStream> Serve(std::shared_ptr<relay::ByteStream> request,
                                             bool expectReply, LateReply onLate) {
        request->Seek(0);
        std::shared_ptr<relay::ByteStream> reply = server_->Dispatch(std::move(request));
        if (!expectReply) return nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (toExpire_ > 0) {
                --toExpire_;
                late_.emplace_back(std::move(reply), std::move(onLate));
                return nullptr;
            }
        }
        if (reply) reply->Seek(0);
        return reply;
    }

    const std::shared_ptr<relay::ConnectionHandler> server_;
    std::mutex mutex_;
    int toExpire_ = 0;
    std::vector<std::pair<std::shared_ptr<relay::ByteStream>, LateReply>> late_;
};

// The Depot's files as the service hands them out: one object per id, so that a file handed
// out twice is the same stub on the connection.
class SameFiles : public Depot {
public:
    explicit SameFiles(std::shared_ptr<Journal> journal) : Depot(std::move(journal)) {}
    std::shared_ptr<IFile> getFile(int value) override {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<IFile>& file = files[value];
        if (!file) file = std::make_shared<File>(value, journal);
        return file;
    }
    std::mutex mutex;
    std::map<int, std::shared_ptr<IFile>> files;
};

class LateReplyTest : public testing::Test {
protected:
    void SetUp() override {
        const std::vector<std::pair<std::string, unsigned char>> modules{{"depoti", 1}};
        server_ = relay::ConnectionHandler::Make(true, modules);
        client_ = relay::ConnectionHandler::Make(false, modules);
        auto depot = std::make_shared<SameFiles>(journal_);
        depot_ = depot;
        std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
        server_->SetRegistration(
            static_cast<IDepot*>(depot.get()), "Depot",
            [depot, brokers](void* servant, int objectId,
                             std::shared_ptr<relay::ConnectionHandler> connection) {
                return brokers->broker->makeDepotStub(servant, objectId, std::move(connection),
                                                      brokers, depot);
            });
        transport_ = std::make_shared<ExpiringTransport>(server_);
        client_->Attach(transport_);

        auto request = client_->Allocate(9);
        const Bytes zeros = Bytes().Int(0).Byte(0).Int(0);
        request->Write(zeros.data(), 9);
        auto reply = client_->Send(std::move(request), true);
        ASSERT_TRUE(reply);
        proxy_ = DepotMarshaller::Decode(reply, client_, MakeInterfaceBrokers());
        client_->Free(std::move(reply));
        ASSERT_TRUE(proxy_);
    }

    // The interfaces of the server end's stubs with the references each stands for.
    std::vector<std::string> ServerStubs() const {
        std::vector<std::string> stubs;
        for (const relay::ObjectStatus& stub : server_->Status().stubs) {
            stubs.push_back(stub.interfaceName + "*" + std::to_string(stub.count));
        }
        return stubs;
    }

    std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
    std::shared_ptr<relay::ConnectionHandler> server_;
    std::shared_ptr<relay::ConnectionHandler> client_;
    std::shared_ptr<ExpiringTransport> transport_;
    std::weak_ptr<SameFiles> depot_;
    std::shared_ptr<IDepot> proxy_;
    Records records_;
};

TEST_F(LateReplyTest, FilesNamedByLateRepliesAreGivenBack) {
    const int filesBefore = File::live;
    transport_->ExpireNext(4);
    int out = -1;
    EXPECT_FALSE(proxy_->getFile(1));
    EXPECT_FALSE(proxy_->getFile(2));
    EXPECT_FALSE(proxy_->createFile(FILETYPE_SPOOL, out));
    EXPECT_EQ(out, 0) << "no value left over from before the call";
    EXPECT_FALSE(proxy_->createFileWithName(FILETYPE_BITMAP, "x", out));
    EXPECT_EQ(records_.Fatal("DEPOTI").size(), 4u) << records_.Text();
    EXPECT_EQ(ServerStubs().size(), 5u) << "the service handed out four files";

    transport_->DeliverLate();
    EXPECT_EQ(ServerStubs(), std::vector<std::string>{"Depot*1"});
    EXPECT_EQ(client_->ProxyCount(), 1u) << "only the Depot's proxy";
    depot_.lock()->files.clear();
    EXPECT_EQ(File::live, filesBefore) << "a file's stub still keeps it";
    EXPECT_EQ(records_.Fatal("DEPOTI").size(), 4u) << records_.Text();
}

TEST_F(LateReplyTest, ALateReplyCountsOnTheProxyThatHoldsItsObjectAlready) {
    std::shared_ptr<IFile> held = proxy_->getFile(7);
    ASSERT_TRUE(held);
    transport_->ExpireNext(1);
    EXPECT_FALSE(proxy_->getFile(7));
    transport_->DeliverLate();
    // The late reference is the held proxy's now: it gives back both when it goes.
    EXPECT_EQ(ServerStubs(), (std::vector<std::string>{"Depot*1", "File*2"}));
    std::string text;
    EXPECT_TRUE(held->openFile(OPENMODE_READ, text));
    held.reset();
    EXPECT_EQ(ServerStubs(), std::vector<std::string>{"Depot*1"});
}

TEST_F(LateReplyTest, LateRepliesWithoutObjectsAreDroppedAndFailuresAreLogged) {
    transport_->ExpireNext(2);
    EXPECT_EQ(proxy_->getFileName(FILETYPE_SPOOL, "a", 1), "");
    proxy_->method2("text");  // no results: it does not tell that it gave up
    transport_->DeliverLate();
    EXPECT_EQ(ServerStubs(), std::vector<std::string>{"Depot*1"});
    EXPECT_TRUE(records_.Fatal("RELAY").empty()) << records_.Text();

    // A late reply that does not decode is logged, and the connection goes on.
    relay::ConnectionHandler::LateReply broken =
        [](const std::shared_ptr<relay::ByteStream>& reply,
           const std::shared_ptr<relay::ConnectionHandler>&) { reply->Read(100); };
    transport_->ExpireNext(1);
    auto request = client_->Allocate(9);
    const int depotId = std::dynamic_pointer_cast<relay::IProxy>(proxy_)->GetObjectId();
    const Bytes header = Header(depotId, client_->GetModuleId("depoti"), 10);  // getJdfJmfDisk
    request->Write(header.data(), 9);
    EXPECT_FALSE(client_->SendWithLateReply(std::move(request), broken));
    transport_->DeliverLate();
    const auto relayRecords = records_.Fatal("RELAY");
    ASSERT_EQ(relayRecords.size(), 1u) << records_.Text();
    EXPECT_EQ(relayRecords[0].code, 2008);
    EXPECT_NE(relayRecords[0].message.find("a late reply could not be handled"), std::string::npos)
        << relayRecords[0].message;
    EXPECT_EQ(proxy_->getJdfJmfDisk(), "/disk/jdf");
}

}  // namespace
