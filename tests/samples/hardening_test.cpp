// What one client may do to the others or to the host through depotd: folders swapped for links,
// names with control bytes, endless files, long lists of bad ids.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "samples/service_fixture.h"

namespace {

using namespace samples;
using namespace vexo::iface::depoti;

// The tests drive depotd from outside: Start or RunService launches it with chosen options,
// Connect makes clients in this process, and Stop ends it before a test reads its standard error
// from err_. What a call returns is then held against what the folders under root_ contain and
// which records were logged. Tests that count refusals do so by counting this prefix in err_.
constexpr char kRecord[] = "[DEPOTD 4001]";

class HardeningTest : public ServiceTest {
protected:
    // The base goes first, as dir_ is used right after it.
    void SetUp() override {
        ServiceTest::SetUp();
        outside_ = dir_ / "outside";
        fs::create_directories(outside_);
    }
    // Where the links of the tests lead. A name that turns up here, or goes missing, means a
    // request got through a link.
    fs::path outside_;
};

// A record of a bad request names the client that sent it, and the two clients' files are
// their own: what one is handed is not the other's object.
TEST_F(HardeningTest, ARecordNamesTheClientAndEachClientHasItsOwnFiles) {
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    // Refused on the first connection; its record is looked for once the service has stopped.
    EXPECT_EQ(depot->getFile(424242), nullptr);
    std::shared_ptr<IDepot> other = Connect();
    int id = -1;
    std::shared_ptr<IFile> mine = depot->createFile(FILETYPE_SPOOL, id);
    ASSERT_NE(mine, nullptr);
    // The same id through a second connection gives a separate object, so the accesses of the two
    // can conflict.
    std::shared_ptr<IFile> theirs = other->getFile(id);
    ASSERT_NE(theirs, nullptr);
    std::string path;
    EXPECT_TRUE(mine->openFile(OPENMODE_EXCLUSIVEREAD, path));
    EXPECT_FALSE(theirs->openFile(OPENMODE_WRITE, path)) << "the exclusive read is the first's";
    // Dropping the client's only reference gives up the exclusive read, with no explicit close;
    // the write just refused is then granted.
    mine.reset();
    EXPECT_TRUE(theirs->openFile(OPENMODE_WRITE, path)) << "gone with the client's file";

    EXPECT_EQ(Stop(SIGTERM), 0);
    // The test process is itself the client, so its own pid and effective uid are expected. Both
    // connections share them, which is why the record must also carry a connection part.
    const std::string record = "no file with id 424242; from client pid " +
                               std::to_string(getpid()) + " (uid " + std::to_string(geteuid()) +
                               ")";
    const std::size_t at = err_.find(record);
    ASSERT_NE(at, std::string::npos) << err_;
    // The search is cut at the end of this record's line, so that a later record cannot satisfy
    // it.
    EXPECT_NE(err_.substr(at, err_.find('\n', at) - at).find(", connection "), std::string::npos)
        << err_;
}

TEST_F(HardeningTest, LinkedFolderOrRootIsRefusedAtStart) {
    struct Case {
        const char* what;
        fs::path link;
    };
    // The first case links a folder inside a real root, the second the root itself; parent_path()
    // below creates just what has to exist above each link.
    const std::vector<Case> cases = {{"type folder", root_ / "spool"}, {"root", root_}};
    for (const Case& c : cases) {
        std::error_code ignored;
        // Clears what the case before left. remove_all takes away a link itself and does not
        // follow it, so outside_ survives.
        fs::remove_all(root_, ignored);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(outside_, c.link);
        const Result result = RunService({"--root", root_.string()});
        EXPECT_EQ(result.status, 1) << c.what << ": " << result.out << result.err;
        EXPECT_NE(result.err.find("is a symbolic link: refused"), std::string::npos)
            << c.what << ": " << result.err;
        EXPECT_EQ(NamesIn(outside_), std::set<std::string>{}) << c.what;
    }
}

TEST_F(HardeningTest, FolderSwappedForALinkWhileServingIsRefused) {
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    int before = -1;
    ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, "before.prn", before), nullptr);
    // Fetched before the swap, to show that an object already handed out is refused as well when
    // it is opened later.
    std::shared_ptr<IFile> file = depot->getFile(before);

    fs::rename(root_ / "spool", root_ / "spool.moved");
    fs::create_directory_symlink(outside_, root_ / "spool");
    // Gives the lookup and the recovery below something to find, should they follow the link.
    WriteFile(outside_ / "planted.prn");

    // Starts at 7 so that the -1 below can only come from the refused call.
    int id = 7;
    EXPECT_EQ(depot->createFileWithName(FILETYPE_SPOOL, "after.prn", id), nullptr);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(depot->createFile(FILETYPE_SPOOL, id), nullptr);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(depot->getFileName(FILETYPE_SPOOL, "planted.prn", 1), "");
    EXPECT_EQ(depot->getFileName(FILETYPE_SPOOL, "x.prn", 0), "");
    std::string path;
    EXPECT_FALSE(file->openFile(OPENMODE_WRITE, path));
    EXPECT_EQ(path, "");
    // This call removes a file by its id, as FilesPerTypeAreBounded shows; here it must leave both
    // before.prn in the moved folder and the link's target alone.
    depot->method7(before);
    EXPECT_TRUE(Recover(depot, FILETYPE_SPOOL).empty());

    // Nothing was made, removed or reported outside, and the moved folder kept its file.
    EXPECT_EQ(NamesIn(outside_), std::set<std::string>{"planted.prn"});
    EXPECT_EQ(NamesIn(root_ / "spool.moved"), std::set<std::string>{"before.prn"});
    // The other types are served as before.
    EXPECT_NE(depot->createFile(FILETYPE_BITMAP, id), nullptr);
    // Ids rise across types: the bitmap's is higher than that of the spool file made earlier.
    EXPECT_GT(id, before);
}

TEST_F(HardeningTest, NamesWithControlBytesAreRefused) {
    ASSERT_TRUE(Start());
    std::shared_ptr<IDepot> depot = Connect();
    // Covers both ends of the range: 0x01 and 0x1f below the space, and 0x7f, which lies apart
    // from the others.
    const std::vector<std::string> names = {"job\x01.prn",      "tab\t.prn",   "line\n.prn",
                                            "erase\x1b[2J.prn", "del\x7f.prn", "\x1f"};
    for (const std::string& name : names) {
        int id = 7;
        EXPECT_EQ(depot->createFileWithName(FILETYPE_SPOOL, name, id), nullptr) << name;
        EXPECT_EQ(id, -1);
        EXPECT_EQ(depot->getFileName(FILETYPE_SPOOL, name, 0), "") << name;
    }
    // Bytes above 0x7f are no control bytes.
    int id = -1;
    // Where char is signed these bytes are negative, so a plain comparison with 0x20 would wrongly
    // refuse them.
    EXPECT_NE(depot->createFileWithName(FILETYPE_SPOOL, "b\xc3\xa9la.prn", id), nullptr);
    EXPECT_EQ(NamesIn(root_ / "spool"), std::set<std::string>{"b\xc3\xa9la.prn"});
    EXPECT_EQ(Stop(SIGTERM), 0);
    // Two refused calls for each name, so 12 records for the six names; the accepted name adds
    // none.
    EXPECT_EQ(Count(err_, kRecord), 2 * names.size()) << err_;
}

TEST_F(HardeningTest, FilesPerTypeAreBounded) {
    ASSERT_TRUE(Start({"--max-files-per-type", "3"}));
    std::shared_ptr<IDepot> depot = Connect();
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) {
        int id = -1;
        ASSERT_NE(depot->createFile(FILETYPE_JDFJMF, id), nullptr);
        ids.push_back(id);
    }
    int id = 7;
    EXPECT_EQ(depot->createFile(FILETYPE_JDFJMF, id), nullptr);
    EXPECT_EQ(id, -1);
    id = 7;
    EXPECT_EQ(depot->createFileWithName(FILETYPE_JDFJMF, "one-more.jdf", id), nullptr);
    EXPECT_EQ(id, -1);
    // The two refused calls left no file behind.
    EXPECT_EQ(NamesIn(root_ / "jdfjmf").size(), 3u);
    // Per type: the others are not full.
    EXPECT_NE(depot->createFile(FILETYPE_SPOOL, id), nullptr);
    // Room again once one is removed.
    depot->method7(ids.front());
    EXPECT_NE(depot->createFileWithName(FILETYPE_JDFJMF, "one-more.jdf", id), nullptr);
    EXPECT_EQ(Stop(SIGTERM), 0);
    EXPECT_NE(err_.find("the folder holds the most files allowed (3)"), std::string::npos) << err_;
}

TEST_F(HardeningTest, FilesAreTheOwnersOnlyUnlessAGroupIsAdmitted) {
    ASSERT_TRUE(Start());
    int id = -1;
    {
        // The scope ends the connection before the service is stopped.
        std::shared_ptr<IDepot> depot = Connect();
        ASSERT_NE(depot->createFile(FILETYPE_SPOOL, id), nullptr);
        ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, "named.prn", id), nullptr);
    }
    EXPECT_EQ(Stop(SIGTERM), 0);
    for (const std::string& name : NamesIn(root_ / "spool")) {
        EXPECT_EQ(ModeOf(root_ / "spool" / name), 0600u) << name;
    }
    EXPECT_EQ(ModeOf(root_ / "depotd.db"), 0600u);

    // The process's own group: it exists on any host, and a file's owner may give the file to it
    // without privileges.
    const gid_t group = getgid();
    ASSERT_TRUE(Start({"--group", std::to_string(group)}));
    ASSERT_NE(Connect()->createFileWithName(FILETYPE_BITMAP, "shared.tif", id), nullptr);
    const fs::path shared = root_ / "bitmaps" / "shared.tif";
    // The group's members are granted writes: they may write.
    EXPECT_EQ(ModeOf(shared), 0660u);
    struct stat info {};
    ASSERT_EQ(stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, group);
}

TEST_F(HardeningTest, BadSettingsAreUsageErrors) {
    // In turn: no number, negative, too large for 32 bits, value missing; a group that does not
    // exist, a negative one; a state that is empty, then missing.
    const std::vector<std::vector<std::string>> cases = {
        {"--max-files-per-type", "many"},
        {"--max-files-per-type", "-1"},
        {"--max-files-per-type", "99999999999"},
        {"--max-files-per-type"},
        {"--group", "no-such-group-of-depotd"},
        {"--group", "-5"},
        {"--state", ""},
        {"--state"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {"--root", root_.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const Result result = RunService(argv);
        // 64 is EX_USAGE of sysexits.h, distinct from the 1 that a refused root gives.
        EXPECT_EQ(result.status, 64) << args.front() << ": " << result.err;
        EXPECT_NE(result.err.find("usage:"), std::string::npos);
        // Arguments are checked before anything is created, so a mistyped option leaves no root
        // behind.
        EXPECT_FALSE(fs::exists(root_)) << args.front();
    }
}

TEST_F(HardeningTest, AListOfUnknownIdsGivesOneRecord) {
    ASSERT_TRUE(Start({"--quiet"}));
    std::shared_ptr<IDepot> depot = Connect();
    int known = -1;
    ASSERT_NE(depot->createFileWithName(FILETYPE_SPOOL, "known.prn", known), nullptr);
    FilesList ids;
    // The ids run from 1000000 to 4399983, without duplicates and within an int.
    for (int i = 0; i < 200000; ++i) ids.push_back(1000000 + 17 * i);
    // Replaces the first id by a small one that the record must quote. With the known id appended,
    // 200001 are sent and 200000 of them are unknown.
    ids.front() = 17;
    // Last on purpose: it is only reached if the unknown ids before it do not end the work.
    ids.push_back(known);
    depot->method9(ids);
    // The list was served: the known file is gone.
    EXPECT_EQ(depot->getFile(known), nullptr);
    EXPECT_EQ(NamesIn(root_ / "spool"), std::set<std::string>{});
    EXPECT_EQ(Stop(SIGTERM), 0);
    // One for the whole list, and one for the getFile of the removed id.
    EXPECT_EQ(Count(err_, kRecord), 2u) << err_.substr(0, 2000);
    EXPECT_NE(err_.find("200000 unknown ids, first 17"), std::string::npos) << err_.substr(0, 2000);
    // The log must not grow with the length of the list a client sends.
    EXPECT_LT(err_.size(), 2000u);
}

}  // namespace
