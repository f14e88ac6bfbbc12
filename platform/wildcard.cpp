/*
 * Matches a whole name, letter case included, against a pattern where '*' stands for any run, even
 * an empty one, and '?' for one character.
 */
#include "platform/fileops.h"

bool MatchWildcard(const char* pattern, const char* name)
{
    // Greedy matching with one backtrack point: the last '*' seen.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (star) {
            // Lets the last '*' take one more character, then retries what follows it.
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == '\0';
}
