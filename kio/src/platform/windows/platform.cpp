#include "platform/platform.h"

#include <cstdio>

#include <windows.h>  // the build defines NOMINMAX and WIN32_LEAN_AND_MEAN

namespace kio::platform {

bool ToUtc(std::time_t seconds, std::tm& utc) {
    return gmtime_s(&utc, &seconds) == 0;
}

namespace {

// A program started without a console and without redirection (a GUI program) has no stderr
// handle: its records would vanish there.
bool HasStandardError() {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

}  // namespace

void WriteRecordLine(const std::string& line) {
    if (HasStandardError()) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    OutputDebugStringA(line.c_str());
}

}  // namespace kio::platform
