// JobQueue order, exactly-once runs, stop, refusals, failing jobs, signals, exit().

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zarl/util/Exception.h>
#include <zarl/util/JobQueue.h>
#include <zarl/util/LoggerMgr.h>

#include "support/LogFile.h"

using namespace std::chrono_literals;
using zarl::test::Logger;
using zarl::util::Exception;
using zarl::util::JobQueue;
using zarl::util::LoggerMgr;
using JobQueueLogTest = zarl::test::LogFile;

namespace {

// Polls until `done` holds; the limit (30 s) only guards against a hang.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 30000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Shared between a test and its jobs, by shared_ptr, so a worker that outlives the
// test's scope never touches freed memory.
struct Probe {
    std::atomic<int> run{0}, destroyed{0}, sawStop{0};
    std::atomic<bool> entered{false}, open{false};
};

// Counts its life in the probe and runs `body`. An empty id makes GetId throw.
class TestJob : public JobQueue::Job {
  public:
    using Body = std::function<void(const volatile bool&)>;
    TestJob(std::shared_ptr<Probe> probe, Body body, std::string id = "test-job")
        : probe(std::move(probe)), body(std::move(body)), id(std::move(id)) {}
    ~TestJob() override { ++probe->destroyed; }
    std::string GetId() const override { return !id.empty() ? id : throw std::runtime_error(""); }
    void Execute(const volatile bool& stop) override {
        ++probe->run;
        if (body) {
            body(stop);
        }
    }

  private:
    std::shared_ptr<Probe> probe;
    Body body;
    std::string id;
};

std::unique_ptr<JobQueue::Job> MakeJob(const std::shared_ptr<Probe>& probe,
                                       TestJob::Body body = nullptr) {
    return std::make_unique<TestJob>(probe, std::move(body));
}

// A job that waits for the probe's gate, then notes whether the stop flag is up (read
// atomically, as a polling job should).
std::unique_ptr<JobQueue::Job> Blocker(const std::shared_ptr<Probe>& probe) {
    return MakeJob(probe, [probe](const volatile bool& stop) {
        probe->entered = true;
        WaitFor([&] { return probe->open.load(); });
        probe->sawStop += __atomic_load_n(&stop, __ATOMIC_ACQUIRE);
    });
}

TEST(JobQueueTest, OneWorkerRunsFifoAndStopFinishesWaitingJobsThenRefusesNewOnes) {
    EXPECT_THROW(JobQueue(0, 0), Exception);
    EXPECT_THROW(JobQueue(1, -1), Exception);
    auto probe = std::make_shared<Probe>();
    auto order = std::make_shared<std::vector<int>>();
    JobQueue queue(1, 0);
    EXPECT_THROW(queue.Enq(nullptr), Exception);
    for (int i = 0; i < 100; ++i) {
        queue.Enq(MakeJob(probe, [order, i, probe](const volatile bool& stop) {
            order->push_back(i);
            probe->sawStop += __atomic_load_n(&stop, __ATOMIC_ACQUIRE);
        }));
    }
    queue.Stop();
    queue.Stop();  // a second call does nothing
    std::vector<int> fifo(100);
    std::iota(fifo.begin(), fifo.end(), 0);
    EXPECT_EQ(*order, fifo);
    EXPECT_EQ(probe->sawStop, 0);  // all ran before the flag went up
    EXPECT_EQ(probe->destroyed, 100);
    EXPECT_THROW(queue.Enq(MakeJob(probe)), Exception);
    EXPECT_EQ(probe->destroyed, 101);  // the refused job, once, by the caller's pointer
    EXPECT_EQ(probe->run, 100);
}

TEST(JobQueueTest, SeveralSubmittersAndWorkersRunEachJobExactlyOnce) {
    constexpr int kSubmitters = 4, kEach = 250;
    auto probe = std::make_shared<Probe>();
    auto hits = std::make_shared<std::vector<std::atomic<int>>>(kSubmitters * kEach);
    JobQueue queue(4, 0);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
        submitters.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                queue.Enq(MakeJob(probe, [hits, n = s * kEach + i](auto&) { ++(*hits)[n]; }));
            }
        });
    }
    for (std::thread& t : submitters) {
        t.join();
    }
    ASSERT_TRUE(queue.Flush(120s));
    for (int n = 0; n < kSubmitters * kEach; ++n) {
        ASSERT_EQ((*hits)[n], 1) << "job " << n;
    }
    EXPECT_EQ(probe->destroyed, kSubmitters * kEach);
}

TEST(JobQueueTest, CapacityAndFlush) {
    auto gate = std::make_shared<Probe>();
    auto probe = std::make_shared<Probe>();
    JobQueue queue(1, 2);
    EXPECT_TRUE(queue.Flush(0ms));
    queue.Enq(Blocker(gate));
    ASSERT_TRUE(WaitFor([&] { return gate->entered.load(); }));
    queue.Enq(MakeJob(probe));
    queue.Enq(MakeJob(probe));
    EXPECT_THROW(queue.Enq(MakeJob(probe)), Exception);
    EXPECT_EQ(probe->destroyed, 1);  // the refused job, once
    EXPECT_EQ(queue.Pending(), 2u);
    EXPECT_FALSE(queue.Flush(20ms));
    gate->open = true;
    ASSERT_TRUE(queue.Flush(60s));
    EXPECT_EQ(gate->destroyed + probe->destroyed, 4);  // ran and destroyed
    EXPECT_EQ(probe->run, 2);
}

// Workers take no asynchronous signal (a fault's stays open), and the caller's mask is
// left as it was. Waits of any length are honoured: the longest grace still lets
// every waiting job run, and the longest flush waits for it.
TEST(JobQueueTest, WorkersBlockAsyncSignalsAndEveryTimeoutIsHonoured) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    auto probe = std::make_shared<Probe>();
    sigset_t worker;
    JobQueue queue(1, 0);
    queue.SetGracePeriod(std::chrono::milliseconds::max());
    queue.Enq(MakeJob(probe, [&](auto&) {
        pthread_sigmask(SIG_BLOCK, nullptr, &worker);
        std::this_thread::sleep_for(50ms);
    }));
    ASSERT_TRUE(queue.Flush(std::chrono::milliseconds::max()));
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD, SIGALRM}) {
        EXPECT_EQ(sigismember(&worker, signal), 1) << signal;
        EXPECT_EQ(sigismember(&before, signal), 0) << signal;
    }
    EXPECT_EQ(sigismember(&worker, SIGSEGV), 0);
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    for (int i = 0; i < 3; ++i) {
        queue.Enq(MakeJob(probe, [](auto&) { std::this_thread::sleep_for(20ms); }));
    }
    queue.Stop();
    EXPECT_EQ(probe->run, 4);
}

// The blocked job outlasts the grace period twice: the flag goes up, its worker is left
// running (holding the queue's state), and the waiting jobs are destroyed unrun, once.
TEST_F(JobQueueLogTest, AfterTheGracePeriodWaitingJobsAreDroppedAndABlockedWorkerLeftRunning) {
    Logger::Instance().Open(path, LoggerMgr::kError);
    auto gate = std::make_shared<Probe>();
    auto probe = std::make_shared<Probe>();
    auto queue = std::make_unique<JobQueue>(1, 0);
    queue->SetGracePeriod(50ms);
    queue->Enq(Blocker(gate));
    for (int i = 0; i < 10; ++i) {
        queue->Enq(MakeJob(probe));
    }
    ASSERT_TRUE(WaitFor([&] { return gate->entered.load(); }));
    queue->Stop();
    EXPECT_EQ(queue->Pending(), 10u);
    queue.reset();
    EXPECT_EQ(probe->destroyed, 10);
    EXPECT_EQ(probe->run, 0);
    gate->open = true;
    ASSERT_TRUE(WaitFor([&] { return gate->destroyed == 1; }));
    EXPECT_EQ(gate->sawStop, 1);
    EXPECT_NE(Text().find("1 worker(s) still running"), std::string::npos) << Text();
    EXPECT_NE(Text().find("dropped 10 waiting job(s)"), std::string::npos) << Text();
}

TEST_F(JobQueueLogTest, AThrowingJobIsLoggedAndTheNextJobRuns) {
    Logger::Instance().Open(path, LoggerMgr::kError);
    auto probe = std::make_shared<Probe>();
    JobQueue queue(1, 0);
    const std::pair<TestJob::Body, const char*> jobs[] = {
        {[](auto&) { throw Exception("100% broken"); }, "job-A"},
        {[](auto&) { throw std::runtime_error("broken"); }, "job-B"},
        {[](auto&) { throw 7; }, "job-C"},
        {[](auto&) { throw std::runtime_error("nameless"); }, ""},
        {nullptr, "job-E"}};
    for (const auto& [body, id] : jobs) {
        queue.Enq(std::make_unique<TestJob>(probe, body, id));
    }
    ASSERT_TRUE(queue.Flush(60s));
    EXPECT_EQ(probe->run, 5);
    for (const char* expected :
         {" ERROR ", "job job-A failed: 100% broken\nTraceback:\n#", "job job-B failed: broken\n",
          "job job-C failed: unknown exception\n", "JobQueue: a job failed: nameless\n"}) {
        EXPECT_NE(Text().find(expected), std::string::npos) << expected << " in:\n" << Text();
    }
}

// The child's queue is held by a static object, as the notification queue is. The
// exiting job waits until the rest is queued (a refused Enq would throw into the forked
// copy of the test runner); the jobs left waiting are dropped by exit() on the worker.
TEST(JobQueueTest, AJobThatCallsExitEndsTheProcessWithoutDeadlock) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static JobQueue queue(1, 0);
        auto gate = std::make_shared<Probe>();
        try {
            queue.Enq(MakeJob(gate, [gate](auto&) {
                WaitFor([&] { return gate->open.load(); });
                std::exit(0);
            }));
            for (int i = 0; i < 3; ++i) {
                queue.Enq(MakeJob(gate, [](auto&) { _exit(3); }));
            }
        } catch (...) {
            _exit(4);
        }
        gate->open = true;
        for (;;) {
            pause();
        }
    }
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << "the child hung in exit()";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
