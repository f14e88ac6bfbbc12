// A child process made by fork that runs one function, with a pipe each way
// to keep parent and child in step. Open databases and kernel objects in the
// child after the fork: a child shares its parent's open files and locks.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

class ChildProcess {
public:
    // The body's result is the child's exit code; an exception exits with 99.
    explicit ChildProcess(const std::function<int(ChildProcess&)>& body)
    {
        if (pipe(toParent_) != 0 || pipe(toChild_) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ < 0)
            std::abort();
        if (pid_ == 0) {
            close(toParent_[0]);
            close(toChild_[1]);
            int code = 99;
            try {
                code = body(*this);
            } catch (...) {
            }
            _exit(code);
        }
        close(toParent_[1]);
        close(toChild_[0]);
    }

    ~ChildProcess()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        close(toParent_[0]);
        close(toChild_[1]);
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // In the child.
    void tell(char c = 'x') { [[maybe_unused]] auto n = write(toParent_[1], &c, 1); }
    char hear()
    {
        char c = 0;
        return read(toChild_[0], &c, 1) == 1 ? c : 0;
    }

    // In the parent: the child's next byte, 0 when it ended without one.
    char listen()
    {
        char c = 0;
        return read(toParent_[0], &c, 1) == 1 ? c : 0;
    }
    // Whether the child says something within the time.
    bool saysWithin(int milliseconds)
    {
        pollfd p{toParent_[0], POLLIN, 0};
        return poll(&p, 1, milliseconds) == 1;
    }
    void say(char c = 'x') { [[maybe_unused]] auto n = write(toChild_[1], &c, 1); }

    // The exit code, or 128 + the signal that ended the child.
    int wait()
    {
        if (status_ >= 0)
            return status_;
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0) {
        }
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status_;
    }
    void kill9()
    {
        ::kill(pid_, SIGKILL);
        wait();
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int toParent_[2];
    int toChild_[2];
};
