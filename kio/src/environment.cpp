/*
 * Copies an environment variable into a string; an unset one comes back empty.
 */
#include <kio/environment.h>

#include <cstdlib>

namespace kio {

std::string Environment(const char* name) {
#if defined(_MSC_VER)
    char* value = nullptr;
    std::size_t size = 0;
    if (_dupenv_s(&value, &size, name) != 0 || value == nullptr) return {};
    std::string copy(value);
    // _dupenv_s allocated this buffer, so it is freed once copied.
    std::free(value);
    return copy;
#else
    const char* value = std::getenv(name);  // the one read of the environment
    return value != nullptr ? std::string(value) : std::string();
#endif
}

}  // namespace kio
