// The sample Depot service: working files kept in a folder per file type under one root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <depoti/depoti.h>

#include "holdings.h"

namespace depotd {

namespace dp = vexo::iface::depoti;

// Receives one line per thing the service did, for its log. May be called from any thread, never
// under a lock of the service.
using EventLog = std::function<void(const std::string&)>;

// Most recovered files reported in one IFilesRecoveredListener::method18 call.
constexpr int kRecoveryBatch = 128;

// The diagnostics tag and codes of the records the service writes: about requests it refuses
// (the client's doing), and about what it failed to do although the request was good (a full
// disk, a folder swapped under it).
constexpr char kTag[] = "DEPOTD";
constexpr int kBadRequest = 4001;
constexpr int kFault = 4002;

// The folder of a file type below the root ("bitmaps", "spool", "jdfjmf"); empty for a value
// outside the enumeration.
std::string FolderName(dp::FileType type);

// Whether a name from a client may name a file inside a type folder: not empty, not "." or "..",
// no '/' or '\\', no control byte (below 0x20, or 0x7f), at most 255 bytes.
bool IsPlainName(const std::string& name);

// The name of the state database in the root unless another place is given.
constexpr char kStateFileName[] = "depotd.db";

// Most files of one type that clients may make; more are refused like a bad name.
constexpr int kDefaultMaxFilesPerType = 100000;

struct Options {
    std::string root;
    // The state database; empty: kStateFileName in the root.
    std::string state;
    // Start with an empty state (the old database is moved aside), ids going on above the
    // highest one handed out before.
    bool freshState = false;
    int maxFilesPerType = kDefaultMaxFilesPerType;
    // A group whose members may use the files (clients of it are granted writes too): they get
    // that group and mode 0660 (else 0600).
    gid_t group = static_cast<gid_t>(-1);
    EventLog log;
};

class Depot final : public dp::IDepot, public std::enable_shared_from_this<Depot> {
public:
    // Serves the files under `options.root`, which is made with its type folders when missing,
    // with its state in the database. Throws StoreError (depot_store.h) when the database cannot
    // be used, std::runtime_error when the folders cannot be made or one is a symbolic link.
    static std::shared_ptr<Depot> Make(const Options& options);
    static std::shared_ptr<Depot> Make(const std::string& root, EventLog log = {});

    // Offers this object to clients of the runtime; Unregister ends that. The files it hands out
    // are the calling client's own (by its connection): they carry that client's accesses, which
    // are closed when the client lets go of them.
    void Register();
    static void Unregister();

    // The absolute paths of the root and of the state database.
    const std::string& Root() const;
    const std::string& StatePath() const;
    // What the start did to the state ("N file(s) known, ...").
    const std::string& StartNote() const;
    // Which files each client's connection holds, for operators.
    std::shared_ptr<Holdings> FileHoldings() const;

    // Tells the client's note to the log.
    void method2(const std::string& text) override;
    // The file with this id, or an empty pointer when no such file is known.
    std::shared_ptr<dp::IFile> getFile(int value) override;
    // A new empty file with a generated name; its id goes to outValue.
    std::shared_ptr<dp::IFile> createFile(dp::FileType fileType, int& outValue) override;
    // A new empty file with the client's name; a bad or taken name gives an empty pointer and -1.
    std::shared_ptr<dp::IFile> createFileWithName(dp::FileType fileType,
                                                  const std::string& fileName,
                                                  int& outValue) override;
    // The absolute path of `text` in the folder of the type; with `value` non-zero only of a
    // regular file that exists. Empty when the name is bad or the file is missing.
    std::string getFileName(dp::FileType fileType, const std::string& text, int value) override;
    // Removes the file with this id from its folder, unless it is kept (persistency above 0).
    void method7(int value) override;
    // Lowers the persistency of the file with this id by one.
    void method8(int value) override;
    // Removes every file of the list, as method7 does for one, in one commit and with at most one
    // record for the whole list.
    void method9(const dp::FilesList& files) override;
    // The absolute path of the JDF/JMF folder.
    std::string getJdfJmfDisk() override;
    // Runs a file recovery: hands the listener a recovery session, before it returns.
    void method11(std::shared_ptr<dp::IFileRecoveryListener> listener) override;

    struct State;
    explicit Depot(std::shared_ptr<State> state);

private:
    std::shared_ptr<dp::IFile> Handed(int id);
    void Remove(const std::vector<int>& ids, bool one);

    std::shared_ptr<State> state_;
    // The files each client was handed, by its connection and the file's id, under the state's
    // lock; one object per file and client, so that the runtime keeps one stub for it on the
    // client's connection.
    std::map<std::uint64_t, std::map<int, std::weak_ptr<dp::IFile>>> handed_;
    std::size_t handedEntries_ = 0;
    std::size_t pruneAt_ = 64;
};

}  // namespace depotd
