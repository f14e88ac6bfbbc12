// TextFile: the output file of the text export, a C library stream. It
// raises nothing: ok tells whether the file is open, write whether all bytes
// went out.
#pragma once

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

    bool write(const char* text);

    FILE* file = nullptr;
    bool ok = false;
    AString path;
};
