/*
 * Both functions report failure at once, whatever their arguments are.
 */
#include "support/smallfs.h"

bool MountSmallFileSystem(const std::string&, uint64_t) { return false; }

bool FillFileSystem(const std::string&, uint64_t) { return false; }
