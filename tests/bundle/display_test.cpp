#include "bundle/display.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeName, OnlyPrintableTextReachesTheTerminal)
{
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"tab\there\nnewline\r", "tab\\x09here\\x0anewline\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x84"},
        {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},                  // U+009B is a control sequence introducer
        {"bad \xff\xfe", "bad \\xff\\xfe"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        // Code points that would make a name pass for another: every byte escaped.
        {"evil\xe2\x80\xaetxt.exe", "evil\\xe2\\x80\\xaetxt.exe"},  // U+202E right-to-left override
        {"\\xe2\\x80\\xae", "\\\\xe2\\\\x80\\\\xae"},               // its escaped form, typed as a name
        {"zero\xe2\x80\x8bwidth", "zero\\xe2\\x80\\x8bwidth"},      // U+200B
        {"line\xe2\x80\xa8para", "line\\xe2\\x80\\xa8para"},        // U+2028
        {"para\xe2\x80\xa9", "para\\xe2\\x80\\xa9"},                // U+2029
        {"\xef\xbb\xbf" "bom", "\\xef\\xbb\\xbf" "bom"},            // U+FEFF
        {"lri\xe2\x81\xa6", "lri\\xe2\\x81\\xa6"},                  // U+2066
        {"pdi\xe2\x81\xa9", "pdi\\xe2\\x81\\xa9"},                  // U+2069
        {"alm\xd8\x9c", "alm\\xd8\\x9c"},                           // U+061C
        {"soft\xc2\xadhyphen", "soft\\xc2\\xadhyphen"},             // U+00AD, the only Cf below U+0600
        {"\xef\xbf\xbe", "\\xef\\xbf\\xbe"},                        // U+FFFE
        {"\xef\xbf\xbf", "\\xef\\xbf\\xbf"},                        // U+FFFF
        {"\xf0\x9f\xbf\xbe", "\\xf0\\x9f\\xbf\\xbe"},               // U+1FFFE
        {"\xf4\x8f\xbf\xbf", "\\xf4\\x8f\\xbf\\xbf"},               // U+10FFFF
        // The edges of the ranges: inside escaped, just outside kept.
        {"\xc2\xa0\xc2\xac", "\xc2\xa0\xc2\xac"},                   // U+00A0, U+00AC
        {"hair\xe2\x80\x8aspace", "hair\xe2\x80\x8aspace"},         // U+200A, below U+200B..U+200F
        {"rlm\xe2\x80\x8f", "rlm\\xe2\\x80\\x8f"},                  // U+200F
        {"hyphen\xe2\x80\x90", "hyphen\xe2\x80\x90"},               // U+2010
        {"\xe2\x81\xa5", "\\xe2\\x81\\xa5"},                        // U+2065, unassigned but default-ignorable
        {"\xe2\x81\xaf", "\\xe2\\x81\\xaf"},                        // U+206F
        {"sup\xe2\x81\xb0", "sup\xe2\x81\xb0"},                     // U+2070
        {"\xef\xb7\x8f", "\xef\xb7\x8f"},                           // U+FDCF
        {"\xef\xb7\x90", "\\xef\\xb7\\x90"},                        // U+FDD0
        {"\xef\xb7\xaf", "\\xef\\xb7\\xaf"},                        // U+FDEF
        {"\xef\xb7\xb0", "\xef\xb7\xb0"},                           // U+FDF0
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                           // U+FFFD replacement character
        {"\xf0\x93\x90\xb9", "\\xf0\\x93\\x90\\xb9"},               // U+13439, Cf since Unicode 15.0
        {"\xf0\x93\x90\xbf", "\\xf0\\x93\\x90\\xbf"},               // U+1343F
        {"\xf0\x93\x91\x80", "\xf0\x93\x91\x80"},                   // U+13440
        {"\xf0\x9f\xbf\xbd", "\xf0\x9f\xbf\xbd"},                   // U+1FFFD
        {"\xf3\xa0\x80\x81", "\\xf3\\xa0\\x80\\x81"},               // U+E0001 language tag
        {"\xf3\xa0\x81\xbf", "\\xf3\\xa0\\x81\\xbf"},               // U+E007F cancel tag
        {"\xf3\xa0\x82\x80", "\\xf3\\xa0\\x82\\x80"},               // U+E0080, unassigned but default-ignorable
        // Default-ignorable code points that are no format control: each shows as nothing.
        {"pass\xcd\x8fwd", "pass\\xcd\\x8fwd"},                       // U+034F combining grapheme joiner
        {"\xe1\x85\x9e\xe1\x85\x9f\xe1\x85\xa0\xe1\x85\xa1",
         "\xe1\x85\x9e\\xe1\\x85\\x9f\\xe1\\x85\\xa0\xe1\x85\xa1"},   // U+115E kept, U+115F..U+1160, U+1161 kept
        {"\xe1\x9e\xb3\xe1\x9e\xb4\xe1\x9e\xb5\xe1\x9e\xb6",
         "\xe1\x9e\xb3\\xe1\\x9e\\xb4\\xe1\\x9e\\xb5\xe1\x9e\xb6"},   // U+17B3 kept, U+17B4..U+17B5, U+17B6 kept
        {"\xe1\xa0\x8a\xe1\xa0\x8b\xe1\xa0\x8f\xe1\xa0\x90",
         "\xe1\xa0\x8a\\xe1\\xa0\\x8b\\xe1\\xa0\\x8f\xe1\xa0\x90"},   // U+180A kept, U+180B..U+180F, U+1810 kept
        {"\xe3\x85\xa4\xe3\x85\xa5", "\\xe3\\x85\\xa4\xe3\x85\xa5"},  // U+3164 Hangul filler, U+3165 kept
        {"\xef\xb8\x80\xef\xb8\x8f\xef\xb8\x90",
         "\\xef\\xb8\\x80\\xef\\xb8\\x8f\xef\xb8\x90"},            // U+FE00..U+FE0F variation selectors, U+FE10 kept
        {"\xef\xbe\xa0\xef\xbe\xa1", "\\xef\\xbe\\xa0\xef\xbe\xa1"},  // U+FFA0 halfwidth Hangul filler, U+FFA1 kept
        {"\xef\xbf\xaf\xef\xbf\xb0\xef\xbf\xb8\xef\xbf\xbc",
         "\xef\xbf\xaf\\xef\\xbf\\xb0\\xef\\xbf\\xb8\xef\xbf\xbc"},   // U+FFEF kept, U+FFF0..U+FFF8, U+FFFC kept
        {"\xf3\xa0\x80\x80", "\\xf3\\xa0\\x80\\x80"},               // U+E0000
        {"\xf3\xa0\x84\x80\xf3\xa0\x87\xaf", "\\xf3\\xa0\\x84\\x80\\xf3\\xa0\\x87\\xaf"},  // U+E0100, U+E01EF
        {"\xf3\xa0\xbf\xbf", "\\xf3\\xa0\\xbf\\xbf"},               // U+E0FFF, the last
        {"\xf3\xa1\x80\x80", "\xf3\xa1\x80\x80"},                   // U+E1000, past it
        {"\xee\x80\x80 \xf4\x8f\xbf\xbd", "\xee\x80\x80 \xf4\x8f\xbf\xbd"},  // private use kept
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_name(c.name), c.shown) << "for " << testing::PrintToString(c.name);
}

}  // namespace
