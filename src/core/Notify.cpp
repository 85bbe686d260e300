#include <zarl/core/Notify.h>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <zarl/util/GUID.h>
#include <zarl/util/JobQueue.h>
#include <zarl/util/StringUtil.h>

#include "NotificationBacklog.h"
#include "NotificationDelivery.h"

namespace zarl::core {

namespace {

// What became of this process's notifications. Constant-initialised and never
// destroyed, like the queue's state below.
struct Counters {
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> dropped{0};

    void Reset() noexcept {
        for (auto* counter : {&submitted, &sent, &failed, &dropped}) {
            counter->store(0, std::memory_order_relaxed);
        }
    }
};

Counters counters;

// What the notifications waiting to be sent hold, against the limit.
detail::NotificationBacklog backlog;
static_assert(std::is_trivially_destructible_v<detail::NotificationBacklog>,
              "the backlog must outlive every static destructor");

// What a waiting notification is counted as besides the bytes of its values: its job
// (the object in front of the values in its block), malloc's header and rounding, and
// its slot in the queue.
constexpr std::size_t kRecordBytes = 160;

std::size_t BytesOf(const detail::NotificationFields& fields) noexcept {
    std::size_t bytes = kRecordBytes;
    for (const std::string_view value :
         {fields.subsystem, fields.name, fields.mountPoint, fields.path, fields.content}) {
        bytes += value.size();
    }
    return bytes;
}

void Count(std::atomic<std::uint64_t>& counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// A notification on its way: its five strings (mount point and path already trimmed)
// and a fresh random id. Counted as dropped when it is destroyed unsent once accepted.
//
// The job and the bytes of its five strings are one allocation. Jobs are made on the
// callers' threads and freed on the worker's, where free() takes a block made on
// another thread back to its arena under a lock: one block per notification instead of
// one per string makes that a fraction of the cost (the benchmark row "Notification job
// made, then freed on another thread" sets it beside five strings).
class NotificationJob final : public util::JobQueue::Job {
  public:
    static std::unique_ptr<NotificationJob> Make(const detail::NotificationFields& fields) {
        ValueBytes values{0};
        for (const std::string_view value :
             {fields.subsystem, fields.name, fields.mountPoint, fields.path, fields.content}) {
            values.size += value.size();
        }
        return std::unique_ptr<NotificationJob>(new (values) NotificationJob(fields));
    }

    // The block of a job: the object and the bytes of its values after it. The second
    // delete frees it when the constructor throws, the first when the job is deleted.
    struct ValueBytes {
        std::size_t size;
    };
    static void* operator new(std::size_t size, ValueBytes values) {
        return ::operator new(size + values.size);
    }
    static void operator delete(void* block, ValueBytes /*values*/) noexcept {
        ::operator delete(block);
    }
    // NOLINTNEXTLINE(cert-dcl54-cpp): its new is the one above; a job always has values
    static void operator delete(void* block) noexcept { ::operator delete(block); }

    ~NotificationJob() override {
        if (accepted && !ran) {
            Count(counters.dropped);
        }
        if (reserved) {
            backlog.Release(BytesOf({subsystem, name, mountPoint, path, content}));
        }
    }
    NotificationJob(const NotificationJob&) = delete;
    NotificationJob& operator=(const NotificationJob&) = delete;

    std::string GetId() const override { return id.ToString(); }

    // Runs to its end whatever the stop flag says: a started delivery is never cut off.
    void Execute(const volatile bool& /*stop*/) override {
        ran = true;
        const bool sent = detail::DeliverNotification({subsystem, name, mountPoint, path, content});
        Count(sent ? counters.sent : counters.failed);
    }

    // Whether the queue (or the calling thread) has taken the job on.
    void SetAccepted(bool value) noexcept { accepted = value; }

    // Its bytes are reserved in the backlog; the job gives them back when it is gone.
    void SetReserved() noexcept { reserved = true; }

  private:
    // Copies the values into the bytes that follow the object in its block.
    explicit NotificationJob(const detail::NotificationFields& fields)
        : id(util::GUID::FromRandom()) {
        char* next = reinterpret_cast<char*>(this + 1);
        for (const auto& [member, value] :
             {std::pair{&subsystem, fields.subsystem}, std::pair{&name, fields.name},
              std::pair{&mountPoint, fields.mountPoint}, std::pair{&path, fields.path},
              std::pair{&content, fields.content}}) {
            std::memcpy(next, value.data(), value.size());  // views of strings: never null
            *member = std::string_view(next, value.size());
            next += value.size();
        }
    }

    std::string_view subsystem;
    std::string_view name;
    std::string_view mountPoint;
    std::string_view path;
    std::string_view content;
    const util::GUID id;
    bool accepted = false;
    bool ran = false;
    bool reserved = false;
};

// 48: malloc's header and rounding (up to 32 bytes) and the queue's slot (16).
static_assert(sizeof(NotificationJob) + 48 <= kRecordBytes,
              "a record covers the job, malloc's header and rounding, and the queue's slot");

// The process's notification queue and the rules of its life: created by the first
// Notify, closed when the library is unloaded or the process exits, and started
// afresh in a child made by fork(). Constant-initialised and never destroyed, so a
// Notify from a destructor that runs after Close(), or racing it, can still ask it.
class NotificationQueue {
  public:
    // Hands a job for the notification to the queue, or, once the queue is closed,
    // runs it here. Returns without queueing it when it does not fit under the limit.
    void Submit(const detail::NotificationFields& fields) {
        {
            const Handover handover(*this);
            if (!closing.load()) {
                const std::size_t bytes = BytesOf(fields);
                if (!backlog.Reserve(bytes)) {
                    return;  // counted as overflowed
                }
                std::unique_ptr<NotificationJob> job;
                try {
                    job = NotificationJob::Make(fields);
                } catch (...) {
                    backlog.Release(bytes);
                    throw;
                }
                job->SetReserved();
                util::JobQueue& queue = Get();
                // Marked before the hand-over: the worker may be done with it at once.
                job->SetAccepted(true);
                try {
                    queue.Enq(std::move(job));
                } catch (...) {
                    job->SetAccepted(false);  // refused: still ours, and the caller is told
                    throw;
                }
                Count(counters.submitted);
                return;
            }
        }
        const std::unique_ptr<NotificationJob> job = NotificationJob::Make(fields);
        job->SetAccepted(true);
        Count(counters.submitted);
        const bool notStopping = false;
        job->Execute(notStopping);
    }

    bool Flush(std::chrono::milliseconds timeout) {
        const Handover handover(*this);
        util::JobQueue* const current = queue.load();
        // Without a queue, every notification so far was sent on its caller's thread.
        return closing.load() || current == nullptr || current->Flush(timeout);
    }

    // Turns later callers away, waits for those handing a job over, then lets the
    // queue send what waits for its grace period and stops it.
    void Close() noexcept {
        closing.store(true);
        while (handovers.load() != 0) {
            std::this_thread::yield();
        }
        delete queue.exchange(nullptr);
        backlog.EndEpisode();
    }

    // pthread_atfork handlers. No queue is half-created in the child; the parent's
    // queue stays the parent's: its worker does not exist in the child and the jobs
    // waiting in it are the parent's to send. Calls that were handing a job over on
    // other threads of the parent do not exist in the child either.
    void BeforeFork() noexcept {
        creation.lock();
        backlog.BeforeFork();
    }
    void AfterForkInParent() noexcept {
        backlog.AfterForkInParent();
        creation.unlock();
    }
    void AfterForkInChild() noexcept {
        backlog.AfterForkInChild();
        creation.unlock();
        inherited = queue.exchange(nullptr);
        handovers.store(0);
        counters.Reset();
    }

  private:
    // Counts a call that may be using the queue; Close() waits for none to be left.
    // Both sides are seq_cst: either a caller sees `closing`, or Close() sees it.
    class Handover {
      public:
        explicit Handover(NotificationQueue& owner) noexcept : count(owner.handovers) {
            count.fetch_add(1);
        }
        ~Handover() { count.fetch_sub(1); }
        Handover(const Handover&) = delete;
        Handover& operator=(const Handover&) = delete;

      private:
        std::atomic<int>& count;
    };

    // One worker, so notifications leave in submission order; the backlog, not the
    // queue, bounds the waiting jobs.
    util::JobQueue& Get() {
        if (util::JobQueue* const current = queue.load()) {
            return *current;
        }
        const std::lock_guard<std::mutex> lock(creation);
        if (queue.load() == nullptr) {
            queue.store(new util::JobQueue(1, 0));
        }
        return *queue.load();
    }

    std::mutex creation;
    std::atomic<util::JobQueue*> queue{nullptr};
    std::atomic<bool> closing{false};
    std::atomic<int> handovers{0};
    // The parent's queue in a forked child: kept, never used.
    util::JobQueue* inherited = nullptr;
};

static_assert(std::is_trivially_destructible_v<NotificationQueue>,
              "the queue's state must outlive every static destructor");

NotificationQueue notifications;

// Registered when the library is loaded, so it closes the queue after the static
// objects of the programs and libraries loaded later are gone, and before this
// library's own. Both libraries are linked with -z nodelete: dlclose() never unmaps
// the code a worker may still be running, so the queue lives on until process exit.
struct Lifetime {
    Lifetime() noexcept {
        pthread_atfork([] { notifications.BeforeFork(); },
                       [] { notifications.AfterForkInParent(); },
                       [] { notifications.AfterForkInChild(); });
    }
    ~Lifetime() { notifications.Close(); }
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;
} lifetime;

}  // namespace

void Notify(const std::string& subsystem, const std::string& name, const std::string& mountPoint,
            const std::string& path, const std::string& content) {
    const detail::NotificationFields fields{subsystem, name,
                                            util::WithoutTerminatingSlash(mountPoint),
                                            util::WithoutTerminatingSlash(path), content};
    // Refused here, where the caller learns of it, rather than failing on the worker.
    detail::CheckNotification(fields);
    notifications.Submit(fields);
}

void SetNotificationQueueLimit(std::size_t bytes) {
    backlog.SetLimit(bytes);
}

bool FlushNotifications(std::chrono::milliseconds timeout) {
    return notifications.Flush(timeout);
}

NotificationStats GetNotificationStats() noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    return {counters.submitted.load(relaxed), counters.sent.load(relaxed),
            counters.failed.load(relaxed), counters.dropped.load(relaxed), backlog.Overflowed()};
}

}  // namespace zarl::core
