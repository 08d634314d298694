// A Windows program without a stderr (a GUI program with no console) gets the records through
// OutputDebugString. Without a debugger attached, OutputDebugStringA raises a first-chance
// exception carrying the text, which a vectored handler of the process sees.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kio/diagnostics.h>

#include <windows.h>

namespace {

#ifndef DBG_PRINTEXCEPTION_C
#define DBG_PRINTEXCEPTION_C 0x40010006
#endif

std::mutex gMutex;
std::vector<std::string> gDebugOutput;

LONG CALLBACK SeeDebugOutput(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
        const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
        const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        std::lock_guard<std::mutex> lock(gMutex);
        gDebugOutput.emplace_back(text, length > 0 ? length - 1 : 0);  // the count holds the NUL
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// Takes the process's stderr handle away while it lives.
class NoStandardError {
public:
    NoStandardError() : saved_(GetStdHandle(STD_ERROR_HANDLE)) {
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
    }
    ~NoStandardError() { SetStdHandle(STD_ERROR_HANDLE, saved_); }

private:
    HANDLE saved_;
};

bool SawInDebugOutput(const std::string& part) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (const std::string& text : gDebugOutput) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

TEST(DebugOutput, RecordsGoThereOnlyWhenThereIsNoStandardError) {
    void* handler = AddVectoredExceptionHandler(1, SeeDebugOutput);
    ASSERT_NE(handler, nullptr);
    kio_sds_log("here.cpp", 7, "f", "KIOWIN", kio_sds_fatal(1, 42, "with stderr %d", 1));
    {
        NoStandardError none;
        kio_sds_log("here.cpp", 8, "g", "KIOWIN", kio_sds_fatal(1, 43, "without stderr %d", 2));
    }
    RemoveVectoredExceptionHandler(handler);

    EXPECT_FALSE(SawInDebugOutput("with stderr 1"));
    EXPECT_TRUE(SawInDebugOutput("[KIOWIN] code=43 here.cpp:8 g: without stderr 2"));
}

}  // namespace
