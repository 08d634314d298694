// A client of depotd that holds on to a file until it is killed, for tests of what happens to a
// client's accesses when it goes.
//
//   depot_holder ID[,ID...] [MODE]   gets the files; with MODE (write, read, exclusiveread)
//                                    opens them too; prints "holding" (or "refused") and waits
//                                    to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <depoti/depoti.h>

using namespace vexo::iface::depoti;

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "depot_holder: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Never outlives a test that lost track of it.
    alarm(60);
    if (argc < 2 || argc > 3) return Fail("usage: depot_holder ID[,ID...] [MODE]");
    try {
        std::shared_ptr<IDepot> depot = IDepot::Connect();
        if (!depot) return Fail("no Depot service");
        std::vector<std::shared_ptr<IFile>> files;
        for (const char* id = argv[1]; id != nullptr;) {
            const int number = std::atoi(id);
            std::shared_ptr<IFile> file = depot->getFile(number);
            if (!file) return Fail("no file with the id " + std::to_string(number));
            files.push_back(std::move(file));
            id = std::strchr(id, ',');
            if (id != nullptr) ++id;
        }
        for (const std::shared_ptr<IFile>& file : files) {
            if (argc < 3) break;
            const std::string name = argv[2];
            const OpenMode mode = name == "write"  ? OPENMODE_WRITE
                                  : name == "read" ? OPENMODE_READ
                                                   : OPENMODE_EXCLUSIVEREAD;
            std::string path;
            if (!file->openFile(mode, path)) {
                std::printf("refused\n");
                std::fflush(stdout);
                return 1;
            }
        }
        std::printf("holding\n");
        std::fflush(stdout);
        for (;;) pause();
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
}
