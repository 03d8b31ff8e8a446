// Write-back of restored bytes started behind the restore, and read-ahead
// asked for ahead of a backup, on a thread of their own: handing requests to
// the device can wait for the device's queue, and the program would otherwise
// stop moving its stream while it waits. A read-ahead asked for in the
// program's own thread was measured taking more time than the reads it served.
#include "write_behind.h"

#include <fcntl.h>
#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>

namespace platform {

namespace {

enum class Kind { WriteBack, ReadAhead };

struct Range {
    int fd;
    uint64_t from;
    uint64_t to;
    Kind kind;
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
    const auto from = static_cast<off_t>(range.from);
    const auto length = static_cast<off_t>(range.to - range.from);
    if (range.kind == Kind::WriteBack) {
        sync_file_range(range.fd, from, length, SYNC_FILE_RANGE_WRITE);
    } else {
        posix_fadvise(range.fd, from, length, POSIX_FADV_WILLNEED);
    }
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

void hand(const Range& range) {
    Queue& q = queue();
    {
        std::lock_guard<std::mutex> held(q.lock);
        if (startWorker(q)) {
            // A range that goes on where the last one waiting ends joins it.
            Range* const last = q.pending.empty() ? nullptr : &q.pending.back();
            if (last != nullptr && last->fd == range.fd && last->kind == range.kind && last->to == range.from) {
                last->to = range.to;
            } else {
                q.pending.push_back(range);
            }
            q.work.notify_one();
            return;
        }
    }
    startDevice(range);
}

}  // namespace

void startWriteBack(int fd, uint64_t from, uint64_t to) {
    if (to > from) hand({fd, from, to, Kind::WriteBack});
}

void startReadAhead(int fd, uint64_t from, uint64_t to) {
    if (to > from) hand({fd, from, to, Kind::ReadAhead});
}

void finishWriteBack() {
    Queue& q = queue();
    std::unique_lock<std::mutex> held(q.lock);
    q.idle.wait(held, [&q] { return q.pending.empty() && !q.working; });
}

}  // namespace platform
