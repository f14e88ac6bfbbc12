// Exception: what the variant value and table raise inside a host's own code
// (and the one exception class inside the library). It carries the name of
// the raising operation and a result code. No exception crosses an interface
// of the library.
#pragma once

#include <stdexcept>
#include <string>

#include "quorvel/com.h"

class Exception : public std::runtime_error {
public:
    Exception(const std::string& context, HRESULT code) : std::runtime_error(context), code_(code) {}
    HRESULT code() const { return code_; }

private:
    HRESULT code_;
};
