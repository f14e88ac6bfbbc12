/*
 * Returns the text unchanged, since LF already is the line end.
 */
#include "support/textmode.h"

std::string TextModeBytes(const std::string& text) { return text; }
