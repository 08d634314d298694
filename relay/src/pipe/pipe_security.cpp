/*
 * Reads the user SID from a process's token, compares it with this process's own, and builds
 * security attributes whose DACL names that one user. SIDs are handled as byte vectors copied out
 * of the token, and an empty vector stands for a user that could not be read. The lookups report
 * failure as text, while the OwnerOnlySecurity constructor throws.
 */
#include "pipe/pipe_security.h"

#include <stdexcept>

#include <sddl.h>

#include "pipe/pipe_io.h"

namespace vexo::basekit::relay::detail {
namespace {

std::vector<unsigned char> TokenUserSid(HANDLE token, std::string& why) {
    DWORD size = 0;
    // With no buffer this call cannot succeed; it is made for the size it leaves behind.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // A token user is a SID and a little more; anything far larger is not one.
    if (size == 0 || size > 4096) {
        why = "cannot read its token's user: " + WindowsErrorText(GetLastError());
        return {};
    }
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        why = "cannot read its token's user: " + WindowsErrorText(GetLastError());
        return {};
    }
    // The SID pointer leads into the buffer itself, so the bytes have to be copied out before the
    // buffer goes.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) {
        why = "its token's user is no valid SID";
        return {};
    }
    const auto* bytes = static_cast<const unsigned char*>(sid);
    // The length follows from the number of subauthorities: 8 bytes and 4 for each, so a SID with
    // five of them takes 28.
    return std::vector<unsigned char>(bytes, bytes + GetLengthSid(sid));
}

}  // namespace

std::vector<unsigned char> ProcessUserSid(DWORD pid, std::string& why) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.Valid()) {
        why =
            "cannot open process " + std::to_string(pid) + ": " + WindowsErrorText(GetLastError());
        return {};
    }
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process.Get(), TOKEN_QUERY, &raw)) {
        why = "cannot open the token of process " + std::to_string(pid) + ": " +
              WindowsErrorText(GetLastError());
        return {};
    }
    UniqueHandle token(raw);
    return TokenUserSid(token.Get(), why);
}

const std::vector<unsigned char>& OwnUserSid() {
    // Initialised once even when several threads ask at the same time, so the reference can be
    // kept and read without a lock. The reason for a failure is dropped: callers see just an empty
    // vector.
    static const std::vector<unsigned char> sid = [] {
        std::string ignored;
        return ProcessUserSid(GetCurrentProcessId(), ignored);
    }();
    return sid;
}

std::string PeerUserDistrust(DWORD pid, const std::string& role, std::vector<unsigned char>* sid) {
    const std::vector<unsigned char>& own = OwnUserSid();
    if (own.empty()) return "this process's own user is unknown";
    std::string why;
    const std::vector<unsigned char> peer = ProcessUserSid(pid, why);
    // Handed out before the verdict, so a caller can also record the SID of a peer that is
    // refused. It is left untouched when this process's own user is unknown.
    if (sid != nullptr) *sid = peer;
    if (peer.empty()) return role + " (pid " + std::to_string(pid) + ") is unknown: " + why;
    // Both vectors are non-empty here, which EqualSid relies on; it takes non-const pointers but
    // does not write through them.
    if (!EqualSid(const_cast<unsigned char*>(peer.data()),
                  const_cast<unsigned char*>(own.data()))) {
        return role + " (pid " + std::to_string(pid) + ") runs as " + SidText(peer) +
               ", not as this process's user " + SidText(own);
    }
    return {};
}

std::string SidText(const std::vector<unsigned char>& sid) {
    if (sid.empty()) return "an unknown user";
    char* text = nullptr;
    // The system allocates the text, and it has to go back through LocalFree, not delete or free.
    if (!ConvertSidToStringSidA(const_cast<unsigned char*>(sid.data()), &text)) return "a user";
    std::string result(text);
    LocalFree(text);
    return result;
}

std::string AccountName(const std::vector<unsigned char>& sid) {
    if (sid.empty()) return SidText(sid);
    // Account and domain names are short; longer ones are left to the SID's string form.
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use{};
    // The lengths go in as buffer sizes and come back as character counts without the terminating
    // null, so the strings below are cut exactly.
    if (!LookupAccountSidW(nullptr, const_cast<unsigned char*>(sid.data()), name, &nameLength,
                           domain, &domainLength, &use)) {
        return SidText(sid);
    }
    const std::string user = Narrow(std::wstring(name, nameLength));
    const std::string where = Narrow(std::wstring(domain, domainLength));
    return where.empty() ? user : where + "\\" + user;
}

// The descriptor keeps pointers to the ACL and the SID, not copies. Both therefore live in members
// that must not be resized once it is built, and a copied object would point into the original.
OwnerOnlySecurity::OwnerOnlySecurity() : sid_(OwnUserSid()) {
    if (sid_.empty()) throw std::runtime_error("this process's user is unknown");
    PSID sid = sid_.data();
    // ACCESS_ALLOWED_ACE already includes the first 4 bytes of the SID, so this is slightly roomy:
    // for a 28-byte SID 8 + 12 + 28 = 48 bytes, of which 44 are used.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // The order matters: the ACL and the descriptor must each be initialised before anything is
    // put into them. The TRUE marks the DACL as present; without one, access would be open to
    // everyone.
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorOwner(&descriptor_, sid, FALSE)) {
        throw std::runtime_error("cannot make the pipe's security descriptor: " +
                                 WindowsErrorText(GetLastError()));
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
}

}  // namespace vexo::basekit::relay::detail
