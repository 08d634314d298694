// Where depotd keeps its files and state when no --root is given: a folder that stays the same
// from one start to the next, so that ids are never handed out twice.
#pragma once

#include <string>

namespace depotd {

// The first of: the service manager's state folder ($STATE_DIRECTORY, its first entry); for
// root /var/lib/depotd; else $XDG_STATE_HOME/depotd, or ~/.local/state/depotd. Throws
// std::runtime_error when there is none (no home).
std::string DefaultRootPath();

// DefaultRootPath, with its parents made when missing (the user's ones mode 0700, as the base
// folders of a user are). Throws std::runtime_error also when a parent cannot be made.
std::string DefaultRoot();

}  // namespace depotd
