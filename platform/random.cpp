/*
 * Fills the buffer through getrandom, which may deliver fewer bytes than asked, so it loops until
 * all have arrived.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool KernelRandomBytes(void* buffer, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            // A signal interrupted the call; the bytes already got are kept.
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}
