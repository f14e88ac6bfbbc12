// A temporary folder a test makes and removes.
#pragma once

#include <cstddef>
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Every file and folder below path; 0 when path does not exist.
size_t EntriesBelow(const std::string& path);
