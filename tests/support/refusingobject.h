// A named kernel object of the machine that refuses this process access while
// it lives, as one another account made refuses it: on Linux an object file in
// the runtime folder that others may write, which is never trusted (root
// included); on Windows an object whose access list grants nobody anything.
#pragma once

#include <string>

class RefusingObject {
public:
    enum class Kind { Mutex, Mapping };

    RefusingObject(const std::string& name, Kind kind);
    ~RefusingObject();
    RefusingObject(const RefusingObject&) = delete;
    RefusingObject& operator=(const RefusingObject&) = delete;

    bool made() const { return made_; }

private:
    std::string file_;         // Linux
    void* handle_ = nullptr;   // Windows
    bool made_ = false;
};
