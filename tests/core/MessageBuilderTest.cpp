// The message builders' texts byte for byte; values XML cannot carry refused.

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>
#include <zarl/util/StringUtil.h>

#include "support/TestSupport.h"

namespace {

using namespace zarl::core;
using zarl::util::Exception;
using List = std::list<std::string>;
using zarl::test::WhatThrown;

// The example values: Volume, Mount (or `name`), cli, 17, /shares/a, docs, then ok and "".
template <typename Body>
std::string Request(const Body& body) {
    return ZARLRequest("Volume", "Mount", "cli", "17", "/shares/a", "docs", body).str();
}
template <typename Body>
std::string Response(const std::string& name, const Body& body) {
    return ZARLResponse("Volume", name, "cli", "17", "/shares/a", "docs", "ok", "", body).str();
}
const std::string kResponseHead =
    R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = ")";
const std::string kResponseMiddle =
    R"(" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ")";

// Whether Xerces-C, a parser of its own, reads `text` as well-formed XML.
bool WellFormed(const std::string& text) {
    static const bool ready = (xercesc::XMLPlatformUtils::Initialize(), true);
    xercesc::XercesDOMParser parser;  // without an error handler: throws at a fatal error
    try {
        parser.parse(xercesc::MemBufInputSource(reinterpret_cast<const XMLByte*>(text.data()),
                                                text.size(), "text"));
    } catch (const xercesc::SAXParseException&) {
        return false;
    }
    return ready && parser.getErrorCount() == 0;
}

// Each text written out in full; the line breaks in the literals are the only newlines.
// Xerces-C reads each as well-formed, save the GetStatus form whose empty item list
// leaves the start tag open ("...Message = ""</ZARLResponse>").
TEST(MessageBuilderTest, ExactTexts) {
    const List items{"<a>123</a>", "<b>12345</b>"};
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {Request(""), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "Volume" RequestName = "Mount" Requester = "cli"
 SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs"></ZARLRequest>)"},
        {Request(items), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs"><a>123</a><b>12345</b></ZARLRequest>
)"},
        {Response("Mount", ""), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ""></ZARLResponse>)"},
        {Response("Mount", items), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = ""><a>123</a><b>12345</b></ZARLResponse>)"},
        {Response("GetStatus", List{R"( Count = "12345">)"}), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "GetStatus" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "ok" Message = "" Count = "12345"></ZARLResponse>)"},
        {ZARLFailedResponse("Volume", "Mount", "cli", "17", "/shares/a", "docs", std::string("denied")).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "failed"
 Message = "denied"/>)"},
        {ZARLFailedResponse("Volume", "Mount", "cli", "17", "/shares/a", "docs", "%d", 404).str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" RequestName = "Mount" Requester = "cli" SequenceNumber = "17" MountPoint = "/shares/a" Path = "docs" Status = "failed"
 Message = "404"/>)"},
        // Only the exact name "GetStatus" leaves the start tag open, and only in a response's list form.
        {Response("GetStatus", List{}), kResponseHead + "GetStatus" + kResponseMiddle + "\"</ZARLResponse>"},
        {Response("GetStatus", std::string("<x/>")), kResponseHead + "GetStatus" + kResponseMiddle + "\"><x/></ZARLResponse>"},
        {Response("getstatus", List{R"( A = "1")"}), kResponseHead + "getstatus" + kResponseMiddle + R"("> A = "1"</ZARLResponse>)"},
        {Response("GetStatus ", List{}), kResponseHead + "GetStatus " + kResponseMiddle + "\"></ZARLResponse>"},
        // Values encoded, trailing slashes kept, content written unchanged.
        {ZARLRequest("a&b", "<N>", "\"r'", "1\t2", "/shares/a/", "docs/", "1 &lt; 2 &amp; <x/>\n").str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "a&amp;b" RequestName = "&lt;N&gt;" Requester = "&quot;r&apos;"
 SequenceNumber = "1&#9;2" MountPoint = "/shares/a/" Path = "docs/">1 &lt; 2 &amp; <x/>
</ZARLRequest>)"},
    };
    // clang-format on
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(text, expected);
        EXPECT_EQ(WellFormed(text), text.find("\"\"</") == std::string::npos) << text;
    }
    // Content and items as given, also bytes that no value may hold.
    const std::string odd("<x>\x01\xEF\xBF\xBE</x>", 11);
    EXPECT_EQ(Request(odd), Request("").insert(174, odd));
    EXPECT_EQ(Response("Mount", List{odd, odd}), Response("Mount", "").insert(201, odd + odd));
}

// Each builder refuses a value XML cannot carry in any of its attributes, and the
// refusal names that attribute, the byte (or character) and its offset in the value.
TEST(MessageBuilderTest, RefusedValueNamesItsAttribute) {
    using Values = std::vector<std::string>;
    const std::vector<std::string> request{"Subsystem",      "RequestName", "Requester",
                                           "SequenceNumber", "MountPoint",  "Path"};
    std::vector<std::string> response = request, failed = request;
    response.insert(response.end(), {"Status", "Message"});
    failed.push_back("Message");
    const std::pair<std::function<void(const Values&)>, std::vector<std::string>> builders[] = {
        {[](const Values& v) { ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], ""); }, request},
        {[](const Values& v) { ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], List{}); }, request},
        {[](const Values& v) { ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], ""); },
         response},
        {[](const Values& v) {
             ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], List{});
         },
         response},
        {[](const Values& v) { ZARLFailedResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6]); },
         failed},
    };
    const std::pair<std::string, std::string> refused[] = {
        {std::string("ok\x01", 3), "byte 0x01 at offset 2 "},
        {"ok\xEF\xBF\xBF", "U+FFFF at offset 2 "},
    };
    for (const auto& [build, attributes] : builders) {
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            for (const auto& [value, cause] : refused) {
                Values values(attributes.size(), "v");
                values[i] = value;
                const std::string thrown = WhatThrown([&, &build = build] { build(values); });
                EXPECT_EQ(thrown.rfind(attributes[i] + ": " + cause, 0), 0U) << thrown;
            }
        }
    }
}

// Refused with their cause: a NUL byte in content or items (four would frame a text of
// the sender's choosing), named by its offset in the whole content, and what vsnprintf
// refuses (no multibyte form in the C locale).
TEST(MessageBuilderTest, NulInContentAndBadFormatsAreRefused) {
    const std::string odd("<x>\x01\xEF\xBF\xBE</x>", 11), nul("<x>\0</x>", 8);
    // clang-format off
    const std::pair<std::function<void()>, std::string> refusals[] = {
        {[&] { Request(nul); }, "NUL byte at offset 3;"},
        {[&] { Response("GetStatus", List{odd, odd, nul}); }, "NUL byte at offset 25;"},
        {[] { ZARLFailedResponse("s", "n", "r", "q", "m", "p", "%s", "\x02"); }, "Message: byte 0x02 at offset 0"},
        {[] { ZARLFailedResponse("s", "n", "r", "q", "m", "p", (const char*)nullptr); }, "null"},
        {[] { ZARLFailedResponse("s", "n", "r", "q", "m", "p", "%ls", L"\u00e9"); }, "vsnprintf failed for format \"%ls\""}};
    // clang-format on
    for (const auto& [build, cause] : refusals) {
        EXPECT_NE(WhatThrown(build).find(cause), std::string::npos) << WhatThrown(build);
    }
}

}  // namespace
