// The zarl tool as a user runs it: a real child process with real files and real
// datagrams on 127.0.0.1. Its outputs are compared byte for byte with the library's
// texts, and every console example of the README is run and its output compared (they
// cover notify/listen, monitor and the information commands).

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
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

// PATH=<the tool's directory>:$PATH, for scripts that run `zarl`.
std::string ToolPath() {
    return "PATH=" + kTool.substr(0, kTool.rfind('/')) + ":" + getenv("PATH");
}

// Runs a bash script with `zarl` on its PATH in a network namespace of its own, with lo
// up: its own 127.0.0.1:23457, with the right to capture on lo and to change its MTU.
Result InOwnNetwork(const std::string& script) {
    return zarl::test::RunChild(
        {"unshare", "-rn", "/bin/bash", "-c", "ip link set lo up\n" + script}, "", {ToolPath()});
}

// Why zarl monitor cannot be run here, or "" when it can. Under user-mode emulation
// (a program of the host reports another machine than this process sees) qemu-user
// lacks what libpcap needs to open a capture (generic netlink sockets, the SIOCETHTOOL
// ioctl), so the capture fails to open before it would capture anything.
const std::string& CaptureUnavailable() {
    static const std::string reason = [] {
        utsname own{};
        ::uname(&own);
        const Result host = zarl::test::RunChild({"uname", "-m"});
        if (host.out == std::string(own.machine) + "\n") {
            return std::string();
        }
        const Result probe = Zarl({"monitor", "--timeout", "0.01"});
        return probe.status == 0 ? std::string()
                                 : std::string("no packet capture under user-mode emulation (") +
                                       own.machine + " on a kernel for " +
                                       host.out.substr(0, host.out.size() - 1) + "): " + probe.err;
    }();
    return reason;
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

// zarl monitor beside zarl listen: each prints every datagram the same way (a
// notification of the largest size, one holding a request, one that is no XML, a
// notification whose values need encoding), and the listener gets them all.
TEST(ToolTest, MonitorPrintsWhatListenPrintsBesideIt) {
    if (!CaptureUnavailable().empty()) {
        GTEST_SKIP() << CaptureUnavailable();
    }
    const Result result = InOwnNetwork(R"sh(
head -c 65381 /dev/zero | tr '\0' x > largest
zarl listen --count 2 --timeout 60 --fields >listen.out 2>listen.err & listen=$!
zarl monitor --count 2 --timeout 60 --fields >monitor.out 2>monitor.err & monitor=$!
until grep -qs 'listening on' listen.err && grep -qs monitoring monitor.err; do
    kill -0 $listen $monitor || break; sleep 0.05
done
zarl notify --content-file largest
zarl request --subsystem Volume >request; cat request >/dev/udp/127.0.0.1/23457
printf '<not xml' >/dev/udp/127.0.0.1/23457
zarl notify --subsystem Volume --name Mounted --mount-point /shares/a/ --path 'd"o' \
    --content '<a>&amp;</a>'
wait $listen; echo "== status $?"; cat listen.out; sed 1d listen.err
wait $monitor; echo "== status $?"; cat monitor.out; sed 1d monitor.err
)sh");
    const std::size_t second = result.out.find("== status", 1);
    ASSERT_NE(second, std::string::npos) << result.out << result.err;
    const std::string listened = result.out.substr(0, second);
    EXPECT_EQ(result.out.substr(second), listened);
    EXPECT_EQ(listened.rfind("== status 1\nkind=notification\n", 0), 0u) << listened;
    EXPECT_NE(listened.find("\ncontent=" + std::string(65381, 'x') + "\n"), std::string::npos);
    EXPECT_NE(listened.find("\nPath=d\"o\ncontent=<a>&amp;</a>\n"), std::string::npos);
    EXPECT_NE(listened.find("skipped: it holds a request, not a notification"), std::string::npos);
    EXPECT_EQ(std::count(listened.begin(), listened.end(), '\n'), 1 + 2 * 7 + 2) << listened;
}

// Without CAP_NET_RAW (dropped from the bounding set, so that not even root has it
// after exec) zarl monitor says what it lacks.
TEST(ToolTest, MonitorWithoutCaptureRightsSaysWhatIsMissing) {
    if (!CaptureUnavailable().empty()) {
        GTEST_SKIP() << CaptureUnavailable();
    }
    Strings args = {kTool, "monitor"};
    if (::geteuid() == 0) {
        args.insert(args.begin(), {"setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw"});
    }
    const Result result = zarl::test::RunChild(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "zarl: cannot monitor 127.0.0.1:23457: capturing packets on lo needs root or the "
              "CAP_NET_RAW capability, which this process does not have\n");
}

// How zarl monitor ends, and what it reports on the way: each row's commands run once
// it is ready ($monitor, writing to monitor.out and monitor.err) and print its exit
// status, its output and its errors after the ready line.
TEST(ToolTest, MonitorEndsAtItsCountTimeoutOrSignalAndReportsWhatItMissed) {
    if (!CaptureUnavailable().empty()) {
        GTEST_SKIP() << CaptureUnavailable();
    }
    const std::string notification =
        R"(<?xml version="1.0" encoding="UTF-8"?><ZARLNotification Subsystem = "V" Name = "N")"
        R"( MountPoint = "" Path = ""></ZARLNotification>)";
    const std::string send = "zarl notify --subsystem V --name N\n";
    const std::string report =
        "wait $monitor; echo \"exit $?\"; cat monitor.out; sed 1d monitor.err\n";
    struct Row {
        std::string options, commands, expected;
    };
    const std::vector<Row> rows = {
        {"--timeout 0.5", report, "exit 0\n"},
        {"--count 1 --timeout 0.5", report,
         "exit 1\nzarl: timed out after 0.5 s with 0 of 1 notifications\n"},
        // Ends as its timeout does, with the status of a clean end.
        {"--count 2",
         send + "until [ -s monitor.out ]; do sleep 0.05; done; kill -TERM $monitor\n" + report,
         "exit 0\n" + notification + "\n"},
        // Below the size of a datagram, the MTU makes IP fragments of it.
        {"--count 1 --timeout 60",
         "head -c 2874 /dev/zero | tr '\\0' x > content; ip link set lo mtu 1500\n"
         "zarl notify --content-file content; ip link set lo mtu 65536\n" +
             send + report,
         "exit 1\n" + notification +
             "\nzarl: datagram of 3000 bytes skipped: it came in IP fragments (the MTU of lo is "
             "below its size), which are not reassembled\n"},
        // A burst while it is stopped: once it waits in poll() again (it has read all that
        // its buffer held), each datagram has been printed or counted as lost.
        {"",
         "kill -STOP $monitor\nfor i in $(seq 3000); do\n"
         "    printf %s '" +
             notification +
             "' >/dev/udp/127.0.0.1/23457\ndone\nkill -CONT $monitor\n"
             "until grep -qs poll /proc/$monitor/wchan; do sleep 0.05; done\n"
             "kill -TERM $monitor; wait $monitor; echo \"exit $?\"\n"
             "lost=$(sed -n 's/^zarl: \\([0-9]*\\) datagrams to .* were lost: .*/\\1/p' "
             "monitor.err)\n"
             "echo $(($(grep -c ZARLNotification monitor.out) + lost)) of 3000\n",
         "exit 1\n3000 of 3000\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options + "\n" + row.commands);
        const Result result = InOwnNetwork("zarl monitor " + row.options +
                                           " >monitor.out 2>monitor.err & monitor=$!\n"
                                           "until grep -qs monitoring monitor.err; do kill -0 "
                                           "$monitor || break; sleep 0.05; done\n" +
                                           row.commands);
        EXPECT_EQ(result.out, row.expected) << result.err;
    }
}

// Each console example of the README: its commands (lines after "$ ", with their
// continuation lines) run as one bash script print the output the README shows. One
// that runs zarl monitor is left out where the capture cannot be opened.
TEST(ToolTest, ReadmeConsoleExamplesPrintWhatTheReadmeShows) {
    const std::string path = ToolPath();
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
            if (script.find("zarl monitor") != std::string::npos && !CaptureUnavailable().empty()) {
                std::cout << "README.md line " << start << " not run: " << CaptureUnavailable();
                continue;
            }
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
