// VariableMap: the template language of the text export. Named variables,
// each a vector of narrow strings, are inserted where a template names them
// in braces ({name}, {name[index]}); {repeat(NAME, FROM, TO, TEXT)} writes
// TEXT once per counter value; double quotes and backslashes protect
// characters. Every template error raises Exception with E_INVALIDARG.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/astring.h"
#include "foundation/buffer.h"

class VariableMap {
public:
    // Appends empty strings until the variable has more than index elements.
    // A name with "{" or "}", or a negative index, raises.
    void setVariable(const AString& name, int32_t index, const AString& value);
    void setVariable(const AString& name, const AString& value) { setVariable(name, 0, value); }

    // out is left as it was when the template raises.
    void expand(AString* out, const char* text) const;

    // What one expansion may cost; a template that would pass either limit
    // is refused (E_INVALIDARG) before it does. The bytes count everything
    // the expansion writes: its result and its intermediate texts (indexes,
    // arguments, the repeated text before its second scan).
    static constexpr int64_t kMaxExpansionBytes = int64_t{16} << 20;
    // Iterations of repeat in one expansion, the inner ones of nested
    // repeats each time they run.
    static constexpr int64_t kMaxRepeatIterations = 1000000;

private:
    // Templates nest through indexes, arguments and the second scan of a
    // repeat, and variable values may hold templates themselves; past this
    // depth an expression is refused, so no text recurses without bound.
    static constexpr int32_t kMaxDepth = 64;

    // What the expansion under way has spent of its limits.
    struct Spent {
        int64_t bytes = 0;
        int64_t iterations = 0;
        // Every write goes through here, so that no write passes the limit.
        void put(Buffer* out, const char* data, size_t n);
    };

    // Stops at the NUL or at one of stops outside quotes; returns where.
    const char* scan(const char* text, Buffer* out, const char* stops, int32_t depth, Spent* spent) const;
    // At a "{"; returns the position behind the expression.
    const char* parseExpression(const char* text, Buffer* out, int32_t depth, Spent* spent) const;
    const char* getVariable(const AString& name, const char* text, Buffer* out, int32_t depth, Spent* spent) const;
    const char* doFunction(const AString& name, const char* text, Buffer* out, int32_t depth, Spent* spent) const;
    const char* readArg(const char* text, AString* arg, bool* comma, int32_t depth, Spent* spent) const;
    static std::vector<size_t> occurrences(const AString& text, const AString& name);
    static void substitute(Buffer* out, const AString& text, const std::vector<size_t>& places, size_t n,
                           const char* replacement, Spent* spent);
    static const char* skipSpaces(const char* text);

    std::map<AString, std::vector<AString>> variables_;
};
