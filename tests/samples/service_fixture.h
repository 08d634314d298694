// A fixture for tests that drive depotd through the API: its own runtime directory and root,
// the service started, killed and started again as a process, and this process as a client.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <relay/settings.h>

#include <depoti/depoti.h>

#include "samples/processes.h"

namespace samples {

namespace fs = std::filesystem;
namespace dp = vexo::iface::depoti;

// The names in a folder.
std::set<std::string> NamesIn(const fs::path& folder);

// Writes a small file, making its folder when missing.
void WriteFile(const fs::path& path, const std::string& content = "left over");

// How often the text holds `what`.
std::size_t Count(const std::string& text, const std::string& what);

// A recovery of one type through the API: the files reported; each one kept too with `keep`.
std::vector<dp::RecoveredFile> Recover(const std::shared_ptr<dp::IDepot>& depot, dp::FileType type,
                                       bool keep = false);

class ServiceTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts depotd on the root with `args` added; false (with the reason shown) when it did not
    // get ready.
    bool Start(const std::vector<std::string>& args = {});
    // Starts depotd with exactly `args`, as `user` when given; with `waitReady` false it only
    // starts it (for log levels that leave out the ready line).
    bool StartPlain(const std::vector<std::string>& args, const User* user = nullptr,
                    bool waitReady = true);
    // Runs depotctl to its end with the test's environment, as `user` when given.
    Result Ctl(const std::vector<std::string>& args, const User* user = nullptr);
    // Ends the service with the signal; its exit status.
    int Stop(int signal);
    // Runs depotd to its end with these arguments (for start-up failures).
    Result RunService(const std::vector<std::string>& args);
    // A new connection to the service: a client of its own.
    std::shared_ptr<dp::IDepot> Connect();

    // The state of stat() of a path, for mode checks.
    static mode_t ModeOf(const fs::path& path);

    fs::path dir_;
    fs::path runtime_;
    fs::path root_;
    Environment env_;
    std::unique_ptr<Background> service_;
    // What the service wrote, kept when it stops.
    std::string out_;
    std::string err_;

private:
    vexo::basekit::relay::Settings saved_;
};

}  // namespace samples
