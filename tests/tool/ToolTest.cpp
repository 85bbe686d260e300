// The zarl tool as a user runs it: a real child process with real files, real
// datagrams on 127.0.0.1 and real Unix sockets. Its outputs are compared byte for byte
// with the library's texts, and every console example of the README is run and its
// output compared (they cover notify/listen, monitor, serve/call and the information
// commands).

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <sstream>

#include <zarl/core.h>

#include "support/FramedPeer.h"
#include "support/TestSupport.h"

namespace {

using namespace zarl::core;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kTool = ZARL_TOOL;
const std::string kDelimiter(ZARL_MESSAGE_DELIMITER, ZARL_MESSAGE_DELIMITER_LENGTH);

using Result = zarl::test::ChildResult;

Result Zarl(Strings args, const std::string& input = "") {
    args.insert(args.begin(), kTool);
    return zarl::test::RunChild(args, input);
}

// PATH=<the tool's directory>:$PATH, for scripts that run `zarl`.
std::string ToolPath() {
    return "PATH=" + kTool.substr(0, kTool.rfind('/')) + ":" + getenv("PATH");
}

// Runs a bash script with `zarl` on its PATH, after `before` (commands the script does
// not show). In it, `ready PID FILE TEXT` waits until FILE holds TEXT or PID has ended.
Result Bash(const std::string& script, const std::string& before = "", Strings argv = {}) {
    argv.insert(argv.end(), {"/bin/bash", "-c", before + R"sh(
ready() { until grep -qs "$3" $2; do kill -0 $1 || break; sleep 0.05; done; }
)sh" + script});
    return zarl::test::RunChild(argv, "", {ToolPath()});
}

// Bash() in a network namespace of its own, with lo up: its own 127.0.0.1:23457, with
// the right to capture on lo and to change its MTU.
Result InOwnNetwork(const std::string& script) {
    return Bash(script, "ip link set lo up", {"unshare", "-rn"});
}

// A run of the tool given `args` and what it must do: end with `status` (2: a usage
// error, 1: a runtime error) and print `out`; an error is one line on standard error
// that begins with "zarl: " and names `cause`.
struct Case {
    Strings args;
    int status;
    std::string cause, out = "";
};

// A script's first part, its commands, and the output they must print.
struct Row {
    std::string head, commands, expected;
};

void Check(const std::vector<Case>& cases, const std::string& input = "") {
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const Result result = Zarl(c.args, input);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err.substr(0, 6), c.status == 0 ? "" : "zarl: ") << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;  // one line or none
        EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
    }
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
    Check(
        {{Cmd({"request"}, {"--content-file", "-"}), 0, "",
          ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], binary).str()},
         {Cmd({"request"}, {"--item", "<a/>", "--item=-b", "--item", ""}), 0, "",
          ZARLRequest(v[0], v[1], v[2], v[3], v[4], v[5], items).str()},
         {Cmd({"response", "--framed"}, {"--status", "ok", "--message", "a\tb"}), 0, "",
          ZARLResponse(v[0], v[1], v[2], v[3], v[4], v[5], v[6], "a\tb", "").str() + kDelimiter},
         // The reason is taken literally: no printf conversion happens.
         {Cmd({"failed"}, {"--message", "100% %s %n"}), 0, "",
          ZARLFailedResponse(v[0], v[1], v[2], v[3], v[4], v[5], std::string("100% %s %n")).str()},
         {{}, 2, "subcommand"},
         {{"request", "--bogus"}, 2, "--bogus"},
         {{"request", "--content", "x", "--item", "y"}, 2, "excludes"},
         {{"listen", "--count", "0"}, 2, "--count"},
         {{"listen", "--timeout", "nan"}, 2, "--timeout"},
         {{"monitor", "--buffer", "4097"}, 2, "at most 4096, not 4097"},
         {{"request", "--content-file", "/nonexistent/c.xml"}, 1, "/nonexistent/c.xml"},
         {{"response", "--path", "a\x01"},
          1,
          "Path: byte 0x01 at offset 1 cannot be carried by XML 1.0 (given with --path)"},
         {{"notify", "--content", std::string(65507 - 126 + 1, 'x')}, 1, "datagram (65507 bytes)"},
         // Reads no further than fits.
         {{"notify", "--content-file", "/dev/zero"}, 1, "NUL byte at offset 0"},
         {{"listen", "--port", port},
          1,
          "127.0.0.1:" + port +
              " is already in use by another socket (bind: " + std::strerror(EADDRINUSE) + ")"}},
        binary);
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
ready $listen listen.err 'listening on'; ready $monitor monitor.err monitoring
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
        // its buffer held), each datagram has been printed or counted as lost, and no
        // more were printed than its buffer of 8 holds, and the one more that libpcap's
        // rounding of the buffer leaves room for.
        {"--buffer 8",
         "kill -STOP $monitor\nfor i in $(seq 3000); do printf %s '" + notification + R"sh(' \
    >/dev/udp/127.0.0.1/23457; done; kill -CONT $monitor
until grep -qs poll /proc/$monitor/wchan; do sleep 0.05; done
kill -TERM $monitor; wait $monitor; echo "exit $?"
printed=$(grep -c ZARLNotification monitor.out)
lost=$(sed -n 's/^zarl: \([0-9]*\) datagrams to .* were lost: .*/\1/p' monitor.err)
echo $((printed + lost)) of 3000, $((printed <= 9 ? 9 : printed)) at most
)sh",
         "exit 1\n3000 of 3000, 9 at most\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.head + "\n" + row.commands);
        const Result result = InOwnNetwork("zarl monitor " + row.head +
                                           " >monitor.out 2>monitor.err & monitor=$!\n"
                                           "ready $monitor monitor.err monitoring\n" +
                                           row.commands);
        EXPECT_EQ(result.out, row.expected) << result.err;
    }
}

// Runs a bash script with `zarl` on its PATH once the server that `launch` starts (a
// `zarl serve --socket s ...` command line) is ready: $serve is its pid, serve.err its
// standard error. The script starts with no descriptor but 0, 1 and 2, so that what the
// commands of the server have besides those can only be the server's.
Result WithServe(const std::string& launch, const std::string& script) {
    return Bash(
        launch + " 2>serve.err & serve=$!\nready $serve serve.err 'serving on'\n" + script,
        R"(for fd in $(ls /proc/$$/fd); do [ $fd -gt 2 ] && eval "exec $fd>&-"; done 2>/dev/null)");
}

// Prints "background: dead" once the process whose pid is in the file background.pid
// has ended (gone, or a zombie of an init that does not reap), else its state.
const std::string kBackgroundState =
    "read -r _ _ state _ </proc/$(cat background.pid)/stat\n"
    "case ${state:-Z} in Z) echo 'background: dead';; *) echo \"background: $state\";; esac\n";

// zarl serve --exec answers with what its command did, one request after another on
// one server, and goes on after each: its output and exit status, its first line of
// standard error, a command that outlives the handler timeout (killed with the
// background process it started), one that writes without end, output that cannot be
// content (a NUL byte, not XML). Content larger than a pipe holds reaches a command
// that reads it, and does not hold up one that stops reading it to write. The commands
// get no descriptor of the server, and none is left running once it has answered,
// even when SIGCHLD was ignored.
TEST(ToolTest, ServeAnswersWithWhatItsCommandDidAndGoesOn) {
    const std::string commands = R"sh(case $ZARL_REQUEST_NAME in
    Env) printf '<Env>%s %s %s %s %s %s</Env>' "$ZARL_SUBSYSTEM" "$ZARL_REQUEST_NAME" \
             "$ZARL_REQUESTER" "$ZARL_SEQUENCE" "$ZARL_MOUNT_POINT" "$ZARL_PATH"; cat;;
    Count) printf '<n>%s</n>' "$(wc -c)";;
    Unread) head -c 10000 >/dev/null; head -c 100000 /dev/zero | tr '\0' y;;
    Fail) printf 'first line\nsecond line\n' >&2; exit 3;;
    Silent) exit 7;;
    Killed) kill -KILL $$;;
    Control) printf 'a\001b\r\n' >&2; exit 1;;
    Latin1) printf 'caf\351\n' >&2; exit 1;;
    Hang) sleep 60 & echo $! >background.pid; wait;;
    Endless) yes;;
    Nul) printf '<a>\0</a>';;
    Text) printf 'a < b';;
    Fds) ls /proc/$$/fd; exit 0;;
esac)sh";
    const auto ok = [](const std::string& name, const std::string& content) {
        return ZARLResponse("V", name, "zarl", "7", "/m", "p", "ok", "", content).str() + "\n";
    };
    const auto failed = [](const std::string& name, const std::string& message) {
        return ZARLFailedResponse("V", name, "zarl", "7", "/m", "p", message).str() + "\n";
    };
    const std::string notContent = "the command's output cannot be the response's content: ";
    struct Call {
        std::string name, options;
        int status;
        std::string out;
    };
    const std::vector<Call> rows = {
        {"Env", "--content '<x/>'", 0, ok("Env", "<Env>V Env zarl 7 /m p</Env><x/>")},
        {"Count", "--content-file big", 0, ok("Count", "<n>1000000</n>")},
        {"Unread", "--content-file big", 0, ok("Unread", std::string(100000, 'y'))},
        {"Fail", "", 3, failed("Fail", "first line")},
        {"Silent", "", 3, failed("Silent", "exit status 7")},
        {"Killed", "", 3, failed("Killed", "the command was ended by signal 9")},
        {"Control", "", 3, failed("Control", "a b ")},
        {"Latin1", "", 3, failed("Latin1", "exit status 1")},
        {"Hang", "", 3, failed("Hang", "the command did not end within 2 s and was killed")},
        {"Endless", "", 3,
         failed("Endless",
                "the command wrote more than 1048576 bytes to standard output and was killed")},
        {"Nul", "", 3, failed("Nul", notContent + zarl::test::WhatThrown([] {
                                         ZARLResponse("", "", "", "", "", "", "ok", "",
                                                      std::string("<a>\0</a>", 8));
                                     }))},
        {"Text", "", 3,
         failed("Text", notContent + zarl::test::WhatThrown([] {
                            ParseMessage(
                                ZARLResponse("", "", "", "", "", "", "ok", "", "a < b").str());
                        }))},
        {"Fds", "", 0, ok("Fds", "0\n1\n2\n")},
    };
    std::string script = "head -c 1000000 /dev/zero | tr '\\0' x >big\n", expected;
    for (const Call& row : rows) {
        script += "zarl call --socket s --subsystem V --request-name " + row.name +
                  " --sequence 7 --mount-point /m --path p " + row.options + "; echo \"== $?\"\n";
        expected += row.out + "== " + std::to_string(row.status) + "\n";
    }
    script += "echo \"children: $(cat /proc/$serve/task/*/children | wc -w)\"\n" +
              kBackgroundState +
              "kill -TERM $serve; wait $serve; echo \"exit $?\"; ls s; sed 1d serve.err\n";
    // Started with SIGCHLD ignored, which would have the kernel reap its commands.
    const Result result =
        WithServe("(trap '' CHLD; exec zarl serve --socket s --handler-timeout 2 --exec " +
                      zarl::test::ShellWord(commands) + ")",
                  script);
    EXPECT_EQ(result.out, expected + "children: 0\nbackground: dead\nexit 0\n") << result.err;
}

// What zarl call and zarl serve refuse, with one line and without creating or removing
// anything: paths that are no socket or cannot be one, a server that answers already;
// and how a call ends that gets no answer, one for another call, one that is no
// response, or a closed connection.
TEST(ToolTest, CallAndServeRefuseBadInputsAndEndAtTheTimeout) {
    const zarl::test::ScratchDir dir;
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directory(dir / "dir");
    std::filesystem::create_symlink("nowhere", dir / "dangling");
    const std::string tooLong = dir / std::string(107 - dir.path.size(), 'x');  // 108 bytes
    RequestServer live(dir / "live");
    live.HandleOthers([](Answer& answer) { answer.Respond("ok", "", "<Live/>"); });
    live.Start();
    // Peers that read the request and answer with `bytes` (none when empty), holding the
    // connection until the call ends it; or that close it at once.
    const auto answering = [](const std::string& bytes) {
        return [bytes](zarl::test::FramedPeer& peer) {
            if (peer.Next() && !bytes.empty()) {
                peer.Raw(bytes);
            }
            peer.Closed();
        };
    };
    const zarl::test::HandServer silent(dir / "silent", answering("")),
        other(dir / "other",
              answering(ZARLResponse("V", "R", "zarl", "999", "", "", "ok", "", "").str() +
                        kDelimiter)),
        notXml(dir / "notxml", answering("<not xml" + kDelimiter)),
        closing(dir / "closing", [](zarl::test::FramedPeer&peer) { peer.Next(); });
    const auto call = [](const std::string& path, const std::string& timeout = "1") {
        return Strings{"call",           "--socket", path,        "--subsystem", "V",
                       "--request-name", "R",        "--timeout", timeout};
    };
    const auto serve = [](const std::string& path) {
        return Strings{"serve", "--socket", path, "--exec", "true"};
    };
    const std::string before = zarl::test::RunChild({"ls", "-A", dir.path}).out;
    Check({
        {call(dir / "missing"), 1, "No such file or directory"},
        {call(dir / "file"), 1, "it is not a socket (a regular file)"},
        {call(dir / "dir"), 1, "it is not a socket (a directory)"},
        {call(dir / "dangling"), 1, "No such file or directory"},
        {call(tooLong), 1, "108 bytes long; at most 107 fit a socket address"},
        {call(dir / "silent"), 4, "got no answer within 1000 ms"},
        {call(dir / "other"), 4, "got no answer within 1000 ms"},
        {call(dir / "notxml"), 1, "the answer cannot be read"},
        {call(dir / "closing"), 1, "the server closed the connection"},
        {call(dir / "live", "0"), 2, "--timeout"},
        {{"call", "--socket", dir / "live", "--request-name", "R"}, 2, "--subsystem is required"},
        {serve(dir / "file"), 1, "is a regular file, not a socket"},
        {serve(dir / "dir"), 1, "is a directory, not a socket"},
        {serve(dir / "dangling"), 1, "is a symbolic link"},
        {serve(tooLong), 1, "108 bytes long; at most 107 fit a socket address"},
        {serve(dir / "live"), 1, "is in use by the server with pid " + std::to_string(::getpid())},
        {{"serve", "--socket", dir / "new"}, 2, "[--exec,--reply-file]"},
        {{"serve", "--socket", dir / "new", "--exec", "true", "--mode", "0800"}, 2, "--mode"},
    });
    EXPECT_EQ(zarl::test::RunChild({"ls", "-A", dir.path}).out, before);
    const Message answer = Client(dir / "live").Call({"V", "R", "", "", "", "", ""}, 5s);
    EXPECT_EQ(answer.GetContent(), "<Live/>");
}

// How zarl serve ends: after --count answers, or on SIGTERM (running commands killed,
// their requests answered) or SIGINT; each time with status 0 and its socket removed.
TEST(ToolTest, ServeEndsAtItsCountOrOnASignal) {
    const std::string request = "zarl call --socket s --subsystem V --request-name R --fields";
    const std::vector<Row> rows = {
        {"zarl serve --socket s --count 2 --reply-file <(printf '<Reply/>')",
         "for i in 1 2; do " + request + " | grep content=; done\n",
         "content=<Reply/>\ncontent=<Reply/>\n"},
        {"zarl serve --socket s --exec 'sleep 60 & echo $! >background.pid; wait'",
         request +
             " >call.out & call=$!\n"
             "until [ -s background.pid ]; do sleep 0.05; done\n"
             "kill -TERM $serve; wait $call; echo \"call $?\"; grep Message= call.out\n" +
             kBackgroundState,
         "call 3\nMessage=zarl serve is stopping; the command was killed\nbackground: dead\n"},
        // A background command ignores SIGINT unless the shell is told otherwise.
        {"(trap - INT; exec zarl serve --socket s --exec true)", "kill -INT $serve\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.head);
        const Result result = WithServe(
            row.head, row.commands + "wait $serve; echo \"exit $?\"; ls s; sed 1d serve.err\n");
        EXPECT_EQ(result.out, row.expected + "exit 0\n") << result.err;
    }
}

// Many zarl call at once: the server runs --workers of their commands at once (each
// command waits until four have begun), and each call gets its own answer.
TEST(ToolTest, ManyCallsAtOnceEachGetTheirOwnAnswer) {
    const Result result = WithServe(
        "zarl serve --socket s --workers 4 --handler-timeout 60 --exec "
        "'touch \"$ZARL_PATH\"; until [ $(ls c* | wc -l) -ge 4 ]; do sleep 0.01; done; "
        "printf \"<Path>%s</Path>\" \"$ZARL_PATH\"; cat'",
        R"sh(for i in $(seq 16); do
    zarl call --socket s --subsystem V --request-name R --path c$i --content "<n>$i</n>" \
        --fields >out.$i & calls="$calls $!"
done
wait $calls; for i in $(seq 16); do
    [ "$(grep content= out.$i)" = "content=<Path>c$i</Path><n>$i</n>" ] || echo "out.$i: $(cat out.$i)"
done
)sh");
    EXPECT_EQ(result.out, "") << result.err;
}

// Each console example of the README and of docs/: its commands (lines after "$ ",
// with their continuation lines) run as one bash script print the output the page
// shows. One that runs zarl monitor is left out where the capture cannot be opened.
TEST(ToolTest, ConsoleExamplesPrintWhatTheirPagesShow) {
    const std::string path = ToolPath();
    std::istringstream documents(ZARL_DOCUMENTS);
    std::string document;
    int blocks = 0;
    while (std::getline(documents, document, '|')) {
        std::istringstream page(zarl::test::ReadFile(document));
        std::string line, script, expected;
        int start = 0;
        bool inBlock = false, continued = false;
        for (int number = 1; std::getline(page, line); ++number) {
            if (!inBlock) {
                inBlock = line == "```console";
                script = "", expected = "", start = number;
            } else if (line == "```") {
                inBlock = false, ++blocks;
                const std::string where = document + " line " + std::to_string(start);
                SCOPED_TRACE(where + ":\n" + script);
                if (script.find("zarl monitor") != std::string::npos &&
                    !CaptureUnavailable().empty()) {
                    std::cout << where << " not run: " << CaptureUnavailable();
                    continue;
                }
                const Result result = zarl::test::RunChild(
                    {"/bin/bash", "-euo", "pipefail", "-c", script}, "", {path});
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
    }
    EXPECT_GE(blocks, 10);
}

}  // namespace
