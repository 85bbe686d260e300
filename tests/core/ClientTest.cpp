// Client against a RequestServer and against a hand-driven server: answers matched in
// any order from many threads, late answers, lost connections, idle reconnection, and
// every outcome told apart by its reason.

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include <zarl/core/Client.h>
#include <zarl/core/MakeResponse.h>
#include <zarl/core/ZARLResponse.h>

#include "support/FramedPeer.h"
#include "support/Served.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using namespace zarl::core;
using Reason = CallError::Reason;
using zarl::test::Eventually;
using zarl::test::Fields;
using zarl::test::FramedPeer;
using zarl::test::HandServer;
using zarl::test::Served;
using zarl::test::WhatThrown;

// The reason `action` fails with, as text ("no error" when it does not fail).
std::string ReasonOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CallError& e) {
        return CallError::ReasonName(e.GetReason());
    }
    return "no error";
}

// Answers given in reverse order reach their own calls, from 8 threads at once and from
// 16 calls in flight made with CallAsync; the client numbers the calls itself.
TEST(ClientTest, AnswersInAnyOrderReachTheirOwnCalls) {
    Served s;
    s.server.Start();
    Client client(s.path);
    const auto echoReversed = [&](std::size_t first, std::size_t last) {
        ASSERT_TRUE(s.Await(last));
        for (std::size_t i = last; i-- > first;) {
            s.kept[i].Respond("ok", "", s.kept[i].GetRequest().GetContent());
        }
    };
    std::thread answerer(echoReversed, 0, 8);
    std::vector<std::string> sequences(8);
    zarl::test::OnThreads(8, [&](int t) {
        const Message answer =
            client.Call(Fields("Slow", "", "<T" + std::to_string(t) + "/>"), 30s);
        EXPECT_EQ(answer.GetContent(), "<T" + std::to_string(t) + "/>");
        sequences[static_cast<std::size_t>(t)] = answer.Get("SequenceNumber");
    });
    answerer.join();
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(std::unique(sequences.begin(), sequences.end()), sequences.end());
    std::vector<std::future<Message>> futures;
    for (int i = 0; i < 16; ++i) {
        futures.push_back(
            client.CallAsync(Fields("Slow", "", "<A" + std::to_string(i) + "/>"), 30s));
    }
    echoReversed(8, 24);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(futures[static_cast<std::size_t>(i)].get().GetContent(),
                  "<A" + std::to_string(i) + "/>");
    }
    const ClientStats stats = client.GetStats();
    EXPECT_EQ(stats.calls, 24u);
    EXPECT_EQ(stats.answers, 24u);
    EXPECT_EQ(stats.connects, 1u);
}

// A call that times out keeps its sequence number until its answer comes; the late
// answer, arriving while the next call waits, is dropped, not handed to that call.
TEST(ClientTest, ALateAnswerIsDroppedNeverGivenToTheNextCall) {
    Served s;
    s.server.Start();
    Client client(s.path);
    EXPECT_EQ(ReasonOf([&] { client.Call(Fields("Slow", "7"), 50ms); }), "timeout");
    EXPECT_EQ(ReasonOf([&] { client.Call(Fields("Mount", "7"), 30s); }), "sequence number in use");
    std::thread answerer([&] {
        if (s.Await(2)) {  // the late answer goes out just before the next call's
            s.kept[0].Respond("ok", "late");
            s.kept[1].Respond("ok", "on time");
        }
    });
    const Message next = client.Call(Fields("Slow", "8"), 30s);
    answerer.join();
    EXPECT_EQ(next.Get("SequenceNumber"), "8");
    EXPECT_EQ(next.Get("Message"), "on time");
    EXPECT_EQ(client.Call(Fields("Mount", "7"), 30s).Get("Status"), "ok");  // free again
    const ClientStats stats = client.GetStats();
    EXPECT_EQ(stats.timeouts, 1u);
    EXPECT_EQ(stats.lateAnswers, 1u);
}

// When the connection ends, every call in flight on it fails at once, however long its
// timeout; the next call connects again.
TEST(ClientTest, ALostConnectionFailsEveryCallInFlight) {
    const zarl::test::ScratchDir dir;
    std::atomic<int> connections{0};
    HandServer hand(dir / "s.socket", [&](FramedPeer& peer) {
        if (++connections == 1) {
            for (int i = 0; i < 6; ++i) {
                peer.Next();
            }
            return;  // closes with six calls in flight
        }
        while (const std::optional<std::string> text = peer.Next()) {
            peer.Send(MakeResponse(ParseMessage(*text), "ok", "").str());
        }
    });
    Client client(dir / "s.socket");
    std::vector<std::future<Message>> futures;
    for (int i = 0; i < 3; ++i) {
        futures.push_back(client.CallAsync(Fields("Mount"), 20s));
    }
    zarl::test::OnThreads(3, [&](int) {
        EXPECT_EQ(ReasonOf([&] { client.Call(Fields("Mount"), 20s); }), "connection lost");
    });
    for (std::future<Message>& future : futures) {
        EXPECT_EQ(ReasonOf([&] { future.get(); }), "connection lost");
    }
    EXPECT_EQ(client.Call(Fields("Mount"), 30s).Get("Status"), "ok");
    const ClientStats stats = client.GetStats();
    EXPECT_EQ(stats.connects, 2u);
    EXPECT_EQ(stats.connectionsLost, 1u);
}

// A connection the server closed as idle is made again without an error.
TEST(ClientTest, AnIdleConnectionClosedByTheServerIsMadeAgain) {
    Served s([](Served::Options& o) { o.idleLimit = 50ms; });
    s.server.Start();
    Client client(s.path);
    EXPECT_EQ(client.Call(Fields("Mount"), 30s).Get("Status"), "ok");
    ASSERT_TRUE(Eventually([&] { return s.server.GetStats().connectionsIdle == 1; }));
    // The server counts the close just before it shuts the connection down; a call sent
    // in between races the close, which is not what this test is about.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(client.Call(Fields("Mount"), 30s).Get("Status"), "ok");
    EXPECT_EQ(client.GetStats().connects, 2u);
}

// Each outcome has its own reason: answers that are not responses, too large or
// unreadable fail their own call and the connection goes on; an answer to no call is
// dropped and counted; a failed response is an answer; the limits and the client's end
// refuse; a call times out at its own deadline while one with a later deadline waits.
TEST(ClientTest, OutcomesAreToldApartByTheirReason) {
    const zarl::test::ScratchDir dir;
    EXPECT_EQ(ReasonOf([&] { Client(dir / "none.socket").Call(Fields("Mount"), 1s); }),
              "unreachable");
    HandServer hand(dir / "s.socket", [](FramedPeer& peer) {
        while (const std::optional<std::string> text = peer.Next()) {
            const Message request = ParseMessage(*text);
            const std::string& name = request.Get("RequestName");
            if (name == "Stray") {  // first an answer to no call
                peer.Send(
                    ZARLResponse("Volume", name, "cli", "none", "/", "d", "ok", "", "").str());
            }
            peer.Send(name == "Garbage"   ? std::string("garbage")
                      : name == "Request" ? *text
                      : name == "Large"
                          ? MakeResponse(request, "ok", "", std::string(5000, 'x')).str()
                      : name == "Refused"  ? MakeFailedResponse(request, "no").str()
                      : name == "Unclosed" ? MakeResponse(request, "ok", "", "<a>").str()
                                           : MakeResponse(request, "ok", "").str());
        }
    });
    ClientOptions options;
    options.maxCallsInFlight = 0;
    EXPECT_PRED2(zarl::test::Contains, WhatThrown([&] { Client(dir / "s.socket", options); }),
                 "maxAnswerSize and maxCallsInFlight must be at least 1");
    options.maxAnswerSize = 1000;
    options.maxCallsInFlight = 2;
    Client client(dir / "s.socket", options);
    const std::pair<std::string, std::string> cases[] = {{"Garbage", "malformed answer"},
                                                         {"Request", "malformed answer"},
                                                         {"Unclosed", "malformed answer"},
                                                         {"Large", "answer too large"},
                                                         {"Stray", "no error"}};
    for (const auto& [name, reason] : cases) {
        EXPECT_EQ(ReasonOf([&] { client.Call(Fields(name), 30s); }), reason) << name;
    }
    const Message refused = client.Call(Fields("Refused"), 30s);
    EXPECT_TRUE(refused.IsFailedResponse());
    EXPECT_EQ(refused.Get("Message"), "no");
    EXPECT_EQ(WhatThrown([&] { client.Call(Fields("Request"), 30s); }),
              "Client " + dir / "s.socket" + ": the answer is not a ZARLResponse");
    EXPECT_EQ(client.GetStats().connects, 1u);
    EXPECT_EQ(client.GetStats().unexpectedAnswers, 1u);

    // A server that never answers: the limit of calls, a number in use, the timeout of a
    // call made while the answers are read until a later call's deadline.
    const zarl::test::ScratchDir silentDir;
    HandServer silent(silentDir / "s.socket", [](FramedPeer& peer) { peer.Closed(); });
    auto quiet = std::make_unique<Client>(silentDir / "s.socket", options);
    std::future<Message> later = quiet->CallAsync(Fields("Mount", "later"), 300s);
    std::this_thread::sleep_for(50ms);  // the answers are now read until the later deadline
    std::future<Message> sooner = quiet->CallAsync(Fields("Mount", "sooner"), 100ms);
    EXPECT_EQ(ReasonOf([&] { quiet->Call(Fields("Mount", "sooner"), 30s); }),
              "sequence number in use");
    EXPECT_EQ(ReasonOf([&] { quiet->CallAsync(Fields("Mount", "z"), 20s); }), "too many calls");
    ASSERT_EQ(sooner.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ReasonOf([&] { sooner.get(); }), "timeout");
    quiet.reset();
    EXPECT_EQ(ReasonOf([&] { later.get(); }), "client closed");
}

}  // namespace
