/*
 * Runs a child function in a forked copy of the test process, joined to the parent by two pipes
 * that carry single characters. Fork wires the ends and turns the function's result into the exit
 * code. wait reaps the child once and keeps its status for later calls, and a child not yet waited
 * for is killed when the parent's object is destroyed.
 */
#include "support/childprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Forks; in the child runs body on the child's ends and never returns.
template <typename Body>
pid_t Fork(intptr_t* readEnd, intptr_t* writeEnd, ChildProcess& self, const Body& body)
{
    int toParent[2], toChild[2];
    if (pipe(toParent) != 0 || pipe(toChild) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid < 0)
        std::abort();
    if (pid == 0) {
        close(toParent[0]);
        close(toChild[1]);
        *readEnd = toChild[0];
        *writeEnd = toParent[1];
        // This code remains if the body throws.
        int code = 99;
        try {
            code = body(self);
        } catch (...) {
        }
        // _exit skips the exit handlers and static destructors inherited from the parent.
        _exit(code);
    }
    // With these copies closed, the end of the child ends the pipe, and receive returns 0 instead
    // of blocking.
    close(toParent[1]);
    close(toChild[0]);
    *readEnd = toParent[0];
    *writeEnd = toChild[1];
    return pid;
}

} // namespace

ChildProcess::ChildProcess(const ChildMain& main, const ChildArgs& args)
{
    process_ = Fork(&readEnd_, &writeEnd_, *this, [&](ChildProcess& self) {
        self.isChild_ = true;
        return main.function(self, args);
    });
    id_ = static_cast<uint32_t>(process_);
}

ChildProcess::ChildProcess(const std::function<int(ChildProcess&)>& body)
{
    process_ = Fork(&readEnd_, &writeEnd_, *this, [&](ChildProcess& self) {
        self.isChild_ = true;
        return body(self);
    });
    id_ = static_cast<uint32_t>(process_);
}

ChildProcess::~ChildProcess()
{
    if (!isChild_ && process_ > 0 && status_ < 0)
        kill9();
    closeEnds();
}

void ChildProcess::closeEnds()
{
    if (readEnd_ >= 0)
        close(static_cast<int>(readEnd_));
    if (writeEnd_ >= 0)
        close(static_cast<int>(writeEnd_));
    readEnd_ = writeEnd_ = -1;
}

void ChildProcess::send(char c) { [[maybe_unused]] auto n = write(static_cast<int>(writeEnd_), &c, 1); }

char ChildProcess::receive()
{
    char c = 0;
    return read(static_cast<int>(readEnd_), &c, 1) == 1 ? c : 0;
}

bool ChildProcess::saysWithin(int milliseconds)
{
    pollfd p{static_cast<int>(readEnd_), POLLIN, 0};
    return poll(&p, 1, milliseconds) == 1;
}

int ChildProcess::wait()
{
    if (status_ >= 0)
        return status_;
    int raw = 0;
    while (waitpid(static_cast<pid_t>(process_), &raw, 0) < 0) {
    }
    // Death by signal becomes 128 plus its number, so SIGKILL gives 137. The result is never
    // negative, which leaves negative values to mean not yet waited for.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
}

void ChildProcess::kill9()
{
    ::kill(static_cast<pid_t>(process_), SIGKILL);
    wait();
}

// A forked child runs its function in the fork itself.
bool RunChildIfAsked(int, char**, int*) { return false; }
