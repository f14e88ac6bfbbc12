/*
 * Cuts addresses into trace name, optional subtrace id and channel name, and expects a refusal
 * where either name would be empty. The first test runs a table of addresses through one splitter
 * each and compares the three parts; the second expects the constructor itself to throw, so a
 * refused address never yields an object.
 */
#include <gtest/gtest.h>

#include <iterator>

#include "foundation/exception.h"
#include "services/urlsplitter.h"

namespace {

WString W(const char16_t* s)
{
    return WString(s);
}

TEST(URLSplitter, SplitsAddresses)
{
    struct Case {
        const char16_t* address;
        const char16_t* trace;
        // 0 stands both for no subtrace part and for a part spelling 0x0; the trace name tells
        // them apart, as "A,0x0,C" leaves "A" but "A,,C" leaves "A,".
        uint64_t id;
        const char16_t* channel;
    } cases[] = {
        {u"Tank 1,0x3F7,Level", u"Tank 1", 0x3F7, u"Level"},
        {u"Tank 1,Level", u"Tank 1", 0, u"Level"},
        {u"A,B,C", u"A,B", 0, u"C"},
        {u"A,0X1F,C", u"A,0X1F", 0, u"C"},
        {u"A,0x1Fzz,C", u"A", 0x1F, u"C"},
        {u"A,0x0,C", u"A", 0, u"C"},
        {u"A,,C", u"A,", 0, u"C"},
        {u"0x10,C", u"0x10", 0, u"C"},
        {u"A,0x,C", u"A,0x", 0, u"C"},
        {u"A,x1F,C", u"A,x1F", 0, u"C"},
        {u"A, 0x1F,C", u"A, 0x1F", 0, u"C"},
        {u"A,0xabcDEF,C", u"A", 0xABCDEF, u"C"},
        // Commas may stand in a trace name before its subtrace part, but an
        // id counts only between the last two commas.
        {u"Boiler, north,0x5,Pressure", u"Boiler, north", 5, u"Pressure"},
        {u"X,0x1,Y,C", u"X,0x1,Y", 0, u"C"},
        // Sixteen digits fill the id; a seventeenth is ignored.
        {u"A,0xFFFFFFFFFFFFFFFF,C", u"A", 0xFFFFFFFFFFFFFFFFull, u"C"},
        {u"A,0x123456789ABCDEF01,C", u"A", 0x123456789ABCDEF0ull, u"C"},
        {u",0xZZ,C", u",0xZZ", 0, u"C"},
        {u"T,\u00e9\U0001F600", u"T", 0, u"\u00e9\U0001F600"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        URLSplitter s(W(cases[i].address));
        EXPECT_EQ(s.traceName(), W(cases[i].trace)) << "case " << i;
        EXPECT_EQ(s.subtraceId(), cases[i].id) << "case " << i;
        EXPECT_EQ(s.channelName(), W(cases[i].channel)) << "case " << i;
    }
}

TEST(URLSplitter, RefusesAddressesWithoutBothNames)
{
    // ",0x10,C" is refused because taking off the valid id leaves no trace name, while ",0xZZ,C"
    // passes above since a part without hex digits stays in the name.
    const char16_t* addresses[] = {u"", u"A", u"A,", u",C", u",", u",,", u",0x10,C", u"A,0x10,"};
    for (size_t i = 0; i < std::size(addresses); ++i) {
        try {
            URLSplitter s{W(addresses[i])};
            ADD_FAILURE() << "accepted case " << i;
        } catch (const Exception& e) {
            EXPECT_EQ(e.code(), E_INVALIDARG);
            EXPECT_STREQ(e.what(), "URLSplitter::URLSplitter");
        }
    }
}

} // namespace
