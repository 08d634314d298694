// The process's environment, read the one way that depoti's libraries, programs and tests read
// it: MSVC deprecates std::getenv (its result may change under another thread's putenv).
#pragma once

#include <string>

#include <kio/export.h>

namespace kio {

// The value of the environment variable `name`, copied; "" when it is not set or empty.
KIO_API std::string Environment(const char* name);

}  // namespace kio
