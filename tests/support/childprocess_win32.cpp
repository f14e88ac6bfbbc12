/*
 * Runs a registered function in a second copy of the test program, joined to the first by two
 * anonymous pipes. The parent's constructor puts a flag, the function's name, the two pipe handles
 * as decimal numbers and the arguments on the command line, and RunChildIfAsked in the new process
 * reads them back in that order. Both sides then exchange single bytes through the same send and
 * receive, each over its own readEnd_ and writeEnd_. status_ is -1 until wait() stores the exit
 * code there, and the destructor kills a child whose status_ is still negative.
 */
#include "support/childprocess.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kChildFlag = "--quorvel-child";

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t FromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

// One argument as the C runtime's command-line parser reads it back: quoted,
// with the backslashes before a quote (and before the closing one) doubled.
void AppendQuoted(std::string* line, const std::string& arg)
{
    *line += " \"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three and the quote follows: two stand for the
        // backslash, the third escapes the quote. Before other characters the backslashes go out
        // as they came, so C:\dir stays the same.
        line->append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        *line += c;
    }
    // Without the doubling, an argument that ends in a backslash would escape the closing quote
    // and run on into the next argument.
    line->append(2 * backslashes, '\\');
    *line += '"';
}

} // namespace

ChildProcess::ChildProcess(const ChildMain& main, const ChildArgs& args)
{
    // The child's ends are inherited; the parent's are not, so that the
    // child sees the end of its input when the parent closes it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE fromChild, childOut, childIn, toChild;
    if (!CreatePipe(&fromChild, &childOut, &inherit, 0) || !CreatePipe(&childIn, &toChild, &inherit, 0))
        std::abort();
    SetHandleInformation(fromChild, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(toChild, HANDLE_FLAG_INHERIT, 0);

    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, sizeof program);
    // A path cut off for want of room gives a length equal to the buffer's size.
    if (length == 0 || length >= sizeof program)
        std::abort();
    std::string line;
    AppendQuoted(&line, program);
    // AppendQuoted starts with a space, but the program's name must be the first thing on the
    // line.
    line.erase(0, 1);
    // These become argv[1] to argv[4] in the child. An inherited handle has the same value there,
    // so its number is enough to find it.
    for (const std::string& arg : {std::string(kChildFlag), std::string(main.name),
                                   std::to_string(FromHandle(childIn)), std::to_string(FromHandle(childOut))})
        AppendQuoted(&line, arg);
    for (const std::string& arg : args)
        AppendQuoted(&line, arg);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        std::abort();
    CloseHandle(info.hThread);
    // While the parent held its copy of childOut, its reads would not end when the child does.
    CloseHandle(childIn);
    CloseHandle(childOut);
    process_ = FromHandle(info.hProcess);
    id_ = info.dwProcessId;
    readEnd_ = FromHandle(fromChild);
    writeEnd_ = FromHandle(toChild);
}

ChildProcess::~ChildProcess()
{
    if (!isChild_ && process_ != -1) {
        if (status_ < 0)
            kill9();
        CloseHandle(AsHandle(process_));
    }
    closeEnds();
}

void ChildProcess::closeEnds()
{
    if (readEnd_ != -1)
        CloseHandle(AsHandle(readEnd_));
    if (writeEnd_ != -1)
        CloseHandle(AsHandle(writeEnd_));
    readEnd_ = writeEnd_ = -1;
}

void ChildProcess::send(char c)
{
    DWORD written;
    WriteFile(AsHandle(writeEnd_), &c, 1, &written, nullptr);
}

char ChildProcess::receive()
{
    char c = 0;
    DWORD read = 0;
    return ReadFile(AsHandle(readEnd_), &c, 1, &read, nullptr) && read == 1 ? c : 0;
}

bool ChildProcess::saysWithin(int milliseconds)
{
    // Anonymous pipes cannot be waited on: look at them until the time is up.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(AsHandle(readEnd_), nullptr, 0, nullptr, &available, nullptr))
            return true; // the child has gone: a read returns at once
        if (available > 0)
            return true;
        // Checked after the look at the pipe, so that a time of 0 still looks once.
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(1);
    }
}

int ChildProcess::wait()
{
    if (status_ >= 0)
        return status_;
    WaitForSingleObject(AsHandle(process_), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(AsHandle(process_), &code);
    status_ = static_cast<int>(code);
    return status_;
}

void ChildProcess::kill9()
{
    // What a kill leaves: nothing of the child runs another instruction.
    TerminateProcess(AsHandle(process_), 128 + 9);
    // TerminateProcess returns before the process has ended; waiting also fills status_, here with
    // 137.
    wait();
}

bool RunChildIfAsked(int argc, char** argv, int* exitCode)
{
    // Five is the least a child gets: program, flag, name and two handles. Its own arguments begin
    // at argv[5].
    if (argc < 5 || std::strcmp(argv[1], kChildFlag) != 0)
        return false;
    const ChildMain* main = FindChildMain(argv[2]);
    if (!main) {
        *exitCode = 98;
        return true;
    }
    ChildProcess self(static_cast<intptr_t>(std::strtoll(argv[3], nullptr, 10)),
                      static_cast<intptr_t>(std::strtoll(argv[4], nullptr, 10)));
    self.isChild_ = true;
    const ChildArgs args(argv + 5, argv + argc);
    *exitCode = 99;
    // The 99 is already stored, so a function that throws leaves it as the exit code.
    try {
        *exitCode = main->function(self, args);
    } catch (...) {
    }
    return true;
}
