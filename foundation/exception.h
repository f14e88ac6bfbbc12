// Exception (quorvel/exception.h) is the one exception class inside the
// library; its code is what the interface operation returns.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "quorvel/com.h"
#include "quorvel/exception.h"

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
