// The message builders' texts byte for byte, each read back alike by Xerces-C (SAX2) and
// by ParseMessage; values XML cannot carry refused.

#include <gtest/gtest.h>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include <algorithm>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <zarl/core/Message.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>
#include <zarl/util/Exception.h>
#include <zarl/util/StringUtil.h>

namespace {

using namespace zarl::core;
using zarl::util::Exception;
using List = std::list<std::string>;
using zarl::util::XMLCh2string;

// A reader other than the library's: the root's name and attributes in document order.
// A fatal error leaves parse() as a SAXParseException, which fails the test.
struct XercesReader : xercesc::DefaultHandler {
    explicit XercesReader(const std::string& text) {
        xercesc::XMLPlatformUtils::Initialize();
        const std::unique_ptr<xercesc::SAX2XMLReader> reader(
            xercesc::XMLReaderFactory::createXMLReader());
        reader->setFeature(xercesc::XMLUni::fgSAX2CoreValidation, false);
        reader->setContentHandler(this);
        reader->setErrorHandler(this);
        reader->parse(xercesc::MemBufInputSource(reinterpret_cast<const XMLByte*>(text.data()),
                                                 text.size(), "message"));
    }
    void startElement(const XMLCh*, const XMLCh*, const XMLCh* qname,
                      const xercesc::Attributes& attrs) override {
        for (XMLSize_t i = 0; root.empty() && i < attrs.getLength(); ++i) {
            attributes.emplace_back(XMLCh2string(attrs.getQName(i)),
                                    XMLCh2string(attrs.getValue(i)));
        }
        root = root.empty() ? XMLCh2string(qname) : root;
    }
    std::string root;
    std::vector<Message::Attribute> attributes;
};

// The text of the Exception that `build` throws.
std::string Refusal(const std::function<void()>& build) {
    try {
        build();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no exception";
}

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

// Each text written out in full; the line breaks in the literals are the only newlines.
// Both readers find the same root, attributes (decoded) and content.
TEST(MessageBuilderTest, ExactTextsReadBackAlike) {
    const List items{"<a>123</a>", "<b>12345</b>"};
    struct Case {
        std::string text, expected;
    };
    // clang-format off
    const Case cases[] = {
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
        // Values encoded, trailing slashes kept, content written unchanged.
        {ZARLRequest("a&b", "<N>", "\"r'", "1\t2", "/shares/a/", "docs/", "1 &lt; 2 &amp; <x/>\n").str(), R"(<?xml version="1.0" encoding="UTF-8"?><ZARLRequest Subsystem = "a&amp;b" RequestName = "&lt;N&gt;" Requester = "&quot;r&apos;"
 SequenceNumber = "1&#9;2" MountPoint = "/shares/a/" Path = "docs/">1 &lt; 2 &amp; <x/>
</ZARLRequest>)"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, c.expected);
        const XercesReader xerces(c.text);
        const Message message = ParseMessage(c.text);
        EXPECT_EQ(xerces.root,
                  message.GetKind() == MessageKind::kRequest ? "ZARLRequest" : "ZARLResponse");
        EXPECT_EQ(xerces.attributes, message.GetAttributes()) << c.text;
    }
}

// Only the exact name "GetStatus" leaves the start tag open, and only in a response's list form.
TEST(MessageBuilderTest, OnlyTheExactNameGetStatusLeavesTheTagOpen) {
    const std::pair<std::string, bool> names[] = {
        {"GetStatus", true}, {"getstatus", false}, {"GetStatus ", false}};
    for (const auto& [name, open] : names) {
        const std::string head = kResponseHead + name + kResponseMiddle + (open ? "\"" : "\">");
        EXPECT_EQ(Response(name, List{R"( A = "1")", R"( B = "2">)"}),
                  head + R"( A = "1" B = "2"></ZARLResponse>)");
        EXPECT_EQ(Response(name, List{}), head + "</ZARLResponse>");
    }
    EXPECT_EQ(Response("GetStatus", std::string("<x/>")),
              kResponseHead + "GetStatus" + kResponseMiddle + "\"><x/></ZARLResponse>");
}

// A byte or character XML cannot carry stops the constructor in any value; content and
// items pass as they are, save a NUL byte; so do vsnprintf's refusals.
TEST(MessageBuilderTest, ForbiddenBytesThrow) {
    for (int i = 0; i < 8; ++i) {
        std::string v[8] = {"s", "n", "r", "q", "m", "p", "t", "g"};
        v[i] = i % 2 ? std::string("ok\x01", 3) : "ok\xEF\xBF\xBF";
        EXPECT_THROW(ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], List{}),
                     Exception);
        EXPECT_THROW(ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[std::max(i, 5)], ""), Exception);
        EXPECT_THROW(ZARLFailedResponse(v[0], v[1], v[2], v[3], v[4], v[std::max(i, 5)], v[7]),
                     Exception);
    }
    const std::string odd("<x>\x01\xEF\xBF\xBE</x>", 11), nul("<x>\0</x>", 8);
    EXPECT_EQ(Request(odd), Request("").insert(174, odd));
    EXPECT_EQ(Response("Mount", List{odd, odd}), Response("Mount", "").insert(201, odd + odd));
    // Four NUL bytes would frame a text of the sender's choosing.
    EXPECT_NE(Refusal([&] { Request(nul); }).find("offset 3;"), std::string::npos);
    EXPECT_NE(Refusal([&] {
                  Response("GetStatus", List{odd, odd, nul});
              }).find("offset 25;"),
              std::string::npos);
    EXPECT_THROW(ZARLFailedResponse("s", "n", "r", "q", "m", "p", "%s", "\x02"), Exception);
    EXPECT_THROW(
        ZARLFailedResponse("s", "n", "r", "q", "m", "p", static_cast<const char*>(nullptr)),
        Exception);
    // No multibyte form in the C locale.
    EXPECT_NE(Refusal([&] {
                  ZARLFailedResponse("s", "n", "r", "q", "m", "p", "%ls", L"\u00e9");
              }).find("vsnprintf failed for format \"%ls\""),
              std::string::npos);
}

}  // namespace
