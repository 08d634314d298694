// Shared by the remote-call tests: expected wire bytes built by hand, a record catcher, counted
// implementations of the five interfaces that log what they are called with, and a connected
// loopback pair with the Depot registered on its server end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <kio/diagnostics.h>
#include <relay/little_endian.h>
#include <relay/relay.h>
#include <relay/testing.h>

#include <depoti/depoti.h>

#include "depotiproxy.h"
#include "depotistub.h"
#include "support/records.h"
#include "support/scratch.h"

namespace calltest {

using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

// --- Expected bytes, written independently of the library's marshallers ---

struct Bytes : std::vector<unsigned char> {
    Bytes() = default;
    Bytes(std::initializer_list<unsigned char> bytes) : std::vector<unsigned char>(bytes) {}
    explicit Bytes(std::vector<unsigned char> bytes)
        : std::vector<unsigned char>(std::move(bytes)) {}

    Bytes& Int(int value) {
        unsigned char bytes[4];
        relay::le::PutI32(bytes, value);
        insert(end(), bytes, bytes + 4);
        return *this;
    }
    Bytes& Byte(unsigned char value) {
        push_back(value);
        return *this;
    }
    Bytes& Bool(bool value) { return Byte(value ? 1 : 0); }
    Bytes& Str(const std::string& value) {
        Int(static_cast<int>(value.size()));
        insert(end(), value.begin(), value.end());
        return *this;
    }
    Bytes& Double(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        unsigned char bytes[8];
        relay::le::PutU64(bytes, bits);
        insert(end(), bytes, bytes + 8);
        return *this;
    }
    Bytes& Add(const Bytes& more) {
        insert(end(), more.begin(), more.end());
        return *this;
    }
};

inline Bytes Header(int objectId, unsigned char moduleId, int methodId) {
    return Bytes().Int(objectId).Byte(moduleId).Int(methodId);
}

inline std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// All bytes of a stream (from its first byte, whatever its read position).
inline Bytes Contents(const std::shared_ptr<relay::ByteStream>& stream) {
    return Bytes(std::vector<unsigned char>(stream->Data(), stream->Data() + stream->Size()));
}

inline std::shared_ptr<relay::ByteStream> StreamOf(const Bytes& bytes) {
    auto stream = relay::ByteStream::Make(static_cast<unsigned>(bytes.size()));
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
    return stream;
}

// A request as the runtime hands it to a stub: the object id already read.
inline std::shared_ptr<relay::ByteStream> RequestAtModuleByte(const Bytes& bytes) {
    auto stream = StreamOf(bytes);
    stream->Read(4);
    return stream;
}

// --- Records ---

using Records = support::RecordSink;

// One fatal report of this library, as every report here is made.
inline void ExpectFatal(const kio::Record& record, const std::string& message,
                        const std::string& file, const std::string& function, int line = -1) {
    EXPECT_EQ(record.kind, kio::Kind::Fatal);
    EXPECT_EQ(record.severity, 1);
    EXPECT_EQ(record.code, 11504);
    EXPECT_EQ(record.tag, "DEPOTI");
    EXPECT_EQ(record.message, message);
    EXPECT_EQ(record.file, file);
    EXPECT_EQ(record.function, function);
    if (line >= 0) {
        EXPECT_EQ(record.line, line);
    } else {
        EXPECT_GT(record.line, 0);
    }
}

template <class Predicate>
bool Eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- Implementations ---

// The calls an implementation received, in order, as text.
class Journal {
public:
    void Add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::string Last() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.empty() ? std::string() : entries_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

template <class T>
struct Counted {
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
    static inline std::atomic<int> live{0};
};

// How an interface argument arrived: empty, a proxy (with its id) or a local object.
template <class T>
std::string Describe(const std::shared_ptr<T>& object) {
    if (!object) return "null";
    if (auto proxy = std::dynamic_pointer_cast<relay::IProxy>(object)) {
        return "proxy" + std::to_string(proxy->GetObjectId());
    }
    return "local";
}

inline std::string Describe(const FilesList& files) {
    std::string out = "[";
    for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + std::to_string(files[i]);
    return out + "]";
}

inline std::string Describe(const std::vector<RecoveredFile>& files) {
    std::string out = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::ostringstream time;
        time << files[i].getFileTime();
        out += (i ? "," : "") + std::to_string(files[i].getId()) + ":" + files[i].getFileName() +
               ":" + time.str();
    }
    return out + "]";
}

class File : public IFile, public Counted<File> {
public:
    File(int id, std::shared_ptr<Journal> journal) : id(id), journal(std::move(journal)) {}
    bool openFile(OpenMode openMode, std::string& outText) override {
        journal->Add("openFile(" + std::to_string(openMode) + ",'" + outText + "')");
        outText = "file" + std::to_string(id);
        return openMode != OPENMODE_WRITE;
    }
    void method21(OpenMode openMode) override {
        journal->Add("method21(" + std::to_string(openMode) + ")");
    }
    const int id;
    const std::shared_ptr<Journal> journal;
};

class FilesListener : public IFilesRecoveredListener, public Counted<FilesListener> {
public:
    explicit FilesListener(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}
    void method18(const std::vector<RecoveredFile>& files, bool flag1, bool flag2) override {
        journal->Add("method18(" + Describe(files) + "," + std::to_string(flag1) + "," +
                     std::to_string(flag2) + ")");
    }
    const std::shared_ptr<Journal> journal;
};

class Session : public IFileRecoverySession, public Counted<Session> {
public:
    explicit Session(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}
    bool tryIncrementFilePersistency(int value) override {
        journal->Add("tryIncrementFilePersistency(" + std::to_string(value) + ")");
        return value > 0;
    }
    // Reports two files of the asked type to the listener, nested inside the caller's call.
    void method16(FileType fileType, std::shared_ptr<IFilesRecoveredListener> listener) override {
        journal->Add("method16(" + std::to_string(fileType) + "," + Describe(listener) + ")");
        if (listener && reportFiles) {
            const int base = 10 * static_cast<int>(fileType);
            listener->method18(
                {RecoveredFile(base + 1, "a", 1.5), RecoveredFile(base + 2, "b", -2)}, true, false);
        }
    }
    const std::shared_ptr<Journal> journal;
    bool reportFiles = false;
};

// The client's listener: on method13 it uses the session it was given, inside the service's call.
class RecoveryListener : public IFileRecoveryListener, public Counted<RecoveryListener> {
public:
    explicit RecoveryListener(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}
    void method13(std::shared_ptr<IFileRecoverySession> recoverySession) override {
        journal->Add("method13(" + Describe(recoverySession) + ")");
        if (recoverySession && useSession) {
            persistency = recoverySession->tryIncrementFilePersistency(3);
            recoverySession->method16(FILETYPE_SPOOL, filesListener);
        }
    }
    const std::shared_ptr<Journal> journal;
    bool useSession = false;
    std::atomic<bool> persistency{false};
    std::shared_ptr<FilesListener> filesListener;
};

class Depot : public IDepot, public Counted<Depot> {
public:
    explicit Depot(std::shared_ptr<Journal> journal) : journal(std::move(journal)) {}

    void method2(const std::string& text) override { journal->Add("method2(" + text + ")"); }
    // A negative value gives no file.
    std::shared_ptr<IFile> getFile(int value) override {
        journal->Add("getFile(" + std::to_string(value) + ")");
        return value < 0 ? nullptr : std::make_shared<File>(value, journal);
    }
    std::shared_ptr<IFile> createFile(FileType fileType, int& outValue) override {
        journal->Add("createFile(" + std::to_string(fileType) + "," + std::to_string(outValue) +
                     ")");
        outValue = 100 + static_cast<int>(fileType);
        return std::make_shared<File>(outValue, journal);
    }
    std::shared_ptr<IFile> createFileWithName(FileType fileType, const std::string& fileName,
                                              int& outValue) override {
        journal->Add("createFileWithName(" + std::to_string(fileType) + "," + fileName + "," +
                     std::to_string(outValue) + ")");
        outValue = 200 + static_cast<int>(fileName.size());
        return std::make_shared<File>(outValue, journal);
    }
    std::string getFileName(FileType fileType, const std::string& text, int value) override {
        journal->Add("getFileName(" + std::to_string(fileType) + "," + text + "," +
                     std::to_string(value) + ")");
        return text + "." + std::to_string(fileType) + "." + std::to_string(value);
    }
    void method7(int value) override { journal->Add("method7(" + std::to_string(value) + ")"); }
    void method8(int value) override { journal->Add("method8(" + std::to_string(value) + ")"); }
    void method9(const FilesList& files) override {
        journal->Add("method9(" + Describe(files) + ")");
    }
    std::string getJdfJmfDisk() override {
        journal->Add("getJdfJmfDisk()");
        return "/disk/jdf";
    }
    // With startRecovery, hands the listener a new session, nested inside the client's call.
    void method11(std::shared_ptr<IFileRecoveryListener> listener) override {
        journal->Add("method11(" + Describe(listener) + ")");
        if (listener && startRecovery) {
            auto session = std::make_shared<Session>(journal);
            session->reportFiles = true;
            listener->method13(session);
        }
    }

    const std::shared_ptr<Journal> journal;
    bool startRecovery = false;
};

// --- A connected pair ---

// The two transports of the runtime: the in-process pair, and the between-process transport
// (a Unix socket, a pipe on Windows) to a connector registered in this process (a private
// runtime directory for each pair).
enum class Transport { Loopback, Socket };

inline std::string TransportName(const testing::TestParamInfo<Transport>& info) {
    return info.param == Transport::Loopback ? "Loopback" : "Socket";
}

// A connected pair of ends and the client's DepotProxy for `depot`, served on the server end.
// The Depot is handed out either as the registered Depot, answering the connect call (9 zero
// bytes) that the client sends, or by encoding it on the server end as any other reference. Over
// the socket the server end is known only once a request reached it, so there it is always the
// connect call.
enum class Handout { ConnectCall, Reference };

struct Connected {
    explicit Connected(std::shared_ptr<IDepot> depot,
                       std::shared_ptr<InterfaceBrokers> serverBrokers = MakeInterfaceBrokers(),
                       std::shared_ptr<InterfaceBrokers> clientBrokers = MakeInterfaceBrokers(),
                       Handout handout = Handout::Reference,
                       Transport transport = Transport::Loopback)
        : serverBrokers(serverBrokers), clientBrokers(clientBrokers) {
        if (transport == Transport::Loopback) {
            std::tie(client, server) = relay::MakeLoopbackPair({"depoti"});
            if (handout == Handout::Reference) {
                auto stream = server->Allocate(DepotMarshaller::SizeOf(depot));
                DepotMarshaller::Encode(stream, depot, server, serverBrokers);
                proxy = DepotMarshaller::Decode(stream, client, clientBrokers);
                return;
            }
            server->SetRegistration(static_cast<IDepot*>(depot.get()), "Depot",
                                    Registration(depot, nullptr));
        } else {
            runtime = std::make_unique<scratch::RuntimeDirScope>(dir.Path());
            connector = std::make_shared<relay::Connector>();
            auto serverEnd = std::make_shared<ServerEnd>();
            connector->RegisterServerImpl("calltest", false, "Depot",
                                          static_cast<IDepot*>(depot.get()),
                                          Registration(depot, serverEnd), {"depoti"});
            client = connector->ConnectImpl("calltest", scratch::EndpointOf(dir.Path(), "calltest"),
                                            {"depoti"});
            SendConnectCall();
            std::lock_guard<std::mutex> lock(serverEnd->mutex);
            server = serverEnd->handler;
            return;
        }
        SendConnectCall();
    }

    Connected(std::shared_ptr<IDepot> depot, Transport transport)
        : Connected(std::move(depot), MakeInterfaceBrokers(), MakeInterfaceBrokers(),
                    Handout::Reference, transport) {}

    // Stubs keep their connection alive; closing both ends lets them go.
    ~Connected() {
        proxy.reset();
        if (client) client->Close();
        if (server) server->Close();
        connector.reset();
    }

    std::shared_ptr<InterfaceBrokers> serverBrokers;
    std::shared_ptr<InterfaceBrokers> clientBrokers;
    std::shared_ptr<relay::ConnectionHandler> client;
    std::shared_ptr<relay::ConnectionHandler> server;
    std::shared_ptr<IDepot> proxy;
    std::string version;

private:
    // The server end of a socket connection, as the registration's factory first sees it.
    struct ServerEnd {
        std::mutex mutex;
        std::shared_ptr<relay::ConnectionHandler> handler;
    };

    // Makes the Depot's stub for a connect call. Weak, so that the stub made for the connection
    // is the implementation's only owner on this end once the test lets go of it.
    relay::StubFactory Registration(const std::shared_ptr<IDepot>& depot,
                                    std::shared_ptr<ServerEnd> serverEnd) {
        std::weak_ptr<IDepot> weak = depot;
        std::shared_ptr<InterfaceBrokers> brokers = serverBrokers;
        return [weak, brokers, serverEnd](void* servant, int objectId,
                                          std::shared_ptr<relay::ConnectionHandler> connection) {
            if (serverEnd) {
                std::lock_guard<std::mutex> lock(serverEnd->mutex);
                if (!serverEnd->handler) serverEnd->handler = connection;
            }
            return brokers->broker->makeDepotStub(servant, objectId, std::move(connection), brokers,
                                                  weak.lock());
        };
    }

    void SendConnectCall() {
        auto request = client->Allocate(9);
        const Bytes zeros = Bytes().Int(0).Byte(0).Int(0);
        request->Write(zeros.data(), 9);
        auto reply = client->Send(std::move(request), true);
        if (!reply) {
            ADD_FAILURE() << "no reply to the connect call";
            return;
        }
        proxy = DepotMarshaller::Decode(reply, client, clientBrokers);
        version = relay::StringMarshaller::Decode(reply, client);
        client->Free(std::move(reply));
    }

    scratch::TempDir dir;
    std::unique_ptr<scratch::RuntimeDirScope> runtime;
    std::shared_ptr<relay::Connector> connector;
};

}  // namespace calltest
