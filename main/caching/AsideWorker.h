// AsideWorker: runs one piece of work on a thread of its own whenever it is asked, so that the
// threads that ask do not do it themselves (the memory layer's policy bookkeeping of hits).
// The thread starts at the first Ask (which allocates then, once). After each run it keeps
// looking for the next request for a short while (yielding the core meanwhile) before it
// sleeps, so that a busy asker is not charged a wake-up for every request. Requests made while
// a run is under way are served by one more run after it; any number of requests made before a
// run starts are served by it.
// Ownership and threads: Ask from any thread; the destructor (one thread, no Ask running or
// following) stops the thread after the run under way and joins it. `work` must not destroy
// the worker. No lock of the worker is held while `work` runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::caching {

class AsideWorker {
public:
    // `name`: the thread's name as the system shows it (at most 15 characters kept).
    AsideWorker(std::string name, std::function<void()> work);
    ~AsideWorker();
    AsideWorker(const AsideWorker&) = delete;
    AsideWorker& operator=(const AsideWorker&) = delete;

    // Asks for a run: true when the thread will make one that sees what the caller wrote
    // before asking; false when the thread could not be started (the caller does the work).
    // Never waits once the thread runs: one exchange on a flag the worker clears once a run,
    // and a wake-up only when the flag was clear.
    bool Ask() {
        if (!m_running.load(std::memory_order_acquire) && !Start()) return false;
        // An exchange rather than a look: if it finds the flag raised, the worker's clearing
        // of it comes after and reads this write, so the run that follows sees the caller's.
        if (!m_asked.exchange(true, std::memory_order_acq_rel)) Wake();
        return true;
    }

private:
    // Starts the thread unless it was tried before; false when it does not run.
    bool Start();
    void Wake();
    void Loop();
    // True when a request came within the polling span after a run.
    bool PollForRequest() const;

    const std::string m_name;
    const std::function<void()> m_work;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_asked{false};
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;  // guards the start and the sleep
    std::condition_variable m_wake;
    std::thread m_thread;
    bool m_tried = false;  // with m_mutex: Start made its attempt (a failed one is not repeated)
};

}  // namespace velmora::caching
