// TextFile: the output file of the text export, a C library stream. It
// raises nothing: ok tells whether the file is open, write whether all bytes
// went out. Text mode writes the platform's line end: LF here, CR LF on
// Windows.
#pragma once

#include <cstddef>
#include <cstdio>

#include "foundation/astring.h"

class TextFile {
public:
    // A null mode opens an existing file for reading and writing, else
    // creates (or truncates) one.
    TextFile(const char* path, const char* mode);
    ~TextFile();
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    // The text up to its NUL.
    bool write(const char* text);
    // length bytes, NULs included: an expanded template is written whole.
    bool write(const char* text, size_t length);

    FILE* file = nullptr;
    bool ok = false;
    AString path;
};
