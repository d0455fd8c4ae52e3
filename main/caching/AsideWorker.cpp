#include "caching/AsideWorker.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace velmora::caching {

namespace {

// How long a worker looks for the next request after a run before it sleeps: about what a
// busy asker takes to make one, so that a steady stream of requests never pays a wake-up.
constexpr std::chrono::microseconds kPollSpan{50};

}  // namespace

AsideWorker::AsideWorker(std::string name, std::function<void()> work)
    : m_name(std::move(name)), m_work(std::move(work)) {}

AsideWorker::~AsideWorker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping.store(true, std::memory_order_release);
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

bool AsideWorker::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_tried) return m_running.load(std::memory_order_relaxed);
    m_tried = true;
    try {
        m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
        return false;  // the askers do the work
    }
    pthread_setname_np(m_thread.native_handle(), m_name.substr(0, 15).c_str());
    m_running.store(true, std::memory_order_release);
    return true;
}

void AsideWorker::Wake() {
    // Through the lock: a worker that found no request under it is then waiting, and hears this.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_wake.notify_one();
}

void AsideWorker::Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] {
            return m_asked.load(std::memory_order_acquire) ||
                   m_stopping.load(std::memory_order_acquire);
        });
        if (m_stopping.load(std::memory_order_acquire)) return;
        lock.unlock();
        do {
            // Cleared before the run: a request made during it is served by the next.
            m_asked.exchange(false, std::memory_order_acq_rel);  // see Ask
            m_work();
        } while (PollForRequest());
        lock.lock();
    }
}

bool AsideWorker::PollForRequest() const {
    const auto until = std::chrono::steady_clock::now() + kPollSpan;
    do {
        if (m_asked.load(std::memory_order_acquire)) return true;
        if (m_stopping.load(std::memory_order_acquire)) return false;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

}  // namespace velmora::caching
