/*
 * Opens a C stream on construction, closes it on destruction and reports failures through ok and
 * the results of write.
 */
#include "foundation/textfile.h"

#include <cstring>

TextFile::TextFile(const char* filePath, const char* mode) : path(filePath)
{
    if (filePath) {
        if (mode) {
            file = std::fopen(filePath, mode);
        } else {
            // This mode has to come first, as "wb+" would empty an existing file.
            file = std::fopen(filePath, "rb+");
            if (!file)
                file = std::fopen(filePath, "wb+");
        }
    }
    ok = file != nullptr;
}

TextFile::~TextFile()
{
    if (file)
        std::fclose(file);
}

bool TextFile::write(const char* text)
{
    return text && write(text, std::strlen(text));
}

bool TextFile::write(const char* text, size_t length)
{
    if (!ok || (!text && length > 0))
        return false;
    // Writing nothing to an open file succeeds, even with a null text.
    return length == 0 || std::fwrite(text, 1, length, file) == length;
}
