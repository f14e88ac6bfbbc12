/*
 * Implements the narrow and wide string objects behind variant cells. Both keep an immutable copy
 * of their text and share the helpers for numbers, bools and comparison; the wide one first
 * reduces its text to ASCII for the first two. The factories hand out objects with a count of 1,
 * which the caller owns, and return null when memory runs out.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "dyndata/gutsbase.h"

namespace {

// The leading decimal number of a text; ASCII only, so that a wide text
// reads the same way as its narrow form.
double LeadingNumber(const std::string& ascii)
{
    // Trailing text is ignored and a text without a number gives 0: "12abc" reads as 12, "abc" as
    // 0.
    return std::strtod(ascii.c_str(), nullptr);
}

bool TextAsBool(const std::string& ascii)
{
    // The words passed in must be lower case, since only the text is folded. The lengths must
    // match too, so "on " with a space is not the word "on".
    auto is = [&ascii](const char* word) {
        const size_t n = std::strlen(word);
        if (ascii.size() != n)
            return false;
        for (size_t i = 0; i < n; ++i) {
            char c = ascii[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
            if (c != word[i])
                return false;
        }
        return true;
    };
    if (is("on") || is("true"))
        return true;
    const double d = LeadingNumber(ascii);
    // d == d is false for a NaN alone, so a text such as "nan" counts as false although it differs
    // from 0.
    return d != 0 && d == d;
}

// Units are compared as unsigned, so that a byte like 0xE9 sorts after the ASCII letters even
// where char is signed. If one text begins with the other, the shorter comes first: "ab" against
// "abc" gives -1.
template <class Char>
int32_t CompareUnits(const Char* a, size_t na, const Char* b, size_t nb)
{
    const size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        using U = std::make_unsigned_t<Char>;
        const auto x = static_cast<U>(a[i]);
        const auto y = static_cast<U>(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
}

class AnsiStringGuts final : public vrd::GutsBase<IAnsiStringGuts> {
public:
    explicit AnsiStringGuts(const char* text) : text_(text ? text : "") {}

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override
    {
        return answer(iid, &IID_IAnsiStringGuts, object);
    }
    bool QUORVEL_STDCALL ToBool() override { return TextAsBool(text_); }
    double QUORVEL_STDCALL ToDouble() override { return LeadingNumber(text_); }
    int32_t QUORVEL_STDCALL Compare(IVarGuts* other) override
    {
        // QueryInterface does the type test: an object that is no narrow string gives 1, as a null
        // does. On success it adds a reference, which must be released after the comparison.
        IAnsiStringGuts* s = nullptr;
        if (!other || FAILED(other->QueryInterface(IID_IAnsiStringGuts, reinterpret_cast<void**>(&s))))
            return 1;
        const int32_t r = CompareUnits(text_.data(), text_.size(), s->Text(), s->Length());
        s->Release();
        return r;
    }
    const char* QUORVEL_STDCALL Text() override { return text_.c_str(); }
    uint32_t QUORVEL_STDCALL Length() override { return static_cast<uint32_t>(text_.size()); }

private:
    const std::string text_;
};

class UnicodeStringGuts final : public vrd::GutsBase<IUnicodeStringGuts> {
public:
    explicit UnicodeStringGuts(const WCHAR16* text) : text_(text ? text : u"") {}

    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** object) override
    {
        return answer(iid, &IID_IUnicodeStringGuts, object);
    }
    bool QUORVEL_STDCALL ToBool() override { return TextAsBool(ascii()); }
    double QUORVEL_STDCALL ToDouble() override { return LeadingNumber(ascii()); }
    int32_t QUORVEL_STDCALL Compare(IVarGuts* other) override
    {
        IUnicodeStringGuts* s = nullptr;
        if (!other || FAILED(other->QueryInterface(IID_IUnicodeStringGuts, reinterpret_cast<void**>(&s))))
            return 1;
        const int32_t r = CompareUnits(text_.data(), text_.size(), s->Text(), s->Length());
        s->Release();
        return r;
    }
    const WCHAR16* QUORVEL_STDCALL Text() override { return text_.c_str(); }
    uint32_t QUORVEL_STDCALL Length() override { return static_cast<uint32_t>(text_.size()); }

private:
    // The text up to its first unit beyond ASCII: all a number or a bool word
    // can consist of.
    std::string ascii() const
    {
        // Stopping at the first other unit, not skipping it, keeps digits apart that were never
        // adjacent: "12", a wide character and "34" read as 12, not 1234.
        std::string s;
        for (char16_t c : text_) {
            if (c == 0 || c > 0x7F)
                break;
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

    const std::u16string text_;
};

} // namespace

IAnsiStringGuts* NewAnsiGuts(const char* text)
{
    try {
        return new AnsiStringGuts(text);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

IUnicodeStringGuts* NewUnicodeGuts(const WCHAR16* text)
{
    try {
        return new UnicodeStringGuts(text);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
