// StringList: a list of narrow strings as bytes, every integer big-endian:
// u32 count, then per string a u32 byte length and the bytes (no terminator).
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/astring.h"
#include "foundation/buffer.h"
#include "quorvel/com.h"

// Appends the list form of the first count strings to out; each string
// counts up to its first NUL. A negative count raises
// Exception("SerializeStringList", E_INVALIDARG) and appends nothing.
void SerializeStringList(const char** strings, int32_t count, Buffer* out);

// Reads one list from the length bytes at bytes and appends its strings to
// out. The bytes may come from a damaged file: a count or a string length that
// runs past them gives E_FAIL and leaves out as it was.
[[nodiscard]] HRESULT ParseStringList(const void* bytes, uint32_t length, std::vector<AString>* out);
