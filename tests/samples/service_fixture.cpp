/*
 * Drives depotd and depotctl as child processes and acts as a client of the service from the
 * test's own process. SetUp gives the children their environment through env_ and replaces this
 * process's relay settings, which TearDown puts back. A started service lives in service_ until
 * Stop ends it, saves its output and clears the pointer, so a test can start it again on the same
 * root.
 */
#include "samples/service_fixture.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>

namespace samples {

using namespace std::chrono_literals;
using namespace vexo::iface::depoti;
namespace relay = vexo::basekit::relay;

std::set<std::string> NamesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty set instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path.string(), std::ios::binary) << content;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

namespace {

class FilesListener final : public IFilesRecoveredListener {
public:
    void method18(const std::vector<RecoveredFile>& batch, bool last, bool) override {
        files.insert(files.end(), batch.begin(), batch.end());
        done = done || last;
    }
    std::vector<RecoveredFile> files;
    bool done = false;
};

class RecoveryListener final : public IFileRecoveryListener {
public:
    RecoveryListener(FileType type, bool keep) : type_(type), keep_(keep) {}
    // The whole recovery runs nested in this call, before method11 returns.
    void method13(std::shared_ptr<IFileRecoverySession> session) override {
        // Without a session `done` stays false, which Recover reports as a failure.
        if (!session) return;
        session->method16(type_, files);
        if (keep_) {
            for (const RecoveredFile& file : files->files) {
                // Keeping needs the session, so it happens here, on the files method16 has already
                // delivered.
                kept += session->tryIncrementFilePersistency(file.getId()) ? 1 : 0;
            }
        }
    }
    std::shared_ptr<FilesListener> files = std::make_shared<FilesListener>();
    int kept = 0;

private:
    const FileType type_;
    const bool keep_;
};

}  // namespace

std::vector<RecoveredFile> Recover(const std::shared_ptr<IDepot>& depot, FileType type, bool keep) {
    auto listener = std::make_shared<RecoveryListener>(type, keep);
    depot->method11(listener);
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that has a
    // result.
    EXPECT_TRUE(listener->files->done) << "the recovery did not finish";
    if (keep) {
        EXPECT_EQ(listener->kept, static_cast<int>(listener->files->files.size()));
    }
    return listener->files->files;
}

void ServiceTest::SetUp() {
    const Scratch scratch = MakeScratch("depoti-state");
    ASSERT_FALSE(scratch.dir.empty());
    dir_ = scratch.dir;
    runtime_ = scratch.runtime;
    root_ = scratch.root;
    env_ = scratch.env;
    saved_ = relay::Settings::Get();
    // Changes a copy, so every setting but the runtime directory stays as it was.
    relay::Settings settings = saved_;
    settings.runtimeDir = runtime_.string();
    relay::Settings::Set(settings);
}

void ServiceTest::TearDown() {
    // Skipped when the test stopped the service itself; otherwise a service still running must end
    // with status 0 on SIGTERM.
    if (service_) {
        EXPECT_EQ(Stop(SIGTERM), 0) << err_;
    }
    relay::Settings::Set(saved_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool ServiceTest::Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--root", root_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartPlain(argv);
}

bool ServiceTest::StartPlain(const std::vector<std::string>& args, const User* user,
                             bool waitReady) {
    std::vector<std::string> argv = {DEPOTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    service_ = std::make_unique<Background>(argv, env_, user);
    // Without waitReady, true only means that the process object was made.
    if (!waitReady || service_->WaitForOutput("depotd: ready\n", 30s)) return true;
    ADD_FAILURE() << "depotd did not get ready:\n" << service_->Out() << service_->Err();
    // Clears service_, so TearDown does not expect a clean exit from a service that never got
    // ready.
    Stop(SIGKILL);
    return false;
}

int ServiceTest::Stop(int signal) {
    // Needs a started service. The output is read after the end, to include the last lines, and
    // before reset() destroys its owner.
    const int status = service_->Stop(signal);
    out_ = service_->Out();
    err_ = service_->Err();
    service_.reset();
    return status;
}

Result ServiceTest::RunService(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {DEPOTD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = samples::Run(argv, env_, 30s);
    EXPECT_FALSE(result.timedOut);
    return result;
}

Result ServiceTest::Ctl(const std::vector<std::string>& args, const User* user) {
    std::vector<std::string> argv = {DEPOTCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    Result result = samples::Run(argv, env_, 30s, user);
    EXPECT_FALSE(result.timedOut) << args.front();
    return result;
}

std::shared_ptr<IDepot> ServiceTest::Connect() {
    std::shared_ptr<IDepot> depot = IDepot::Connect();
    EXPECT_NE(depot, nullptr) << "no connection to depotd";
    return depot;
}

mode_t ServiceTest::ModeOf(const fs::path& path) {
    struct stat info {};
    // lstat looks at a link itself, not at its target.
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    // Drops the file type bits: 0100600 becomes 0600.
    return info.st_mode & 07777;
}

}  // namespace samples
