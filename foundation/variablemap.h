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

private:
    // Templates nest through indexes, arguments and the second scan of a
    // repeat, and variable values may hold templates themselves; past this
    // depth an expression is refused, so no text recurses without bound.
    static constexpr int32_t kMaxDepth = 64;

    // Stops at the NUL or at one of stops outside quotes; returns where.
    const char* scan(const char* text, Buffer* out, const char* stops, int32_t depth) const;
    // At a "{"; returns the position behind the expression.
    const char* parseExpression(const char* text, Buffer* out, int32_t depth) const;
    const char* getVariable(const AString& name, const char* text, Buffer* out, int32_t depth) const;
    const char* doFunction(const AString& name, const char* text, Buffer* out, int32_t depth) const;
    const char* readArg(const char* text, AString* arg, bool* comma, int32_t depth) const;
    static void substitute(Buffer* out, const AString& text, const AString& name, const char* replacement);
    static const char* skipSpaces(const char* text);

    std::map<AString, std::vector<AString>> variables_;
};
