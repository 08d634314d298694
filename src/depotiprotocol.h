// The constants that both ends of a connection must agree on: method ids, interface names and
// release ids. Proxies, stubs and reference marshallers all read them from here.
#pragma once

#include <depoti/interfaces.h>

namespace vexo::iface::depoti::protocol {

constexpr const char* kModuleName = "depoti";
// The server's name towards the runtime, the same text as the records' tag.
constexpr const char* kServerName = "DEPOTI";
constexpr const char* kVersion = "0.1.0";
// Handed to the runtime at each registration; clients see it in the handshake.
constexpr const char* kProtocolChecksum = "DDCC2352C5D1634BDD27E2A40692A75C";

// Request header: object id (4), module id (1), method id (4).
constexpr int kHeaderSize = 9;
constexpr int kReleaseCallSize = kHeaderSize + 4;

// Unique across all five interfaces, so a method id alone names its interface.
enum MethodId : int {
    kConnectCall = 0,
    kDepotRelease = 1,
    kMethod2 = 2,
    kGetFile = 3,
    kCreateFile = 4,
    kCreateFileWithName = 5,
    kGetFileName = 6,
    kMethod7 = 7,
    kMethod8 = 8,
    kMethod9 = 9,
    kGetJdfJmfDisk = 10,
    kMethod11 = 11,
    kFileRecoveryListenerRelease = 12,
    kMethod13 = 13,
    kFileRecoverySessionRelease = 14,
    kTryIncrementFilePersistency = 15,
    kMethod16 = 16,
    kFilesRecoveredListenerRelease = 17,
    kMethod18 = 18,
    kFileRelease = 19,
    kOpenFile = 20,
    kMethod21 = 21,
};

// Per interface: the name under which its stubs are asked for and released, and the id of the
// release call its proxies send.
template <class Interface>
struct InterfaceInfo;

template <>
struct InterfaceInfo<IDepot> {
    static constexpr const char* kName = "Depot";
    static constexpr int kReleaseId = kDepotRelease;
};

template <>
struct InterfaceInfo<IFileRecoveryListener> {
    static constexpr const char* kName = "FileRecoveryListener";
    static constexpr int kReleaseId = kFileRecoveryListenerRelease;
};

template <>
struct InterfaceInfo<IFileRecoverySession> {
    static constexpr const char* kName = "FileRecoverySession";
    static constexpr int kReleaseId = kFileRecoverySessionRelease;
};

template <>
struct InterfaceInfo<IFilesRecoveredListener> {
    static constexpr const char* kName = "FilesRecoveredListener";
    static constexpr int kReleaseId = kFilesRecoveredListenerRelease;
};

template <>
struct InterfaceInfo<IFile> {
    static constexpr const char* kName = "File";
    static constexpr int kReleaseId = kFileRelease;
};

}  // namespace vexo::iface::depoti::protocol
