/*
 * Gives the calling process a private tmpfs of limited size, and uses up a file system's free room
 * by allocating blocks to one file.
 */
#include "support/smallfs.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

bool MountSmallFileSystem(const std::string& dir, uint64_t bytes)
{
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    // Mounts made here must not reach the namespace of the test's parent.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    return mount("quorvel-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

bool FillFileSystem(const std::string& path, uint64_t leave)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct statvfs fs;
    bool done = fstatvfs(fd, &fs) == 0;
    const uint64_t room = done ? uint64_t(fs.f_bavail) * fs.f_frsize : 0;
    // Allocates blocks rather than a sparse length: with 1048576 bytes free and leave 4096, the
    // file gets 1044480. Room already at or below leave counts as success.
    if (done && room > leave)
        done = posix_fallocate(fd, 0, static_cast<off_t>(room - leave)) == 0;
    close(fd);
    return done;
}
