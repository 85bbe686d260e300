/*
 * Pins the process's threads and undoes it on destruction. PinnedSenders puts the receiver's
 * thread alone on the highest allowed CPU and every other listed thread on the rest. OneCpu, when
 * `pin` is true, puts every listed thread on the lowest allowed CPU. Both list threads once, at
 * construction, from /proc/self/task, so threads started later keep their affinity; each moved
 * thread's previous set is saved and restored.
 */
#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "Common.h"

namespace zarl::bench {

namespace {

std::vector<int> ThreadIds() {
    std::vector<int> ids;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            // Skips "." and ".."; every other entry name is a thread id.
            if (entry->d_name[0] != '.') {
                ids.push_back(std::atoi(entry->d_name));
            }
        }
        ::closedir(tasks);
    }
    return ids;
}

// Moves thread `id` to `set`, keeping its old set in `saved`.
void Move(int id, const cpu_set_t& set,
          std::vector<std::pair<int, std::vector<unsigned char>>>& saved) {
    cpu_set_t old;
    // A thread that exited after listing fails here and is neither saved nor moved.
    if (::sched_getaffinity(id, sizeof old, &old) != 0) {
        return;
    }
    std::vector<unsigned char> bytes(sizeof old);
    std::memcpy(bytes.data(), &old, sizeof old);
    saved.emplace_back(id, std::move(bytes));
    ::sched_setaffinity(id, sizeof set, &set);
}

void Restore(const std::vector<std::pair<int, std::vector<unsigned char>>>& saved) {
    for (const auto& [id, bytes] : saved) {
        cpu_set_t old;
        std::memcpy(&old, bytes.data(), sizeof old);
        ::sched_setaffinity(id, sizeof old, &old);
    }
}

}  // namespace

PinnedSenders::PinnedSenders() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // With fewer than two allowed CPUs the senders would have none left, so nothing is pinned.
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) {
        return;
    }
    int last = -1;
    // Picks the highest allowed CPU: allowed {0,2,5} puts the receiver on 5 and the senders on
    // {0,2}.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            last = cpu;
        }
    }
    cpu_set_t receiverSet;
    CPU_ZERO(&receiverSet);
    CPU_SET(last, &receiverSet);
    cpu_set_t senderSet = allowed;
    CPU_CLR(last, &senderSet);
    const int receiver = GetReceiver().GetThreadId();
    for (const int id : ThreadIds()) {
        Move(id, id == receiver ? receiverSet : senderSet, saved);
    }
}

PinnedSenders::~PinnedSenders() {
    Restore(saved);
}

OneCpu::OneCpu(bool pin) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (!pin || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return;
    }
    cpu_set_t first;
    CPU_ZERO(&first);
    // Only the lowest allowed CPU is set.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &first);
            break;
        }
    }
    for (const int id : ThreadIds()) {
        Move(id, first, saved);
    }
}

OneCpu::~OneCpu() {
    Restore(saved);
}

}  // namespace zarl::bench
