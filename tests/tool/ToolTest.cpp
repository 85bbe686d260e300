// The zarl tool as a user runs it: a real child process with real files and real
// datagrams on 127.0.0.1. Its outputs are compared byte for byte with the library's
// texts, and every console example of the README is run and its output compared (they
// cover notify/listen and the information commands).

#include <algorithm>
#include <cstdlib>
#include <list>
#include <sstream>

#include <zarl/core.h>

#include "support/TestSupport.h"

namespace {

using namespace zarl::core;
using Strings = std::vector<std::string>;

const std::string kTool = ZARL_TOOL;
const std::string kDelimiter(ZARL_MESSAGE_DELIMITER, ZARL_MESSAGE_DELIMITER_LENGTH);

using zarl::test::ReadFile;
using Result = zarl::test::ChildResult;

Result Zarl(Strings args, const std::string& input = "") {
    args.insert(args.begin(), kTool);
    return zarl::test::RunChild(args, input);
}

// `head`, the six request attributes as options (values that need encoding), `tail`.
Strings Cmd(Strings head, const Strings& tail) {
    head.insert(head.end(),
                {"--subsystem", "Vol&ume", "--request-name", "Mount", "--requester", "<cli>",
                 "--sequence", "17", "--mount-point", "/shares/a/", "--path", "d\"o's"});
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The message commands print the library's texts byte for byte; an error is one line
// on standard error that begins with "zarl: ", and the exit status tells its kind.
TEST(ToolTest, OutputsAndErrorsWithTheirExitStatus) {
    NotificationListener holder(0);
    const std::string port = std::to_string(holder.GetPort()), binary("<a>\x01\n\xff</a>");
    const std::list<std::string> items{"<a/>", "-b", ""};
    const std::string v[] = {"Vol&ume", "Mount", "<cli>", "17", "/shares/a/", "d\"o's", "ok"};
    struct Case {
        Strings args;
        int status;              // 2: a usage error, 1: a runtime error
        std::string out, cause;  // the output; what the error line must name
    };
    const std::vector<Case> cases = {
        {Cmd({"request"}, {"--content-file", "-"}), 0,
         ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], binary).str(), ""},
        {Cmd({"request"}, {"--item", "<a/>", "--item=-b", "--item", ""}), 0,
         ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], items).str(), ""},
        {Cmd({"response", "--framed"}, {"--status", "ok", "--message", "a\tb"}), 0,
         ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], "a\tb", "").str() + kDelimiter, ""},
        // The reason is taken literally: no printf conversion happens.
        {Cmd({"failed"}, {"--message", "100% %s %n"}), 0,
         ZARLFailedResponse(v[0], v[1], v[2], v[3], v[4], v[5], std::string("100% %s %n")).str(),
         ""},
        {{}, 2, "", "subcommand"},
        {{"request", "--bogus"}, 2, "", "--bogus"},
        {{"request", "--content", "x", "--item", "y"}, 2, "", "excludes"},
        {{"listen", "--count", "0"}, 2, "", "--count"},
        {{"listen", "--timeout", "nan"}, 2, "", "--timeout"},
        {{"request", "--content-file", "/nonexistent/c.xml"}, 1, "", "/nonexistent/c.xml"},
        {{"response", "--path", std::string("a\x01")}, 1, "", "--path"},
        {{"notify", "--content", std::string(65507 - 126 + 1, 'x')},
         1,
         "",
         "datagram (65507 bytes)"},
        // Reads no further than fits.
        {{"notify", "--content-file", "/dev/zero"}, 1, "", "NUL byte at offset 0"},
        {{"listen", "--port", port}, 1, "", "127.0.0.1:" + port + " is already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result result = Zarl(c.args, binary);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err.substr(0, 6), c.status == 0 ? "" : "zarl: ") << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;  // one line or none
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
    }
    // In a network namespace of its own, with no interface up, the datagram cannot leave:
    // the worker's failed delivery reaches the exit status.
    const Result unreachable = zarl::test::RunChild({"unshare", "-rn", kTool, "notify"}, "");
    if (unreachable.err.rfind("unshare: ", 0) != 0) {  // else no namespace could be made
        EXPECT_EQ(unreachable.status, 1);
        EXPECT_EQ(unreachable.err, "zarl: the notification could not be sent to 127.0.0.1:23457\n");
    }
}

// Three empty messages, reported once, then a text, one that is no XML (reported and
// skipped), and one more text.
TEST(ToolTest, DecodeReportsBadMessagesAndGoesOn) {
    const std::string first = ZARLRequest("V", "Mount", "", "", "", "a\nb", "<o/>").str();
    const std::string second = ZARLFailedResponse("V", "Mount", "", "", "", "", "no").str();
    const Result result = Zarl({"decode", "-"}, std::string(12, '\0') + first + kDelimiter +
                                                    "<not xml" + kDelimiter + second + kDelimiter);
    EXPECT_EQ(result.out, first + "\n" + second + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("zarl: messages 1 to 3: empty (3 in a row)\nzarl: message 5: ", 0),
              0u)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
}

// Each console example of the README: its commands (lines after "$ ", with their
// continuation lines) run as one bash script print the output the README shows.
TEST(ToolTest, ReadmeConsoleExamplesPrintWhatTheReadmeShows) {
    const std::string path = "PATH=" + kTool.substr(0, kTool.rfind('/')) + ":" + getenv("PATH");
    std::istringstream readme(ReadFile(ZARL_README));
    std::string line, script, expected;
    int blocks = 0, start = 0;
    bool inBlock = false, continued = false;
    for (int number = 1; std::getline(readme, line); ++number) {
        if (!inBlock) {
            inBlock = line == "```console";
            script = "", expected = "", start = number;
        } else if (line == "```") {
            inBlock = false, ++blocks;
            SCOPED_TRACE("README.md line " + std::to_string(start) + ":\n" + script);
            const Result result =
                zarl::test::RunChild({"/bin/bash", "-euo", "pipefail", "-c", script}, "", {path});
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.out, expected) << result.err;
        } else if (continued || line.rfind("$ ", 0) == 0) {
            const std::string command = continued ? line : line.substr(2);
            continued = !command.empty() && command.back() == '\\';
            script += command + "\n";
        } else {
            expected += line + "\n";
        }
    }
    EXPECT_GE(blocks, 5);
}

}  // namespace
