// A small file system of its own for the tests of a full disk.
#pragma once

#include <cstdint>
#include <string>

// Mounts a tmpfs of `bytes` bytes on the folder dir, seen by this process and
// the children it makes from then on alone: the process takes a mount
// namespace of its own first, so call it in a child process of the test (the
// mount ends with the namespace's last process). False where that cannot be
// done (not root, no namespaces; Windows).
bool MountSmallFileSystem(const std::string& dir, uint64_t bytes);

// Makes the file at path take all the free room of its file system but
// `leave` bytes; false when it cannot (Windows).
bool FillFileSystem(const std::string& path, uint64_t leave);
