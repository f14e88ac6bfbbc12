/*
 * Keeps a table from name to child function, filled by the ChildMain constructor and searched by
 * FindChildMain.
 */
#include <cstdio>
#include <cstdlib>
#include <map>

#include "support/childprocess.h"

namespace {

std::map<std::string, const ChildMain*>& Registry()
{
    // Built on first use, so ChildMain objects constructed during static initialization can
    // register in any order.
    static std::map<std::string, const ChildMain*> registry;
    return registry;
}

} // namespace

ChildMain::ChildMain(const char* n, ChildFunction f) : name(n), function(f)
{
    if (!Registry().emplace(name, this).second) {
        std::fprintf(stderr, "two child functions named %s\n", name);
        std::abort();
    }
}

const ChildMain* FindChildMain(const std::string& name)
{
    auto it = Registry().find(name);
    return it == Registry().end() ? nullptr : it->second;
}
