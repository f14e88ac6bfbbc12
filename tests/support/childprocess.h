// A child process that runs one function, with a pipe each way to keep parent
// and child in step. Open databases and kernel objects in the child, never
// before it starts: on Linux the child is a fork of the test program and
// shares its parent's open files and locks.
//
// The portable form runs a function declared with CHILD_MAIN and hands it
// string arguments: on Windows the child is the test program started again by
// CreateProcess with the function's name, the pipe handles and the arguments
// on its command line (tests/support/testmain.cpp dispatches it), so a body
// sees nothing of the parent but its arguments. The form that takes a lambda
// exists on Linux only (fork); the tests that use it are left out of the
// Windows build.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ChildProcess;
using ChildArgs = std::vector<std::string>;
using ChildFunction = int (*)(ChildProcess& self, const ChildArgs& args);

// A function a child can run, registered under its name (unique in a test
// program) so that a child started anew finds it.
struct ChildMain {
    ChildMain(const char* name, ChildFunction function);
    const char* name;
    ChildFunction function;
};

#define CHILD_MAIN(name)                                      \
    int name##Body(ChildProcess& self, const ChildArgs& args); \
    const ChildMain name(#name, name##Body);                  \
    int name##Body([[maybe_unused]] ChildProcess& self, [[maybe_unused]] const ChildArgs& args)

// Called by main before anything else: when this process was started as a
// child, runs its function and gives true with the exit code.
bool RunChildIfAsked(int argc, char** argv, int* exitCode);

class ChildProcess {
public:
    // The function's result is the child's exit code; an exception exits
    // with 99.
    explicit ChildProcess(const ChildMain& main, const ChildArgs& args = {});
    // Linux only: a fork that runs body.
    explicit ChildProcess(const std::function<int(ChildProcess&)>& body);
    // A child still running is killed.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // In the child.
    void tell(char c = 'x') { send(c); }
    char hear() { return receive(); }

    // In the parent: the child's next byte, 0 when it ended without one.
    char listen() { return receive(); }
    // Whether the child says something (or ends) within the time.
    bool saysWithin(int milliseconds);
    void say(char c = 'x') { send(c); }

    // The exit code; on Linux 128 + the signal that ended the child.
    int wait();
    // Ends the child at once, as a kill would, and waits for it.
    void kill9();
    uint32_t pid() const { return id_; }

private:
    friend bool RunChildIfAsked(int argc, char** argv, int* exitCode);
    ChildProcess(intptr_t readEnd, intptr_t writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
    void send(char c);
    char receive();
    void closeEnds();

    intptr_t process_ = -1; // the pid on Linux, the process handle on Windows
    uint32_t id_ = 0;
    int status_ = -1;
    bool isChild_ = false;
    // Parent: from the child, to the child. Child: from the parent, to it.
    intptr_t readEnd_ = -1;
    intptr_t writeEnd_ = -1;
};

// The registered function of that name; null when there is none.
const ChildMain* FindChildMain(const std::string& name);
