// Exception: the one exception class inside the library. It carries the
// qualified name of the raising operation and the result code that the
// interface operation returns.
#pragma once

#include <new>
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

// The body of every interface operation: nothing leaves an interface as an
// exception. Exception gives its code, allocation failure E_OUTOFMEMORY,
// anything else E_FAIL.
template <class Body>
HRESULT InterfaceCall(Body&& body) noexcept
{
    try {
        return body();
    } catch (const Exception& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
