// Escaping, slashes, formatting, UTF-16 to UTF-8.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

using zarl::util::Exception;

namespace {

using zarl::util::Encodestring;

// Every byte, alone and between plain or escaped text of varying length (so the
// word-at-a-time scan meets it at every alignment): the eight escapes, the forbidden
// control bytes throw naming the byte and its offset in the input, every other byte
// (0x7F and all >= 0x80 too) passes as it is.
TEST(Encodestring, EveryByteInContext) {
    const std::map<int, std::string> escapes = {{'&', "&amp;"},  {'<', "&lt;"},    {'>', "&gt;"},
                                                {'"', "&quot;"}, {'\'', "&apos;"}, {'\t', "&#9;"},
                                                {'\n', "&#10;"}, {'\r', "&#13;"}};
    for (int b = 0; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b)), post(b % 11, 'q');
        std::string pre, preOut;
        for (int i = 0; i < b % 19; ++i) {
            pre += b % 2 ? "&" : "p";
            preOut += b % 2 ? "&amp;" : "p";
        }
        if (b < 0x20 && escapes.count(b) == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", b);
            try {
                Encodestring(pre + c + post + "&");
                ADD_FAILURE() << "no exception for byte " << b;
            } catch (const Exception& e) {
                EXPECT_NE(strcasestr(e.what(), hex), nullptr) << e.what();
                EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(pre.size())),
                          std::string::npos)
                    << e.what();
            }
        } else {
            const std::string out = escapes.count(b) ? escapes.at(b) : c;
            EXPECT_EQ(Encodestring(c), out) << b;
            EXPECT_EQ(Encodestring(pre + c + post), preOut + out + post) << b;
        }
    }
    // U+FFFE and U+FFFF are refused naming the offset; U+FFFD and a cut-off EF BF pass.
    EXPECT_EQ(Encodestring("&\xEF\xBF\xBD\xEF\xBF"), "&amp;\xEF\xBF\xBD\xEF\xBF");
    for (const char* bad : {"12345678\xEF\xBF\xBE"
                            "12345",
                            "\xEF\xBF&12345\xEF\xBF\xBF"}) {
        try {
            Encodestring(bad);
            ADD_FAILURE() << "no exception for " << bad;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("at offset 8 "), std::string::npos) << e.what();
        }
    }
}

TEST(RemoveTerminatingSlash, RemovesOneTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"/", "/"}, {"//", "/"}, {"a/", "a"}, {"a//", "a/"}, {"a/b", "a/b"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(zarl::util::RemoveTerminatingSlash(in), out) << in;
    }
}

// Formats twice from one va_list: the second call must see the arguments from the start.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string first, second;
    try {
        first = zarl::util::FormatStringHelper(format, args);
        second = zarl::util::FormatStringHelper(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    EXPECT_EQ(first, second) << "the caller's va_list was consumed";
    return first;
}

TEST(FormatStringHelper, AnyLengthManyArgumentsAndANullFormat) {
    // Around the size of the first buffer tried, and far past it.
    for (std::size_t size : {0, 250, 251, 252, 100000}) {
        const std::string text(size, 'x');
        EXPECT_EQ(Format("<%s|%d>", text.c_str(), 7), "<" + text + "|7>");
    }
    EXPECT_EQ(Format("%d %d %d %d %d %d %d %d %d %d %s %s %f %f %lld %c %u %x %5s|%%", 1, 2, 3, 4,
                     5, 6, 7, 8, 9, 10, "q", "r", 0.5, 1.5, -100000000000LL, 'x', 7u, 255u, "ab"),
              "1 2 3 4 5 6 7 8 9 10 q r 0.500000 1.500000 -100000000000 x 7 ff    ab|%");
    const char* null = nullptr;
    EXPECT_THROW(Format(null), Exception);
}

TEST(XMLCh2string, ConvertsUtf16ToUtf8) {
    const std::pair<const char16_t*, std::string> cases[] = {
        {nullptr, ""},
        {u"a~\x7F\x80", "a~\x7F\xC2\x80"},
        {u"\u07FF\u0800\uFFFF", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {u"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {u"x\0y", "x"},
        // Unpaired surrogates become U+FFFD, and what follows them is kept.
        {u"a\xD800", "a\xEF\xBF\xBD"},
        {u"\xDC00\xD800z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {u"\xD800\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"}};
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(zarl::util::XMLCh2string(in), out);
    }
}

}  // namespace
