// The protocol's constants, GetZARL_HOME, and the message builders' texts byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <optional>
#include <string>

#include <zarl/core/Protocol.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>
#include <zarl/util/Exception.h>

namespace {

using namespace zarl::core;
using zarl::util::Exception;
using List = std::list<std::string>;

TEST(Protocol, Constants) {
    ASSERT_EQ(ZARL_MESSAGE_DELIMITER_LENGTH, 4);
    EXPECT_EQ(std::string(ZARL_MESSAGE_DELIMITER, 4), std::string(4, '\0'));
    // strlen stops at the first NUL, so the delimiter reads as an empty C string; its four bytes
    // can only be counted through ZARL_MESSAGE_DELIMITER_LENGTH.
    EXPECT_EQ(std::strlen(ZARL_MESSAGE_DELIMITER), 0U);
    EXPECT_EQ(ZARL_NOTIFICATION_PORT, 23457);
    EXPECT_EQ(ZARL_NOTIFICATION_SOCKET, "/tmp/ZARLNotification.socket");
    EXPECT_EQ(ZARL_DISPATCHER_PIPE, "/tmp/ZARLDispatcher.pipe");
    EXPECT_EQ(ZARL_REQUEST_SOCKET, "/tmp/ZARLRequest.socket");
}

// ZARL_HOME as it is, also empty or with spaces around it; the default only when unset.
TEST(Protocol, GetZarlHome) {
    // The caller's ZARL_HOME is saved here and put back after the loop, so later tests in the same
    // process do not see the last case's "/srv/zarl/".
    const char* found = std::getenv("ZARL_HOME");
    const std::optional<std::string> saved =
        found ? std::optional<std::string>(found) : std::nullopt;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/opt/zarl"},
        {"", ""},
        {"  /srv/zarl  ", "  /srv/zarl  "},
        {"/srv/zarl/", "/srv/zarl/"}};
    for (const auto& [env, expected] : cases) {
        // The empty case shows that a set but empty variable is returned as "", not replaced by
        // the default; only the unset case falls back to "/opt/zarl".
        env ? setenv("ZARL_HOME", env->c_str(), 1) : unsetenv("ZARL_HOME");
        EXPECT_EQ(GetZARL_HOME("/opt/zarl"), expected) << (env ? "\"" + *env + "\"" : "unset");
    }
    saved ? setenv("ZARL_HOME", saved->c_str(), 1) : unsetenv("ZARL_HOME");
}

// The example values: Volume, Mount (or `name`), cli, 17, /shares/a, docs, then ok and "".
template <typename Body>
std::string Request(const Body& body) {
    // Only the body varies, so each expected text below differs from the others just in content or
    // item bytes.
    return ZARLRequest("Volume", "Mount", "cli", "17", "/shares/a", "docs", body).str();
}
template <typename Body>
std::string Response(const std::string& name, const Body& body) {
    return ZARLResponse("Volume", name, "cli", "17", "/shares/a", "docs", "ok", "", body).str();
}
// kResponseHead, a RequestName and kResponseMiddle together end just after the opening quote of
// Message's empty value, so a test appends either `"` or `">` to choose an open or closed start
// tag.
const std::string kResponseHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = ")";
const std::string kResponseMiddle =
    R"(" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ")";

// Each text written out in full; the line breaks in the literals are the only newlines.
TEST(MessageBytes, ExactTexts) {
    const List items{"<a>123</a>", "<b>12345</b>"};
    // size is checked against the literal itself, so a slip while editing an expected text fails
    // on its own line. For example, 188 for Request("") is 159 for the all-empty request plus 29,
    // the lengths of Volume, Mount, cli, 17, /shares/a and docs (6+5+3+2+9+4).
    struct Case {
        std::string text, expected;
        std::size_t size;
    };
    // clang-format off
    const Case cases[] = {
        {Request(""), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "Volume" RequestName = "Mount" Requester = "cli"
 SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs"></ZARLRequest>)", 188},
        {Request(items), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs"><a>123</a><b>12345</b></ZARLRequest>
)", 210},
        {Response("Mount", ""), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ""></ZARLResponse>)", 216},
        {Response("Mount", items), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ""><a>123</a><b>12345</b></ZARLResponse>)", 238},
        {Response("GetStatus", List{R"( Count = "12345">)"}), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "GetStatus" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = "" Count = "12345"></ZARLResponse>)", 236},
        {Response("GetStatus", List{}), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "GetStatus" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ""</ZARLResponse>)", 219},
        {ZARLFailedResponse("Volume", "Mount", "cli", "17", "/shares/a", "docs", std::string("denied")).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "failed"
 Message = "denied"/>)", 213},
        {ZARLFailedResponse("Volume", "Mount", "cli", "17", "/shares/a", "docs", "%d", 404).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "failed"
 Message = "404"/>)", 210},
        // Values encoded, trailing slashes kept, content written unchanged.
        {ZARLRequest("a&b", "<N>", "\"r'", "1\t2", "/shares/a/", "docs/", "1 < 2 & <x/>\n").str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "a&amp;b" RequestName = "&lt;N&gt;" Requester = "&quot;r&apos;"
 SequenceNumber = "1&#9;2" MountPoint = "/shares/a/" Path = "docs/">1 < 2 & <x/>
</ZARLRequest>)", 222},
        // All values empty: the fixed bytes alone.
        {ZARLRequest("", "", "", "", "", "", "").str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "" RequestName = "" Requester = ""
 SequenceNumber = "" MountPoint = "" Path = ""></ZARLRequest>)", 159},
        {ZARLRequest("", "", "", "", "", "", List{}).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "" RequestName = "" Requester = "" SequenceNumber = "" MountPoint = "" Path = ""></ZARLRequest>
)", 159},
        {ZARLResponse("", "", "", "", "", "", "", "", "").str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "" RequestName = "" Requester = "" SequenceNumber = "" MountPoint = "" Path = "" Status = "" Message = ""></ZARLResponse>)", 185},
        {ZARLResponse("", "", "", "", "", "", "", "", List{}).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "" RequestName = "" Requester = "" SequenceNumber = "" MountPoint = "" Path = "" Status = "" Message = ""></ZARLResponse>)", 185},
        {ZARLResponse("", "GetStatus", "", "", "", "", "", "", List{}).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "" RequestName = "GetStatus" Requester = "" SequenceNumber = "" MountPoint = "" Path = "" Status = "" Message = ""</ZARLResponse>)", 184 + 9},
        {ZARLFailedResponse("", "", "", "", "", "", std::string()).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "" RequestName = "" Requester = "" SequenceNumber = "" MountPoint = "" Path = "" Status = "failed"
 Message = ""/>)", 178},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The open GetStatus form is one byte shorter than its closed form because the start tag's
        // ">" is missing. So the all-empty GetStatus response is 185 - 1 + 9 = 193 bytes.
        EXPECT_EQ(c.expected.size(), c.size) << "the expected text itself is wrong: " << c.expected;
        EXPECT_EQ(c.text, c.expected);
    }
}

// Only the exact name "GetStatus" leaves the start tag open, and only in a response's list form.
TEST(MessageBytes, GetStatusVariants) {
    const std::pair<std::string, bool> names[] = {{"GetStatus", true},   {"getstatus", false},
                                                  {"GETSTATUS", false},  {" GetStatus", false},
                                                  {"GetStatus ", false}, {"GetStatu", false}};
    for (const auto& [name, open] : names) {
        // With the tag open, the items land inside the start tag as attributes, and the second
        // item's ">" closes it. Otherwise they follow ">" as plain content, so both forms end with
        // the same bytes.
        const std::string head = kResponseHead + name + kResponseMiddle + (open ? "\"" : "\">");
        EXPECT_EQ(Response(name, List{R"( A = "1")", R"( B = "2">)"}),
                  head + R"( A = "1" B = "2"></ZARLResponse>)");
        // An empty list leaves nothing to close the open tag, giving `Message =
        // ""</ZARLResponse>`.
        EXPECT_EQ(Response(name, List{}), head + "</ZARLResponse>");
    }
    // The string body form closes the start tag even for the exact name GetStatus.
    EXPECT_EQ(Response("GetStatus", std::string("<x/>")),
              kResponseHead + "GetStatus" + kResponseMiddle + "\"><x/></ZARLResponse>");
}

// A byte or character XML cannot carry stops the constructor in any value (also where the
// value is scanned a word at a time); content and items pass as they are, save a NUL byte.
TEST(MessageBytes, ForbiddenBytesThrow) {
    // i % 8 picks which of the eight values is bad. The first eight rounds use byte 0x01 and the
    // last eight use U+FFFF followed by seven ASCII bytes. For example, i = 10 puts the 10-byte
    // "\xEF\xBF\xBFok12345" into Requester.
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        std::string v[8] = {"s", "n", "r", "q", "m", "p", "t", "g"};
        v[i % 8] = i < 8 ? std::string("ok\x01", 3) : "\xEF\xBF\xBFok12345";
        EXPECT_THROW(ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], ""), Exception);
        EXPECT_THROW(ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], List{}),
                     Exception);
        // Requests take only the first six values, so rounds with a bad Status or Message skip
        // them.
        if (i % 8 < 6) {
            EXPECT_THROW(ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], ""), Exception);
            EXPECT_THROW(ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], List{}), Exception);
        }
        // v[7] is passed as the failed response's Message, so round 7 and round 15 test its
        // Message while round 6 has nothing to test.
        if (i % 8 != 6) {  // a failed response's Status is its own
            EXPECT_THROW(ZARLFailedResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[7]), Exception);
        }
    }
    // The check applies to the formatted text: "%s" with "\x02" puts byte 0x02 into Message,
    // although the format itself is clean.
    EXPECT_THROW(ZARLFailedResponse("s", "n", "r", "q", "m", "p", "%s", "\x02"), Exception);
    const std::string odd("<x>\x01\xEF\xBF\xBE</x>", 11), nul("<x>\0</x>", 8);
    // Content starts at offset 174, the 188-byte text less the 14 bytes of "</ZARLRequest>". For
    // responses it starts at 201, which is 216 less the 15 bytes of "</ZARLResponse>". Splicing
    // there shows odd bytes pass through unchanged.
    EXPECT_EQ(Request(odd), Request("").insert(174, odd));
    EXPECT_EQ(Response("Mount", List{odd, odd}), Response("Mount", "").insert(201, odd + odd));
    // Four NUL bytes would frame a text of the sender's choosing.
    const std::pair<std::function<void()>, const char*> nuls[] = {
        {[&] { Request(nul); }, "offset 3;"},
        {[&] {
             // The offset counts across all items joined together: odd is 11 bytes and the NUL is
             // at index 3 of nul, so 11 + 3 = 14.
             Request(List{odd, nul});
         },
         "offset 14;"},
        {[&] { Response("Mount", nul); }, "offset 3;"},
        {[&] {
             // Here two odd items come first, so the offset is 22 + 3 = 25.
             Response("GetStatus", List{odd, odd, nul});
         },
         "offset 25;"}};
    // EXPECT_THROW cannot inspect the message, so each builder is run in a try block, and
    // returning without a throw is recorded as a failure.
    for (const auto& [build, offset] : nuls) {
        try {
            build();
            ADD_FAILURE() << "no exception for " << offset;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(offset), std::string::npos) << e.what();
        }
    }
}

TEST(MessageBytes, FailedResponseFormatFormEqualsMessageForm) {
    // The variadic lambda passes either one std::string message or a printf format followed by its
    // arguments to the same constructor, so the two forms differ only in how Message is built.
    const auto failed = [](const auto&... reason) {
        return ZARLFailedResponse("V", "N", "c", "9", "/m/", "p/", reason...).str();
    };
    EXPECT_EQ(failed("%d", 404), failed(std::string("404")));
    // "%%d" formats to "%d", and the same text given as a std::string is written as it is, not
    // read as a format.
    EXPECT_EQ(failed("%%d"), failed(std::string("%d")));
    EXPECT_EQ(failed("%s", "a&b<\"c"), failed(std::string("a&b<\"c")));
    // "%05.1f" pads 2.5 with zeros to five characters ("002.5"), %x writes 255 as "ff", and %s
    // copies the three UTF-8 bytes of the euro sign unchanged.
    EXPECT_EQ(failed("%05.1f|%x|%s", 2.5, 255U, "\xE2\x82\xAC"),
              failed(std::string("002.5|ff|\xE2\x82\xAC")));
    // A null format, and one that vsnprintf refuses (no multibyte form in the C locale).
    EXPECT_THROW(failed(static_cast<const char*>(nullptr)), Exception);
    // A try block is used here so the test can confirm that the refusal message names the format
    // that vsnprintf rejected.
    try {
        failed("%ls", L"\u00e9t\u00e9");
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("vsnprintf failed for format \"%ls\""),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
