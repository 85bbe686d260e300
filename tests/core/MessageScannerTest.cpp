// The reader ParseMessage tries before expat: the texts it must read itself rather than
// defer, each read exactly as expat reads it.

#include <list>

#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>

#include "FuzzChecks.h"
#include "MessageScanner.h"
#include "support/TestSupport.h"

namespace {

using namespace zarl::core;
using List = std::list<std::string>;

std::string Notification(const std::string& attributes, const std::string& content) {
    return R"(<ZARLNotification Subsystem = "s" Name = "n" MountPoint = "m" Path = "p")" +
           attributes + (content.empty() ? "/>" : ">" + content + "</ZARLNotification>");
}

// Each builder's text, values that need every escape, and the shapes around them that
// well-formed XML allows. The texts the reader defers (and those expat refuses) are the
// comparison's fuzz corpus, replayed by FuzzReplayTest.
TEST(MessageScannerTest, ReadsThePlainShapesAsExpatDoes) {
    const std::string odd =
        "a&b<c>\"d'\t\n\r \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\xEF\xBF\xBD\x7F\xC2\x85";
    std::string nested, attributes;
    for (int i = 0; i < 64; ++i) {
        nested = "<a>" + nested + "</a>";
    }
    for (int i = 0; i < 28; ++i) {
        attributes += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    }
    const std::string texts[] = {
        ZARLRequest("Volume", "Mount", "cli", "17", "/shares/a", "docs", "<a b='1'/>").str(),
        ZARLRequest(odd, odd, odd, odd, odd, odd, List{"<a>", "x</a>"}).str(),
        ZARLResponse("Volume", "Mount", "cli", "17", "/", "d", "ok", odd, "text").str(),
        ZARLResponse("Volume", "GetStatus", "cli", "17", "/", "d", "ok", "", List{" F = '1'>"})
            .str(),
        ZARLFailedResponse("Volume", "Mount", "cli", "17", "/", "d", odd).str(),
        Notification(" A = \"t\tl\nc\rcl\r\nend\r\"", ""),
        Notification(" A = '&amp;&lt;&gt;&quot;&apos;&#9;&#10;&#13;&#x20AC;&#x1F600;&#0065;'", ""),
        Notification("\n\tA\r\n=\n'\"'  B= \"'\"\n", "x"),
        Notification("", "<a:b c:d='1' :e=\"2\"><_x.y-z\n/></a:b \n>text]] ]>]"),
        Notification("", "a&amp;&lt;&gt;&quot;&apos;&#65;&#x1F600;\r\n\xC3\xA9"),
        Notification("", "<![CDATA[<a>&amp;]]]]><![CDATA[]>]]><!---->x<!-- <a> - b -->"),
        Notification("", nested),
        Notification(attributes, "x"),
        Notification("", "x") + " \r\n\t",
    };
    for (const std::string& text : texts) {
        EXPECT_TRUE(detail::ScanMessage(text)) << "deferred: " << text;
        EXPECT_NO_THROW(zarl::fuzz::CheckAgainstExpat(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            << text;
    }
}

}  // namespace
