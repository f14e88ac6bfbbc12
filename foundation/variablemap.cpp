/*
 * Expands templates by recursive descent. scan copies plain text and hands each "{" to
 * parseExpression, which goes on to getVariable or doFunction; these call scan again for indexes,
 * arguments and repeated text. Each parsing step returns the position where its caller continues.
 * One Spent object travels through the whole expansion, so nested parts draw on the same limits,
 * while depth grows by one per nested expression.
 */
#include "foundation/variablemap.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "foundation/exception.h"
#include "foundation/vardata.h"

namespace {

[[noreturn]] void Raise(const char* context) { throw Exception(context, E_INVALIDARG); }

AString TextOf(const Buffer& buffer)
{
    return buffer.size() ? AString(reinterpret_cast<const char*>(buffer.data()), buffer.size()) : AString("");
}

// "%d" without its undefined overflow: out-of-range numbers are clamped, so
// no index or counter wraps to a negative value.
bool ReadInt(const char* text, int32_t* out)
{
    char* end = nullptr;
    errno = 0;
    // Values beyond long long come back as its limits and are then clamped like the rest. Reading
    // stops at the first character that is no digit, so "12x" gives 12.
    const long long value = std::strtoll(text, &end, 10);
    if (end == text)
        return false;
    *out = value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return true;
}

// Folds ASCII letters only and keeps the length, so positions in folded text hold for the original
// too.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

void VariableMap::Spent::put(Buffer* out, const char* data, size_t n)
{
    // bytes never exceeds the limit, so the difference is not negative, and comparing with what is
    // left avoids a sum that could overflow. It also keeps n small enough for the 32-bit cast
    // below.
    if (n > static_cast<uint64_t>(kMaxExpansionBytes - bytes))
        Raise("VariableMap::expand");
    bytes += static_cast<int64_t>(n);
    if (n)
        out->append(data, static_cast<uint32_t>(n));
}

void VariableMap::setVariable(const AString& name, int32_t index, const AString& value)
{
    if (name.find_first_of("{}") != AString::npos || index < 0)
        Raise("VariableMap::setVariable");
    std::vector<AString>& values = variables_[name];
    if (values.size() <= static_cast<size_t>(index))
        values.resize(static_cast<size_t>(index) + 1);
    values[static_cast<size_t>(index)] = value;
}

void VariableMap::expand(AString* out, const char* text) const
{
    Buffer buffer;
    Spent spent;
    scan(text, &buffer, nullptr, 0, &spent);
    *out = TextOf(buffer);
}

const char* VariableMap::skipSpaces(const char* text)
{
    while (*text && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    return text;
}

// The order of the tests is the grammar. Inside quotes everything but the closing quote is copied,
// including stops, braces and backslashes, so the argument "a,b" in quotes stays one argument. A
// quote that is never closed simply ends with the text.
const char* VariableMap::scan(const char* text, Buffer* out, const char* stops, int32_t depth, Spent* spent) const
{
    bool quoted = false;
    const char* p = text;
    while (*p) {
        const char c = *p;
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                spent->put(out, &c, 1);
            ++p;
        } else if (stops && std::strchr(stops, c)) {
            // The stop character is not consumed, so the caller can tell it from the end of the
            // text.
            return p;
        } else if (c == '"') {
            quoted = true;
            ++p;
        } else if (c == '\\') {
            // A backslash at the very end has nothing to protect and is dropped.
            if (!p[1])
                return p + 1;
            spent->put(out, p + 1, 1);
            p += 2;
        } else if (c == '\r' && p[1] == '\n') {
            // CR LF becomes a single line feed; a CR on its own is copied like other text.
            spent->put(out, "\n", 1);
            p += 2;
        } else if (c == '{') {
            p = parseExpression(p, out, depth + 1, spent);
        } else {
            spent->put(out, &c, 1);
            ++p;
        }
    }
    return p;
}

const char* VariableMap::parseExpression(const char* text, Buffer* out, int32_t depth, Spent* spent) const
{
    if (depth > kMaxDepth)
        Raise("VariableMap::parseExpression");
    // Blanks are skipped after the "{" but not after the name, so "{ a}" is accepted and "{a }"
    // raises.
    const char* p = skipSpaces(text + 1);
    const char* first = p;
    while (*p && std::isalnum(static_cast<unsigned char>(*p)))
        ++p;
    const AString name(first, static_cast<size_t>(p - first));
    if (*p == '(')
        return doFunction(name, p + 1, out, depth, spent);
    if (*p == '}' || *p == '[')
        return getVariable(name, p, out, depth, spent);
    Raise("VariableMap::parseExpression");
}

// An unknown name raises, but a known variable with no element at the index inserts nothing. The
// value goes out as it is, without being scanned here.
const char* VariableMap::getVariable(const AString& name, const char* text, Buffer* out, int32_t depth,
                                     Spent* spent) const
{
    const auto found = variables_.find(name);
    if (found == variables_.end())
        Raise("VariableMap::getVariable");
    const std::vector<AString>& values = found->second;
    if (*text == '}') {
        if (!values.empty())
            spent->put(out, values[0].data(), values[0].size());
        return text + 1;
    }

    Buffer indexText;
    // The index is itself a template, as in {a[{n}]}. The inner expression consumes its own
    // brackets, so this scan stops at the outer "]".
    const char* p = scan(text + 1, &indexText, "]", depth, spent);
    if (*p != ']')
        Raise("VariableMap::getVariable");
    p = skipSpaces(p + 1);
    if (*p != '}')
        Raise("VariableMap::getVariable");
    const AString index = TextOf(indexText);
    int32_t i = 0;
    // ReadInt alone would also take a sign or leading blanks; asking for a digit first refuses
    // "-1", " 1" and an empty index.
    if (!std::isdigit(static_cast<unsigned char>(index.c_str()[0])) || !ReadInt(index.c_str(), &i))
        Raise("VariableMap::getVariable");
    if (static_cast<size_t>(i) < values.size())
        spent->put(out, values[static_cast<size_t>(i)].data(), values[static_cast<size_t>(i)].size());
    return p + 1;
}

// Blanks before an argument are skipped, those behind it belong to it. The returned position is
// past the "," or ")", and comma tells which of them it was.
const char* VariableMap::readArg(const char* text, AString* arg, bool* comma, int32_t depth, Spent* spent) const
{
    Buffer buffer;
    const char* p = scan(skipSpaces(text), &buffer, ",)", depth, spent);
    if (!*p)
        Raise("VariableMap::readArg");
    *arg = TextOf(buffer);
    *comma = *p == ',';
    return p + 1;
}

// TEXT is scanned twice: once as an argument, then again after the counter has been put in. Quotes
// hold expressions back for the second pass: {repeat(i,0,2,"{a[i]}")} reads TEXT as {a[i]}, builds
// {a[0]}{a[1]} and then inserts both elements.
const char* VariableMap::doFunction(const AString& name, const char* text, Buffer* out, int32_t depth,
                                    Spent* spent) const
{
    static const char repeat[] = "repeat";
    // Any leading part of the word is accepted, so {rep(...)} works as well. The length test comes
    // first to keep the comparison inside the literal.
    if (name.size() > std::strlen(repeat) || name.compare(0, name.size(), repeat, name.size()) != 0)
        Raise("VariableMap::doFunction");

    AString args[4];
    const char* p = text;
    for (int32_t i = 0; i < 4; ++i) {
        bool comma = false;
        p = readArg(p, &args[i], &comma, depth, spent);
        // The first three arguments must end at a comma and the fourth at the closing parenthesis,
        // so too few or too many raise.
        if (comma != (i < 3))
            Raise("VariableMap::doFunction");
    }
    p = skipSpaces(p);
    if (*p != '}')
        Raise("VariableMap::doFunction");
    // FROM is included and TO is not: 0 and 3 give 0, 1 and 2. When FROM is not below TO nothing
    // is written.
    int32_t from = 0, to = 0;
    if (!ReadInt(args[1].c_str(), &from) || !ReadInt(args[2].c_str(), &to))
        Raise("VariableMap::doFunction");

    // Refused before the first iteration when the count alone passes the limit.
    if (from < to && int64_t{to} - from > kMaxRepeatIterations - spent->iterations)
        Raise("VariableMap::doFunction");
    if (from < to)
        spent->iterations += int64_t{to} - from;
    // NAME stands at the same places in TEXT on every iteration.
    const std::vector<size_t> places = from < to ? occurrences(args[3], args[0]) : std::vector<size_t>();
    // Collects the text of all iterations, which is then scanned as one piece; a quote left open
    // by one iteration therefore reaches into the next.
    Buffer work;
    for (int64_t i = from; i < to; ++i) {
        VarData number;
        number.SetDouble(static_cast<double>(i));
        number.ChangeType(VD_ANSISTRING);
        const char* counter = "";
        number.GetAnsiString(&counter);
        substitute(&work, args[3], places, args[0].size(), counter, spent);
    }
    if (work.size()) {
        // Adds the terminating NUL that scan needs to find the end; it counts toward the byte
        // limit too.
        spent->put(&work, "", 1);
        scan(reinterpret_cast<const char*>(work.data()), out, nullptr, depth, spent);
    }
    return p + 1;
}

// Matches are not limited to whole words: the name "i" is also found in "list", at 1.
std::vector<size_t> VariableMap::occurrences(const AString& text, const AString& name)
{
    // Left to right, letter case ignored, each search going on behind the
    // previous match; an empty name matches nowhere. The searcher keeps the
    // cost linear in the text whatever the name.
    std::vector<size_t> places;
    if (name.empty() || name.size() > text.size())
        return places;
    auto folded = [](const AString& t) {
        std::string f(t.size(), '\0');
        std::transform(t.begin(), t.end(), f.begin(), Lower);
        return f;
    };
    const std::string foldedNeedle = folded(name), foldedHaystack = folded(text);
    const std::boyer_moore_searcher searcher(foldedNeedle.begin(), foldedNeedle.end());
    for (auto at = foldedHaystack.begin();;) {
        const auto found = searcher(at, foldedHaystack.end()).first;
        if (found == foldedHaystack.end())
            break;
        places.push_back(static_cast<size_t>(found - foldedHaystack.begin()));
        // Going on behind the match keeps places from overlapping: "aa" in "aaaa" is found at 0
        // and 2, not at 1.
        at = found + static_cast<long>(foldedNeedle.size());
    }
    return places;
}

// places must ascend without overlap, or at - copied would wrap. For the text "a[i]" with place 2,
// n = 1 and replacement "7", it writes "a[", "7" and, from copied = 3, "]".
void VariableMap::substitute(Buffer* out, const AString& text, const std::vector<size_t>& places, size_t n,
                             const char* replacement, Spent* spent)
{
    const size_t length = std::strlen(replacement);
    size_t copied = 0;
    for (const size_t at : places) {
        spent->put(out, text.data() + copied, at - copied);
        spent->put(out, replacement, length);
        copied = at + n;
    }
    spent->put(out, text.data() + copied, text.size() - copied);
}
