// Write-back of restored bytes started behind the restore, on a thread of
// its own: handing pages to the device can wait for the device's queue, and
// the restore would otherwise stop reading its stream while it waits.
#include "write_behind.h"

#include <fcntl.h>
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

namespace platform {

namespace {

struct Range {
    int fd;
    uint64_t from;
    uint64_t to;
};

struct Queue {
    std::mutex lock;
    std::condition_variable work;  // the worker waits here for ranges
    std::condition_variable idle;  // callers wait here for the worker to finish
    std::deque<Range> pending;
    bool working = false;  // the worker is between taking a range and finishing it
    bool started = false;
    bool unavailable = false;  // no thread could be started: work in the caller
};

// Never destroyed: the worker may still wait on it while the process ends.
Queue& queue() {
    static Queue* const q = new Queue;
    return *q;
}

void startDevice(const Range& range) {
    sync_file_range(range.fd, static_cast<off_t>(range.from), static_cast<off_t>(range.to - range.from),
                    SYNC_FILE_RANGE_WRITE);
}

void* work(void*) {
    Queue& q = queue();
    std::unique_lock<std::mutex> held(q.lock);
    for (;;) {
        q.work.wait(held, [&q] { return !q.pending.empty(); });
        const Range range = q.pending.front();
        q.pending.pop_front();
        q.working = true;
        held.unlock();
        startDevice(range);
        held.lock();
        q.working = false;
        if (q.pending.empty()) q.idle.notify_all();
    }
    return nullptr;
}

// Under the queue's lock. Blocks every signal in the worker, so that they
// keep reaching the thread the program runs on.
bool startWorker(Queue& q) {
    if (q.started || q.unavailable) return q.started;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const bool started = pthread_create(&thread, nullptr, work, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started) {
        pthread_detach(thread);
        q.started = true;
    } else {
        q.unavailable = true;
    }
    return started;
}

}  // namespace

void startWriteBack(int fd, uint64_t from, uint64_t to) {
    if (to <= from) return;
    const Range range = {fd, from, to};
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> held(q.lock);
        if (startWorker(q)) {
            // A range that goes on where the last one waiting ends joins it.
            if (!q.pending.empty() && q.pending.back().fd == fd && q.pending.back().to == from) {
                q.pending.back().to = to;
            } else {
                q.pending.push_back(range);
            }
            q.work.notify_one();
            return;
        }
    }
    startDevice(range);
}

void finishWriteBack() {
    Queue& q = queue();
    std::unique_lock<std::mutex> held(q.lock);
    q.idle.wait(held, [&q] { return q.pending.empty() && !q.working; });
}

}  // namespace platform
