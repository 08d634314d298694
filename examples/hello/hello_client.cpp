// A first client: connects, creates files from four threads through one proxy, and leaves a
// note. Each call blocks its thread until the reply is in; a proxy may be shared by threads.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <depoti/depoti.h>

namespace dp = vexo::iface::depoti;

int main(int argc, char** argv) {
    std::shared_ptr<dp::IDepot> depot;
    try {
        depot = dp::IDepot::Connect();
    } catch (const std::exception& error) {  // relay::ConnectError: no service, or not trusted
        std::fprintf(stderr, "hello_client: %s\n", error.what());
        return 2;
    }
    std::vector<std::string> lines(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        threads.emplace_back([&depot, &line = lines[i]] {
            int id = 0;
            std::string path;
            // An empty file (or a false open) is how a lost connection shows, with a record.
            std::shared_ptr<dp::IFile> file = depot->createFile(dp::FILETYPE_SPOOL, id);
            if (file && file->openFile(dp::OPENMODE_READ, path)) {
                line = "file " + std::to_string(id) + " at " + path;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    depot->method2(argc > 1 ? argv[1] : "hello");
    for (const auto& line : lines) {
        if (line.empty()) return 1;
        std::printf("%s\n", line.c_str());
    }
    return 0;
}
