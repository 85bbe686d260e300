// Escaping, UTF-16 to UTF-8 (slashes: NotifyTest; formatting: LoggerTest and
// MessageBuilderTest).

#include <cstdio>
#include <map>

#include <zarl/util/StringUtil.h>

#include "support/TestSupport.h"

namespace {

using zarl::util::Encodestring;

std::string Refusal(const std::string& value) {
    return zarl::test::WhatThrown([&] { Encodestring(value); });
}

// Every byte after escaped text of varying length (so the word-at-a-time scan meets it at
// every alignment): the eight escapes, the forbidden control bytes throw naming the byte
// and its offset in the input, every other byte passes as it is. So do U+FFFE and U+FFFF.
TEST(Encodestring, EveryByteInContext) {
    const std::map<int, std::string> escapes = {{'&', "&amp;"},  {'<', "&lt;"},    {'>', "&gt;"},
                                                {'"', "&quot;"}, {'\'', "&apos;"}, {'\t', "&#9;"},
                                                {'\n', "&#10;"}, {'\r', "&#13;"}};
    for (int b = 0; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b)), pre(b % 19, '&'), post(b % 11, 'q');
        char refusal[40];
        std::snprintf(refusal, sizeof refusal, "byte 0x%02X at offset %zu ", b, pre.size());
        if (b < 0x20 && escapes.count(b) == 0) {
            EXPECT_NE(Refusal(pre + c + post + "&").find(refusal), std::string::npos) << b;
        } else {
            EXPECT_EQ(Encodestring(pre + c + post),
                      Encodestring(pre) + (escapes.count(b) ? escapes.at(b) : c) + post);
        }
    }
    EXPECT_EQ(Encodestring("&\xEF\xBF\xBD\xEF\xBF"), "&amp;\xEF\xBF\xBD\xEF\xBF");
    for (const char* bad : {"12345678\xEF\xBF\xBE", "\xEF\xBF&12345\xEF\xBF\xBF"}) {
        EXPECT_NE(Refusal(bad).find("at offset 8 "), std::string::npos) << Refusal(bad);
    }
}

TEST(XMLCh2string, ConvertsUtf16ToUtf8) {
    EXPECT_EQ(zarl::util::XMLCh2string(nullptr), "");
    // Unpaired surrogates become U+FFFD, and what follows them is kept; NUL ends the text.
    EXPECT_EQ(
        zarl::util::XMLCh2string(u"\x7F\x80\u07FF\u0800\uFFFF\U0010FFFF\xDC00\xD800z\0y"),
        "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(zarl::util::XMLCh2string(u"a\xD800\xD83D\xDE00\xD800"),
              "a\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
