// Setting and clearing environment variables in a test process, on POSIX and Windows alike.
#pragma once

#include <cstdlib>

namespace support {

inline void SetVariable(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);  // an empty value removes the variable there
#else
    setenv(name, value, 1);
#endif
}

inline void UnsetVariable(const char* name) {
#if defined(_WIN32)
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

}  // namespace support
