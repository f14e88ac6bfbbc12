// The bytes a text-mode write of text puts in a file: its LFs as the
// platform's line end (LF on Linux, CR LF on Windows).
#pragma once

#include <string>

std::string TextModeBytes(const std::string& text);
