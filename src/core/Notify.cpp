#include <zarl/core/Notify.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <zarl/util/GUID.h>
#include <zarl/util/JobQueue.h>
#include <zarl/util/StringUtil.h>

#include "NotificationDelivery.h"

namespace zarl::core {

namespace {

// A queued notification. The job and a copy of its five strings share one allocation,
// the strings right behind the object: one allocation per notification instead of up
// to six, and the worker finds everything it reads next to each other.
class NotificationJob final : public util::JobQueue::Job {
  public:
    static std::unique_ptr<NotificationJob> Create(std::string_view subsystem,
                                                   std::string_view name,
                                                   std::string_view mountPoint,
                                                   std::string_view path,
                                                   std::string_view content) {
        const Extra extra{subsystem.size() + name.size() + mountPoint.size() + path.size() +
                          content.size()};
        return std::unique_ptr<NotificationJob>(
            new (extra) NotificationJob(subsystem, name, mountPoint, path, content));
    }

    std::string GetId() const override { return id.ToString(); }

    // Runs to its end whatever the stop flag says: a started delivery is never cut off.
    void Execute(const volatile bool& /*stop*/) override { detail::DeliverNotification(fields); }

    // Room for `bytes` more behind the object; freed as one block, also when the
    // constructor throws.
    struct Extra {
        std::size_t bytes;
    };
    static void* operator new(std::size_t size, Extra extra) {
        return ::operator new(size + extra.bytes);
    }
    static void operator delete(void* memory, Extra /*extra*/) { ::operator delete(memory); }
    // The plain pair. Only Create() makes a job (the constructor is private), always
    // with its strings behind it; deleting one goes through the plain operator delete.
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* memory) { ::operator delete(memory); }

  private:
    NotificationJob(std::string_view subsystem, std::string_view name, std::string_view mountPoint,
                    std::string_view path, std::string_view content)
        : id(util::GUID::FromRandom()) {
        char* bytes = reinterpret_cast<char*>(this + 1);
        fields.subsystem = Keep(bytes, subsystem);
        fields.name = Keep(bytes, name);
        fields.mountPoint = Keep(bytes, mountPoint);
        fields.path = Keep(bytes, path);
        fields.content = Keep(bytes, content);
    }

    // Copies `text` to `to`, advances `to` past it and returns the copy.
    static std::string_view Keep(char*& to, std::string_view text) {
        if (!text.empty()) {
            std::memcpy(to, text.data(), text.size());
        }
        const std::string_view kept(to, text.size());
        to += text.size();
        return kept;
    }

    detail::NotificationFields fields;
    const util::GUID id;
};

// The process's notification queue and the rules of its life: created by the first
// Notify, closed when the library is unloaded or the process exits, and started
// afresh in a child made by fork(). Constant-initialised and never destroyed, so a
// Notify from a destructor that runs after Close(), or racing it, can still ask it.
class NotificationQueue {
  public:
    // Hands the job to the queue, or, once the queue is closed, runs it here.
    void Submit(std::unique_ptr<NotificationJob> job) {
        {
            const Handover handover(*this);
            if (!closing.load()) {
                Get().Enq(std::move(job));
                return;
            }
        }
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
    }

    // pthread_atfork handlers. No queue is half-created in the child; the parent's
    // queue stays the parent's: its worker does not exist in the child and the jobs
    // waiting in it are the parent's to send. Calls that were handing a job over on
    // other threads of the parent do not exist in the child either.
    void BeforeFork() noexcept { creation.lock(); }
    void AfterForkInParent() noexcept { creation.unlock(); }
    void AfterForkInChild() noexcept {
        creation.unlock();
        inherited = queue.exchange(nullptr);
        handovers.store(0);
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

    // One worker, so notifications leave in submission order; no limit on waiting jobs.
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
    notifications.Submit(NotificationJob::Create(subsystem, name,
                                                 util::RemoveTerminatingSlash(mountPoint),
                                                 util::RemoveTerminatingSlash(path), content));
}

bool FlushNotifications(std::chrono::milliseconds timeout) {
    return notifications.Flush(timeout);
}

}  // namespace zarl::core
