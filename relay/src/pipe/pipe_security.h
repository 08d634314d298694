// Who may use a pipe: its security descriptor admits the server's own user only, and each side
// checks that the process at the other end runs as the same user before it trusts it.
#pragma once

#include <string>
#include <vector>

#include <windows.h>  // the build defines NOMINMAX and WIN32_LEAN_AND_MEAN

namespace vexo::basekit::relay::detail {

// The SID of the user that process `pid` runs as (its token's user); empty with `why` set
// when it cannot be read.
std::vector<unsigned char> ProcessUserSid(DWORD pid, std::string& why);

// This process's user SID (read once).
const std::vector<unsigned char>& OwnUserSid();

// Empty text when process `pid` runs as this process's user, else what is wrong; `role` names
// it ("the server", "the client"). `sid`, when given, gets the peer's user SID.
std::string PeerUserDistrust(DWORD pid, const std::string& role,
                             std::vector<unsigned char>* sid = nullptr);

// The account a SID names (DOMAIN\user), or its string form when the system cannot name it.
std::string AccountName(const std::vector<unsigned char>& sid);

// The string form of a SID (S-1-5-...), for records.
std::string SidText(const std::vector<unsigned char>& sid);

// Security attributes with a DACL that grants this process's user alone full access to a
// pipe: nobody else may connect to it or create instances of its name.
class OwnerOnlySecurity {
public:
    // Throws std::runtime_error when this process's user is unknown.
    OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* Get() { return &attributes_; }

private:
    std::vector<unsigned char> sid_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace vexo::basekit::relay::detail
