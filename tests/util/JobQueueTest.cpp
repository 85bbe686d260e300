// JobQueue order, exactly-once runs, stop, refusals, failing jobs, signals.

#include <signal.h>

#include <algorithm>

#include <zarl/util/JobQueue.h>

#include "support/TestSupport.h"

using namespace std::chrono_literals;
using zarl::test::Contains;
using zarl::test::Eventually;
using zarl::test::WhatThrown;
using zarl::util::Exception;
using zarl::util::JobQueue;
using JobQueueLogTest = zarl::test::LogFile;

namespace {

// Shared with the jobs by shared_ptr, so a worker that outlives the test is safe.
struct Probe {
    std::atomic<int> run{0}, destroyed{0}, sawStop{0}, hooks{0};
    std::atomic<bool> open{false};
};
using Body = std::function<void()>;

// Counts its life in the probe and runs `body`. An empty id makes GetId throw.
struct TestJob : JobQueue::Job {
    TestJob(std::shared_ptr<Probe> p, Body b, std::string i) : probe(p), body(b), id(i) {}
    ~TestJob() override { ++probe->destroyed; }
    std::string GetId() const override { return !id.empty() ? id : throw std::runtime_error(""); }
    void Prologue(const volatile bool& /*stop*/) override { probe->hooks += 1; }
    void Epilogue(const volatile bool& /*stop*/) override { probe->hooks += 1000; }
    void Execute(const volatile bool& stop) override {
        ++probe->run, body();
        probe->sawStop += __atomic_load_n(&stop, __ATOMIC_ACQUIRE);
    }
    std::shared_ptr<Probe> probe;
    Body body;
    std::string id;
};

std::unique_ptr<JobQueue::Job> Job(
    const std::shared_ptr<Probe>& probe, Body body = [] {}, std::string id = "test-job") {
    return std::make_unique<TestJob>(probe, std::move(body), std::move(id));
}

// One worker runs each submitter's jobs in its order; four run each job exactly once.
// Stop() lets every waiting job run, then refuses (and the caller destroys) new ones.
TEST(JobQueueTest, FifoExactlyOnceAndStopFinishesWaitingJobsThenRefuses) {
    EXPECT_THROW(JobQueue(0, 0), Exception);
    EXPECT_THROW(JobQueue(1, -1), Exception);
    for (const int workers : {1, 4}) {
        auto probe = std::make_shared<Probe>();
        std::vector<std::atomic<int>> hits(400);
        std::vector<int> last(4, -1);
        JobQueue queue(workers, 0);
        EXPECT_THROW(queue.Enq(nullptr), Exception);
        zarl::test::OnThreads(4, [&](int s) {
            for (int i = 0; i < 100; ++i) {
                queue.Enq(Job(probe, [&, s, i] {
                    ++hits[s * 100 + i];
                    EXPECT_TRUE(workers > 1 || last[s]++ == i - 1) << s << " " << i;
                }));
            }
        });
        queue.Stop();
        queue.Stop();  // a second call does nothing
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 400);
        EXPECT_EQ(probe->sawStop, 0);         // all ran before the flag went up
        EXPECT_EQ(probe->hooks, 400 * 1001);  // each job's Prologue and Epilogue, once
        EXPECT_NE(WhatThrown([&] { queue.Enq(Job(probe)); }).find("stopped"), std::string::npos);
        EXPECT_EQ(probe->destroyed, 401);
    }
}

// A full queue refuses; the blocked job outlasts the grace period twice: the flag goes
// up, its worker is left running, and the waiting jobs are destroyed unrun, once.
TEST_F(JobQueueLogTest, CapacityFlushAndAfterTheGracePeriodWaitingJobsAreDropped) {
    zarl::test::Logger::Instance().Open(path, zarl::util::LoggerMgr::kError);
    auto gate = std::make_shared<Probe>(), probe = std::make_shared<Probe>();
    auto queue = std::make_unique<JobQueue>(1, 1);
    EXPECT_TRUE(queue->Flush(0ms));
    queue->SetGracePeriod(50ms);
    queue->Enq(Job(gate, [gate] { Eventually([&] { return gate->open.load(); }); }));
    ASSERT_TRUE(Eventually([&] { return gate->run == 1; }));
    queue->Enq(Job(probe));
    EXPECT_PRED2(Contains, WhatThrown([&] { queue->Enq(Job(probe)); }), "full (1 waiting jobs)");
    EXPECT_EQ(probe->destroyed, 1);  // the refused job, once
    EXPECT_FALSE(queue->Flush(20ms));
    queue->Stop();
    EXPECT_EQ(queue->Pending(), 1u);
    queue.reset();
    EXPECT_EQ(probe->destroyed, 2);
    EXPECT_EQ(probe->run, 0);
    gate->open = true;
    ASSERT_TRUE(Eventually([&] { return gate->destroyed == 1; }));
    EXPECT_EQ(gate->sawStop, 1);
    EXPECT_NE(Text().find("grace period; left to finish on their own"), std::string::npos);
    EXPECT_NE(Text().find("dropped 1 waiting job(s)"), std::string::npos) << Text();
}

// Workers block asynchronous signals (not a fault's) and leave the caller's mask alone;
// a throwing job is logged and the next one runs; the longest flush and grace are
// honoured (every waiting job still runs).
TEST_F(JobQueueLogTest, SignalMasksThrowingJobsAndTheLongestTimeouts) {
    zarl::test::Logger::Instance().Open(path, zarl::util::LoggerMgr::kError);
    sigset_t worker, caller;
    auto probe = std::make_shared<Probe>();
    JobQueue queue(1, 0);
    queue.SetGracePeriod(std::chrono::milliseconds::max());
    queue.Enq(Job(probe, [&] { pthread_sigmask(SIG_BLOCK, nullptr, &worker); }));
    const std::pair<Body, const char*> failing[] = {
        {[] { throw Exception("100% broken"); }, "job-A"},
        {[] { throw 7; }, "job-C"},
        {[] { throw std::runtime_error("nameless"); }, ""}};
    for (const auto& [body, id] : failing) {
        queue.Enq(Job(probe, body, id));
    }
    ASSERT_TRUE(queue.Flush(std::chrono::milliseconds::max()));
    pthread_sigmask(SIG_BLOCK, nullptr, &caller);
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD, SIGALRM}) {
        EXPECT_EQ(sigismember(&worker, signal) - sigismember(&caller, signal), 1) << signal;
    }
    EXPECT_EQ(sigismember(&worker, SIGSEGV), 0);
    for (const char* expected :
         {" ERROR ", "job job-A failed: 100% broken\\nTraceback:\\n#",
          "job job-C failed: unknown exception\n", "JobQueue: a job failed: nameless\n"}) {
        EXPECT_NE(Text().find(expected), std::string::npos) << expected << " in:\n" << Text();
    }
    for (int i = 0; i < 3; ++i) {
        queue.Enq(Job(probe, [] { std::this_thread::sleep_for(20ms); }));
    }
    queue.Stop();
    EXPECT_EQ(probe->run, 7);
}

}  // namespace
