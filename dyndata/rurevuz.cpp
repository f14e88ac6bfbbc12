/*
 * Supplies the library's allocation functions and a map from names to indexes that ignores ASCII
 * case. The map functions accept a null map: inserting does nothing, finding gives -1, and copying
 * gives a new empty map.
 */
#include "dyndata/rurevuz.h"

#include <cstdlib>
#include <map>
#include <string>

// A request for 0 bytes still allocates one, so a null result means failure only.
void* vrd_malloc(uint32_t size) { return std::malloc(size ? size : 1); }

void vrd_free(void* block) { std::free(block); }

namespace {

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const
    {
        const size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
            auto x = static_cast<unsigned char>(a[i]);
            auto y = static_cast<unsigned char>(b[i]);
            if (x >= 'A' && x <= 'Z')
                x = static_cast<unsigned char>(x + 32);
            if (y >= 'A' && y <= 'Z')
                y = static_cast<unsigned char>(y + 32);
            if (x != y)
                return x < y;
        }
        return a.size() < b.size();
    }
};

} // namespace

struct SIMapImpl {
    std::map<std::string, int32_t, NoCaseLess> entries;
};

SIMAP SIMapCreate() { return new SIMapImpl; }

void SIMapInsert(SIMAP map, const AString_Base* name, int32_t index)
{
    // A name already present, in whatever case, keeps its first spelling and takes the new index.
    if (map && name)
        map->entries[name->c_str()] = index;
}

int32_t SIMapFind(SIMAP map, const AString_Base* name)
{
    if (!map || !name)
        return -1;
    auto it = map->entries.find(name->c_str());
    return it == map->entries.end() ? -1 : it->second;
}

SIMAP SIMapCopy(SIMAP map) { return map ? new SIMapImpl(*map) : SIMapCreate(); }

void SIMapDestroy(SIMAP map) { delete map; }
