// Text from the service or the command line, safe to show on a terminal.
#pragma once

#include <string>

namespace depotctl {

// Control bytes written as \xNN, a backslash or a quote with a backslash before it.
std::string Printable(const std::string& text);

}  // namespace depotctl
