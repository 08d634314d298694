// A child process for the Windows tests: started with pipes on its standard input and output,
// its lines awaited with a deadline, ended by closing its input or by force, and always ended
// and waited for when the object goes.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

namespace winproc {

class Child {
public:
    // Runs `args` (the program first) with `environment` ("NAME=value") added to ours.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
        std::string command;
        for (const std::string& arg : args)
            command += (command.empty() ? "" : " ") + ("\"" + arg + "\"");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr;
        HANDLE childOut = nullptr;
        if (!CreatePipe(&childIn, &input_, &inherit, 0)) return;
        if (!CreatePipe(&output_, &childOut, &inherit, 0)) return;
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        std::vector<std::pair<std::string, std::string>> saved;
        for (const std::string& entry : environment) {
            const std::string name = entry.substr(0, entry.find('='));
            char old[4096];
            const DWORD length = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
            saved.emplace_back(name, length > 0 && length < sizeof old ? old : "");
            SetEnvironmentVariableA(name.c_str(), entry.substr(name.size() + 1).c_str());
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION info{};
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &startup, &info)) {
            process_ = info.hProcess;
            CloseHandle(info.hThread);
        }
        for (const auto& entry : saved) {
            SetEnvironmentVariableA(entry.first.c_str(),
                                    entry.second.empty() ? nullptr : entry.second.c_str());
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
    }
    ~Child() {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 9);
            WaitForSingleObject(process_, INFINITE);
            CloseHandle(process_);
        }
        CloseInput();
        if (output_ != nullptr) CloseHandle(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return process_ != nullptr; }
    DWORD Pid() const { return GetProcessId(process_); }

    // Whether the child writes the line `expected` within the deadline (lines before it are
    // skipped).
    bool Expect(const std::string& expected,
                std::chrono::seconds within = std::chrono::seconds(30)) {
        return ExpectWhere([&](const std::string& line) { return line == expected; }, within);
    }
    // Whether the child writes a line starting with `prefix` within the deadline (lines before
    // it are skipped); `rest` is what follows the prefix.
    bool ExpectPrefix(const std::string& prefix, std::string& rest,
                      std::chrono::seconds within = std::chrono::seconds(30)) {
        return ExpectWhere(
            [&](const std::string& line) {
                if (line.compare(0, prefix.size(), prefix) != 0) return false;
                rest = line.substr(prefix.size());
                return true;
            },
            within);
    }

    // Writes `text` to the child's standard input; false when it cannot.
    bool Write(const std::string& text) {
        DWORD written = 0;
        return input_ != nullptr &&
               WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
               written == text.size();
    }

    // Ends the child's standard input: the peers take that as the sign to finish.
    void CloseInput() {
        if (input_ != nullptr) CloseHandle(input_);
        input_ = nullptr;
    }
    void Kill() { TerminateProcess(process_, 9); }
    // Stops every thread of the child (`stop`), or lets them go on; false where the system
    // cannot.
    bool Suspend(bool stop) {
        using Call = LONG(WINAPI*)(HANDLE);
        HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        if (ntdll == nullptr) return false;
        const auto call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(
            GetProcAddress(ntdll, stop ? "NtSuspendProcess" : "NtResumeProcess")));
        return call != nullptr && call(process_) == 0;
    }
    // The exit code once the child has ended, or -1 when it does not end within the deadline.
    long Wait(std::chrono::seconds within = std::chrono::seconds(30)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(within).count();
        if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return static_cast<long>(code);
    }

private:
    template <class Match>
    bool ExpectWhere(Match matches, std::chrono::seconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (matches(line)) return true;
            }
            DWORD available = 0;
            if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return false;
            if (available == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            char buffer[256];
            DWORD got = 0;
            if (!ReadFile(output_, buffer, sizeof buffer, &got, nullptr) || got == 0) return false;
            pending_.append(buffer, got);
        }
        return false;
    }

    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    std::string pending_;
};

}  // namespace winproc
