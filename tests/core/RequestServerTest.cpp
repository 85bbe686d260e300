// RequestServer with real sockets and threads: exact answers, bad input, failing
// handlers, every limit, hostile connections, stopping, signals and fork.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <zarl/core/Client.h>
#include <zarl/core/MakeResponse.h>
#include <zarl/core/RequestServer.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLResponse.h>

#include "support/FramedPeer.h"
#include "support/NoDescriptorLeft.h"
#include "support/Served.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace zarl::core;
using zarl::test::Contains;
using zarl::test::Eventually;
using zarl::test::Fields;
using zarl::test::Framed;
using zarl::test::FramedPeer;
using zarl::test::Request;
using zarl::test::Served;
using zarl::test::WhatThrown;

std::string Response(const std::string& name, const std::string& sequence,
                     const std::string& status = "ok", const std::string& message = "",
                     const std::string& content = "") {
    return ZARLResponse("Volume", name, "cli", sequence, "/shares/a", "docs", status, message,
                        content)
        .str();
}

std::string Failed(const std::string& name, const std::string& sequence,
                   const std::string& message) {
    return ZARLFailedResponse("Volume", name, "cli", sequence, "/shares/a", "docs", message).str();
}

int Listed(const char* directory) {
    const std::filesystem::directory_iterator entries(directory);
    return static_cast<int>(std::distance(begin(entries), end(entries)));
}

// The next `count` texts from `peer`, sorted ("" for each that does not come).
std::vector<std::string> Sorted(FramedPeer& peer, std::size_t count) {
    std::vector<std::string> texts(count);
    std::generate(texts.begin(), texts.end(), [&] { return peer.Next().value_or(""); });
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Answers leave in the order they are given, each with its request's six attributes:
// the string and list forms, a failed response naming the peer, and one given later
// from the test's thread after the others.
TEST(RequestServerTest, AnswersCarryTheRequestsAttributesInTheOrderGiven) {
    Served s;
    s.server.Handle("Volume", "Echo",
                    [](Answer& a) { a.Respond("ok", "", a.GetRequest().GetContent()); });
    s.server.Handle("Volume", "GetStatus", [](Answer& a) {
        a.Respond("ok", "", std::list<std::string>{" Health = \"good\"", ">"});
    });
    s.server.Handle("Volume", "Who", [](Answer& a) {
        a.Fail("pid " + std::to_string(a.GetPeer().pid) + " uid " +
               std::to_string(a.GetPeer().uid));
    });
    s.server.Start();
    FramedPeer peer(s.path);
    peer.Raw(Framed(Request("Slow", "1")) +
             Framed(Request("Echo", "2", "<Option Name = \"ro\"/>")) +
             Framed(Request("GetStatus", "3")) + Framed(Request("Who", "4")));
    EXPECT_EQ(
        Sorted(peer, 3),
        (std::vector<std::string>{
            R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" )"
            R"(RequestName = "Echo" Requester = "cli" SequenceNumber = "2" MountPoint = )"
            R"("/shares/a" Path = "docs" Status = "ok" Message = ""><Option Name = "ro"/></ZARLResponse>)",
            R"(<?xml version="1.0" encoding="UTF-8"?><ZARLResponse Subsystem = "Volume" )"
            R"(RequestName = "GetStatus" Requester = "cli" SequenceNumber = "3" MountPoint = )"
            R"("/shares/a" Path = "docs" Status = "ok" Message = "" Health = "good"></ZARLResponse>)",
            Failed("Who", "4",
                   "pid " + std::to_string(::getpid()) + " uid " + std::to_string(::geteuid()))}));
    ASSERT_TRUE(s.Await(1));
    s.kept[0].Respond("ok", "later", "<Done/>");
    EXPECT_EQ(peer.Next(), Response("Slow", "1", "ok", "later", "<Done/>"));
    EXPECT_EQ(WhatThrown([&] { s.kept[0].Fail("again"); }),
              "Answer::Fail: the request 1 was answered through this Answer already");
    const ServerStats stats = s.server.GetStats();
    EXPECT_EQ(stats.requests, 4u);
    EXPECT_EQ(stats.answersSent, 4u);
    const int open = Listed("/proc/self/fd");  // a client that hangs up is let go at once
    (void)zarl::util::StreamSocket::Connect(s.path, 5s);
    EXPECT_TRUE(Eventually([&] {
        return s.server.GetStats().connectionsAccepted == 2 && Listed("/proc/self/fd") == open;
    }));
}

// What is not a request that can be served gets a failed response when its attributes
// can be read, else its connection is closed; never a hang. A request over the limit is
// dropped up to its delimiter and answered, wherever the limit falls as its pieces
// arrive, and one of exactly the limit is served after it. Each on a new connection.
TEST(RequestServerTest, TextsThatCannotBeServed) {
    Served s([](Served::Options& o) { o.maxRequestSize = 1000; });
    s.server.Start();
    const std::string lol = R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa">)"
                            R"(<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><r>&b;</r>)";
    const std::string big = Request("Mount", "1", std::string(5000, 'x'));
    const std::string atLimit = Request("Mount", "2", std::string(6000 - big.size(), 'y'));
    const std::pair<std::string, std::string> cases[] = {
        {Request("Nope", "5"),
         Failed("Nope", "5", R"(no handler for Subsystem "Volume" RequestName "Nope")")},
        {Response("Mount", "6"), Failed("Mount", "6", "a ZARLResponse is not a request")},
        {Request("Mount", "7", "<unclosed>"),
         Failed("Mount", "7",
                "ParseMessage: not well-formed XML at line 2, column 74: mismatched tag")},
        {big, Failed("Mount", "1", "the request exceeds the limit of 1000 bytes")},
        {R"(<ZARLNotification Subsystem = "s" Name = "n" MountPoint = "m" Path = "p"/>)", ""},
        {"garbage", ""},
        {lol, ""},
        {"", ""},
        {std::string(3000, 'g'), ""},  // oversized, with no start tag to answer
    };
    for (const auto& [text, answer] : cases) {
        FramedPeer peer(s.path);
        const std::size_t piece = std::min<std::size_t>(text.size(), 700);
        peer.Raw(text.substr(0, piece));  // arrives in pieces
        std::this_thread::sleep_for(20ms);
        peer.Raw(Framed(text.substr(piece)) + (answer.empty() ? "" : Framed(atLimit)));
        if (answer.empty()) {
            EXPECT_TRUE(peer.Closed()) << text;
        } else {
            EXPECT_EQ(peer.Next(), answer);
            EXPECT_EQ(peer.Next(), Response("Mount", "2"));  // the connection goes on
        }
    }
    const ServerStats stats = s.server.GetStats();
    EXPECT_EQ(stats.unknownRequests, 1u);
    EXPECT_EQ(stats.oversized, 2u);
    EXPECT_EQ(stats.malformed, 8u);  // the oversized among them
    EXPECT_EQ(stats.requests, 4u);
}

// A handler that throws gets a failed response with what it threw, and a log entry; one
// that neither answers nor keeps its Answer, or drops a kept one, gets "no answer was
// given". A value a response cannot carry throws and leaves the request unanswered.
using RequestServerLogTest = zarl::test::LogFile;

TEST_F(RequestServerLogTest, HandlerFailuresAndAnswersNeverGiven) {
    zarl::test::Logger::Instance().Open(path, zarl::util::LoggerMgr::kError);
    Served s;
    s.server.Handle("Volume", "Throw", [](Answer&) { throw zarl::util::Exception("boom\x01"); });
    s.server.Handle("Volume", "ThrowInt", [](Answer&) { throw 42; });
    s.server.Handle("Volume", "Ignore", [](Answer&) {});
    s.server.Handle("Volume", "Bad", [](Answer& a) {
        EXPECT_NE(WhatThrown([&] { a.Respond("ok", "\x02"); }), "no exception");
        EXPECT_TRUE(a.IsPending());
        a.Respond("ok", "fine");
    });
    s.server.Start();
    FramedPeer peer(s.path);
    for (const char* name : {"Throw", "ThrowInt", "Ignore", "Bad"}) {
        EXPECT_EQ(peer.Exchange(Request(name, name)),
                  std::string(name) == "Throw" ? Failed(name, name, "the handler failed: boom?")
                  : std::string(name) == "ThrowInt"
                      ? Failed(name, name, "the handler failed: unknown exception")
                  : std::string(name) == "Ignore" ? Failed(name, name, "no answer was given")
                                                  : Response(name, name, "ok", "fine"));
    }
    peer.Send(Request("Slow", "9"));
    ASSERT_TRUE(s.Await(1));
    std::thread([&] { s.kept.clear(); }).join();
    EXPECT_EQ(peer.Next(), Failed("Slow", "9", "no answer was given"));
    const ServerStats stats = s.server.GetStats();
    EXPECT_EQ(stats.handlerFailures, 2u);
    EXPECT_EQ(stats.unanswered, 2u);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("a handler threw: boom"), std::string::npos);
    EXPECT_NE(entries[0].find("\\nTraceback:\\n"), std::string::npos);
    EXPECT_NE(entries[1].find("a handler threw: unknown exception"), std::string::npos);
}

// A connection that sends nothing, or takes too long over a text it has begun, is
// closed; one whose request is in flight is not, however long it takes.
TEST(RequestServerTest, IdleAndTricklingConnectionsAreClosed) {
    Served s([](Served::Options& o) { o.idleLimit = 200ms, o.trickleLimit = 300ms; });
    s.server.Start();
    FramedPeer silent(s.path);
    FramedPeer busy(s.path);
    busy.Send(Request("Slow", "1"));
    FramedPeer trickling(s.path);
    try {
        for (const char byte : Request("Slow", "2")) {  // a byte each 20 ms until cut off
            trickling.Raw(std::string(1, byte));
            std::this_thread::sleep_for(20ms);
        }
    } catch (const zarl::util::Exception&) {
        // closed under it: what the test waits for
    }
    EXPECT_TRUE(trickling.Closed());
    EXPECT_TRUE(silent.Closed());
    ASSERT_TRUE(s.Await(1));
    std::this_thread::sleep_for(400ms);  // past both limits while in flight
    s.kept[0].Respond("ok", "");
    EXPECT_EQ(busy.Next(), Response("Slow", "1"));
    EXPECT_TRUE(busy.Closed());  // now idle
    const ServerStats stats = s.server.GetStats();
    EXPECT_EQ(stats.connectionsIdle, 2u);
    EXPECT_EQ(stats.connectionsTrickling, 1u);
}

// At the limit of connections, the one that has gone longest without a complete
// request makes room; one with a request in flight never does, and when every one has,
// the new connection is refused.
TEST(RequestServerTest, EvictionMakesRoomForNewConnections) {
    Served s([](Served::Options& o) { o.maxConnections = 3; });
    std::atomic<int> answered{0};  // counted once the request is off the server's books
    s.server.Handle("Volume", "Counted", [&](Answer& a) {
        a.Respond("ok", "");
        ++answered;
    });
    s.server.Start();
    FramedPeer first(s.path);
    FramedPeer busy(s.path);
    busy.Send(Request("Slow", "1"));
    ASSERT_TRUE(s.Await(1));
    FramedPeer active(s.path);
    EXPECT_EQ(active.Exchange(Request("Counted", "2")), Response("Counted", "2"));
    ASSERT_TRUE(Eventually([&] { return answered == 1; }));
    FramedPeer fourth(s.path);  // room made: `first` goes
    EXPECT_TRUE(first.Closed());
    FramedPeer fifth(s.path);  // `active` went longer without a request than `fourth`
    EXPECT_TRUE(active.Closed());
    fourth.Send(Request("Slow", "3"));
    fifth.Send(Request("Slow", "4"));
    ASSERT_TRUE(s.Await(3));
    FramedPeer refused(s.path);
    EXPECT_TRUE(refused.Closed());
    s.kept[0].Respond("ok", "");
    EXPECT_EQ(busy.Next(), Response("Slow", "1"));
    const ServerStats stats = s.server.GetStats();
    EXPECT_EQ(stats.connectionsEvicted, 2u);
    EXPECT_EQ(stats.connectionsNoRoom, 1u);
}

// A client that never reads its answers is cut off once they pass the limit, while
// another client is answered all along.
TEST(RequestServerTest, AClientThatDoesNotReadIsCutOffAlone) {
    Served s([](Served::Options& o) { o.maxUnsentBytes = 64 * 1024; });
    const std::string content(16 * 1024, 'c');
    s.server.Handle("Volume", "Big", [&](Answer& a) { a.Respond("ok", "", content); });
    s.server.Start();
    FramedPeer deaf(s.path);
    FramedPeer good(s.path);
    for (int i = 0; i < 200 && s.server.GetStats().connectionsCutOff == 0; ++i) {
        try {
            deaf.Send(Request("Big", std::to_string(i)));
        } catch (const zarl::util::Exception&) {
            break;  // cut off just now
        }
        EXPECT_EQ(good.Exchange(Request("Mount", std::to_string(i))),
                  Response("Mount", std::to_string(i)));
    }
    EXPECT_EQ(s.server.GetStats().connectionsCutOff, 1u);
    EXPECT_TRUE(deaf.Closed());
    EXPECT_TRUE(Eventually([&] {  // each answer counts as sent, at once or left waiting
        const ServerStats stats = s.server.GetStats();
        return stats.answersSent + stats.answersDropped == stats.requests;
    }));
}

// While a connection has the limit of requests in flight it is not read; answering one
// lets the next in.
TEST(RequestServerTest, RequestsInFlightPerConnectionAreBounded) {
    Served s([](Served::Options& o) { o.maxRequestsInFlight = 2; });
    s.server.Start();
    FramedPeer peer(s.path);
    for (int i = 1; i <= 5; ++i) {
        peer.Send(Request("Slow", std::to_string(i)));
    }
    ASSERT_TRUE(s.Await(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.server.GetStats().requests, 2u);
    for (std::size_t answered = 0; answered < 5; ++answered) {
        ASSERT_TRUE(s.Await(answered + 1));
        const std::lock_guard<std::mutex> lock(s.mutex);
        const std::string sequence = s.kept[answered].GetRequest().Get("SequenceNumber");
        s.kept[answered].Respond("ok", "");
        EXPECT_EQ(peer.Next(), Response("Slow", sequence));
    }
    EXPECT_EQ(s.server.GetStats().requests, 5u);
}

// Admission decides before a byte is read: by uid or gid list, then the predicate.
TEST(RequestServerTest, AdmissionBeforeTheFirstByte) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    struct Case {
        std::vector<uid_t> uids;
        std::vector<gid_t> gids;
        bool predicate;
        bool admitted;
    } cases[] = {{{uid + 1}, {}, true, false},
                 {{uid + 1}, {gid}, true, true},
                 {{uid}, {}, false, false},
                 {{}, {}, true, true},
                 {{}, {gid + 1}, true, false}};
    for (const Case& c : cases) {
        Served s([&](Served::Options& o) {
            o.allowedUids = c.uids, o.allowedGids = c.gids;
            o.admit = [&](const zarl::util::PeerCredentials& peer) {
                return c.predicate && peer.pid == ::getpid();
            };
        });
        s.server.Start();
        FramedPeer peer(s.path);
        try {
            peer.Send(Request("Mount", "1"));
        } catch (const zarl::util::Exception&) {
            // refused before the request was written
        }
        if (c.admitted) {
            EXPECT_EQ(peer.Next(), Response("Mount", "1"));
        } else {
            EXPECT_TRUE(peer.Closed());
        }
        EXPECT_EQ(s.server.GetStats().connectionsRefused, c.admitted ? 0u : 1u);
    }
}

// While handlers run, the server goes on reading every connection, the handlers' own
// included, and answering; at most `workers` run at once.
TEST(RequestServerTest, RunningHandlersNeverStopTheReading) {
    Served s([](Served::Options& o) { o.workers = 2; });
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<int> running{0}, most{0};
    s.server.Handle("Volume", "Block", [&](Answer& a) {
        most = std::max(most.load(), ++running);
        const std::lock_guard<std::mutex> wait(gate);
        --running;
        a.Respond("ok", "");
    });
    s.server.Start();
    FramedPeer blocked(s.path);
    blocked.Send(Request("Block", "1"));
    ASSERT_TRUE(Eventually([&] { return running == 1; }));
    EXPECT_EQ(blocked.Exchange(Request("Mount", "2")), Response("Mount", "2"));  // the same one
    FramedPeer other(s.path);
    other.Send(Request("Block", "3"));
    ASSERT_TRUE(Eventually([&] { return running == 2; }));
    other.Send(Request("Block", "4"));  // read and queued: both workers are busy
    ASSERT_TRUE(Eventually([&] { return s.server.GetStats().requests == 4; }));
    closed.unlock();
    EXPECT_EQ(blocked.Next(), Response("Block", "1"));
    EXPECT_EQ(Sorted(other, 2),
              (std::vector<std::string>{Response("Block", "3"), Response("Block", "4")}));
    EXPECT_EQ(most, 2);
}

// 1,000 connections that are open and silent, or trickle bytes, keep nobody out: a
// client that calls is answered each time (the timeout only guards against a hang).
TEST(RequestServerTest, HostileConnectionsDoNotKeepAGoodClientOut) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2000) {
        GTEST_SKIP() << "fewer than 2,000 descriptors allowed";
    }
    const rlimit saved = limit;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    Served s([](Served::Options& o) { o.trickleLimit = 2s, o.idleLimit = 2s; });
    s.server.Start();
    std::vector<zarl::util::StreamSocket> hostile;
    for (int i = 0; i < 1000; ++i) {
        hostile.push_back(zarl::util::StreamSocket::Connect(s.path, 5s));
    }
    // Every other one trickles a byte each 100 ms while the good client calls.
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        const std::string text = Request("Mount", "t");
        for (std::size_t at = 0; !stop; at = (at + 1) % text.size()) {
            for (std::size_t i = 0; i < hostile.size(); i += 2) {
                try {
                    hostile[i].Write(&text[at], 1, 0ms);
                } catch (const zarl::util::Exception&) {
                    // evicted or closed: it stays so
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    Client client(s.path);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(client.Call(Fields("Mount"), 30s).Get("Status"), "ok");
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    trickler.join();
    EXPECT_GE(s.server.GetStats().connectionsEvicted, 488u);
    hostile.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// With no descriptor left, a waiting connection is taken and closed (its client learns
// at once) and counted; afterwards the server serves as before.
TEST(RequestServerTest, NoDescriptorLeftRefusesWithoutAHang) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "UBSan's checks need descriptors of their own, which the test takes away";
#endif
    Served s;
    s.server.Start();
    std::optional<FramedPeer> refused;
    bool failed = false;
    {
        // One descriptor left: the client's socket takes it, none is left to accept.
        const zarl::test::NoDescriptorLeft one(1);
        refused.emplace(zarl::util::StreamSocket::Connect(s.path, 5s));
        failed = Eventually([&] { return s.server.GetStats().acceptFailures == 1; });
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(refused->Closed());
    FramedPeer peer(s.path);
    EXPECT_EQ(peer.Exchange(Request("Mount", "1")), Response("Mount", "1"));
}

// Stop: the endpoint goes at once; a request not started fails, an answer kept gets the
// grace period and then fails, a handler past both periods is left running, its later
// answer dropped; no other thread of the server remains.
TEST(RequestServerTest, StopAnswersOrFailsWhatIsInFlight) {
    std::thread([] {}).join();  // counts what a runtime starts with the first thread (TSan's)
    [[maybe_unused]] const int before = Listed("/proc/self/task");
    auto s =
        std::make_unique<Served>([](Served::Options& o) { o.workers = 1, o.gracePeriod = 200ms; });
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> blocking{false};
    s->server.Handle("Volume", "Block", [&](Answer& a) {
        blocking = true;
        const std::lock_guard<std::mutex> wait(gate);
        a.Respond("ok", "too late");
    });
    s->server.Start();
    FramedPeer peer(s->path);
    peer.Send(Request("Slow", "1"));
    ASSERT_TRUE(s->Await(1));
    peer.Send(Request("Block", "2"));
    ASSERT_TRUE(Eventually([&] { return blocking.load(); }));
    peer.Send(Request("Slow", "3"));  // waits: the one worker is blocked
    ASSERT_TRUE(Eventually([&] { return s->server.GetStats().requests == 3; }));
    s->server.Stop();
    EXPECT_FALSE(std::filesystem::exists(s->path));
    const std::string stopped = "the server stopped before the request was answered";
    EXPECT_EQ(Sorted(peer, 3),
              (std::vector<std::string>{Failed("Block", "2", stopped), Failed("Slow", "1", stopped),
                                        Failed("Slow", "3", "the server is stopping")}));
    EXPECT_TRUE(peer.Closed());
    s->kept[0].Respond("ok", "dropped");
    const ServerStats stats = s->server.GetStats();
    EXPECT_EQ(stats.failedAtStop, 3u);
    EXPECT_EQ(stats.handlersLeftRunning, 1u);
#if !defined(__arm__)  // qemu-arm lists a joined thread for a while after
    EXPECT_EQ(Listed("/proc/self/task"), before + 1);  // the blocked handler's
#endif
    closed.unlock();
    s.reset();
#if !defined(__arm__)
    EXPECT_TRUE(Eventually([&] { return Listed("/proc/self/task") == before; }));
#endif
}

// Stop from a handler begins the stop; Run returns once it is done. RunUntilSignal
// returns the signal, also one that came before it was called.
TEST(RequestServerTest, StopFromAHandlerAndRunUntilSignal) {
    Served s;
    s.server.Handle("Volume", "Shutdown", [&](Answer& a) {
        a.Respond("ok", "");
        s.server.Stop();
    });
    std::thread caller([&] {
        Client client(s.path);
        // The endpoint's file appears at bind(), a moment before connections are taken.
        ASSERT_TRUE(Eventually([&] {
            try {
                zarl::util::StreamSocket::Connect(s.path, 5s);
                return true;
            } catch (const zarl::util::Exception&) {
                return false;
            }
        }));
        EXPECT_EQ(client.Call(Fields("Shutdown"), 30s).Get("Status"), "ok");
    });
    s.server.Run();
    caller.join();
    EXPECT_FALSE(std::filesystem::exists(s.path));

    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &both, &previous);
    for (const int signal : {SIGINT, SIGTERM}) {
        Served again;
        if (signal == SIGINT) {
            ::kill(::getpid(), SIGINT);  // before the call: not lost
            EXPECT_EQ(again.server.RunUntilSignal(), SIGINT);
        } else {
            std::thread sender([&] {
                ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(again.path); }));
                ::kill(::getpid(), SIGTERM);
            });
            EXPECT_EQ(again.server.RunUntilSignal(), SIGTERM);
            sender.join();
        }
        EXPECT_FALSE(std::filesystem::exists(again.path));
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// A child made by fork() serves nothing of its parent's, cannot use the parent's server
// or client (they say so), leaves the endpoint when it destroys them, and can serve and
// call on its own.
TEST(RequestServerTest, AForkedChildHasServersAndClientsOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtime cannot fork a threaded process safely";
#endif
    const zarl::test::ScratchDir dir;
    const std::string path = dir / "s.socket";
    auto server = std::make_unique<RequestServer>(path);
    server->Handle("Volume", "Mount",
                   [](Answer& a) { a.Respond("ok", std::to_string(::getpid())); });
    server->Start();
    auto client = std::make_unique<Client>(path);
    const RequestFields mount = Fields("Mount");
    EXPECT_EQ(client->Call(mount, 30s).Get("Message"), std::to_string(::getpid()));
    const int failures = zarl::test::Forked([&] {
        const std::string refusal = "belongs to process";
        int failed = !Contains(WhatThrown([&] { client->Call(mount, 1s); }), refusal);
        failed += !Contains(WhatThrown([&] { server->Start(); }), refusal);
        failed += !Contains(WhatThrown([&] { server->Stop(); }), refusal);
        client.reset();
        server.reset();
        failed += !std::filesystem::exists(path);
        RequestServer own(dir / "own.socket");
        own.Handle("Volume", "Mount", [](Answer& a) { a.Respond("ok", "child"); });
        own.Start();
        return failed + (Client(dir / "own.socket").Call(mount, 30s).Get("Message") != "child");
    });
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(client->Call(mount, 30s).Get("Message"), std::to_string(::getpid()));
}

// Options out of range, registrations after the start, a taken endpoint; MakeResponse
// on a message without a request's attributes.
TEST(RequestServerTest, MisuseIsRefusedWithTheCause) {
    const std::pair<std::function<void(ServerOptions&)>, std::string> options[] = {
        {[](Served::Options& o) { o.workers = 0; },
         "ServerOptions::workers must be at least 1, not 0"},
        {[](Served::Options& o) { o.maxRequestSize = 0; },
         "maxRequestSize must be at least 1, not 0"},
        {[](Served::Options& o) { o.idleLimit = 0ms; }, "idleLimit (ms) must be at least 1, not 0"},
        {[](Served::Options& o) { o.gracePeriod = -1ms; },
         "gracePeriod (ms) must be at least 0, not -1"},
        {[](Served::Options& o) { o.mode = 01000; },
         "ServerOptions::mode 01000 has bits beyond 0777"},
    };
    for (const auto& [change, message] : options) {
        EXPECT_PRED2(Contains, WhatThrown([&, &change = change] { Served{change}; }), message);
    }
    Served s;
    EXPECT_EQ(
        WhatThrown([&] { s.server.Handle("Volume", "Mount", [](Answer&) {}); }),
        R"(RequestServer::Handle: Subsystem "Volume" RequestName "Mount" has a handler already)");
    s.server.Start();
    EXPECT_EQ(WhatThrown([&] { s.server.HandleOthers([](Answer&) {}); }),
              "RequestServer::HandleOthers on " + s.path + ": the server has been started");
    EXPECT_EQ(WhatThrown([&] { s.server.Start(); }),
              "RequestServer::Start on " + s.path + ": the server has been started");
    const Message notification(MessageKind::kNotification, {{"Subsystem", "s"}}, "");
    EXPECT_EQ(WhatThrown([&] { MakeFailedResponse(notification, "x"); }),
              "Message::Get: the ZARLNotification has no attribute RequestName");
}

}  // namespace
