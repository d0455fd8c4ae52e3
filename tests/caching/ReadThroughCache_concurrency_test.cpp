// The read-through cache under many threads: one load per key however many miss it at once,
// and Gets, Sets, Invalidates and derived results racing each other over a loopback service
// (run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ExternalCacheTestSupport.h"
#include "RedisPubsubTestDoubles.h"
#include "caching/CascadeInvalidatorHolder.h"
#include "caching/DerivedResultCache.h"
#include "caching/ReadThroughCache.h"
#include "support/TestEnvironment.h"
#include "velcore/ThreadContext.h"

using namespace velmora::caching;
using velmora::appoptions::ScopedOverride;

namespace {

using Cache = ReadThroughCache<std::string>;

Cache::Codec TextCodec() {
    return {[](const std::string& v) { return ExternalBytes(v.begin(), v.end()); },
            [](const unsigned char* data, std::size_t size) {
                return std::make_shared<const std::string>(reinterpret_cast<const char*>(data),
                                                           size);
            }};
}

ReadThroughOptions Named(const char* name, int memoryEntries) {
    ReadThroughOptions o;
    o.name = name;
    o.memoryEntries = memoryEntries;
    return o;
}

class ReadThroughThreads : public ::testing::Test {
protected:
    void SetUp() override {
        m_holder.ResetForTest();
        m_holder.Initialize(
            {CascadeInvalidatorAggregator::TryGetSingleton(), nullptr, nullptr, nullptr});
    }
    void TearDown() override {
        CascadeInvalidatorAggregator::TryGetSingleton()->ResetForTest();
        m_holder.ResetForTest();
    }
    std::shared_ptr<RedisPubsub> Service() {
        return RedisPubsub::CreateTestInstance(
            "rtc.", m_manager,
            [this](const TString& c, const TString& m) { m_manager.Publish(c, m); });
    }

    veltest::HostScope m_host;
    ScopedOverride m_sync{"SyncCaches", true};
    ICascadeInvalidatorHolder& m_holder = CascadeInvalidatorHolderFactory::GetInstance();
    veltest::LoopbackManager m_manager;
};

TEST_F(ReadThroughThreads, GetsSetsInvalidatesAndDerivedResultsRaceWithoutHarm) {
    auto service = Service();
    Cache readers(Named("mix", 8), TextCodec(), service);
    Cache writer(Named("mix", 0), TextCodec(), service);
    DerivedResultCache<std::string> derived(service);
    std::atomic<int> version{0};
    std::atomic<bool> stop{false};
    const auto load = [&] { return std::to_string(version.load()); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            velmora::ScopedThreadContext context;
            for (int i = 0; !stop; ++i) {
                const std::string key = "k" + std::to_string((i + t) % 12);
                if (i % 5 == 0) {
                    derived.Get("d" + std::to_string(i % 3), [&] {
                        return *readers.Get(key, load).value + *readers.Get("k0", load).value;
                    });
                } else {
                    readers.Get(key, load);
                }
            }
        });
    }
    for (int change = 0; change < 300; ++change) {
        const std::string key = "k" + std::to_string(change % 12);
        ++version;
        if (change % 2)
            writer.Set(key, std::make_shared<const std::string>(std::to_string(version.load())));
        else
            writer.Invalidate(key);
    }
    stop = true;
    for (auto& t : threads) t.join();
    // Once the changes stop, nothing held is older than the last change of its key: every
    // entry loaded before a change was dropped by it or never kept.
    const int last = version.load();
    // And the layer holds no more than its size: no entry escaped the policy while fills of a
    // key raced its eviction.
    EXPECT_LE(readers.HeldValues().size(), 8u);
    for (const auto& [key, value] : readers.HeldValues()) {
        const int index = std::stoi(key.substr(1));
        int lastChange = -1;
        for (int change = 0; change < 300; ++change)
            if (change % 12 == index) lastChange = change;
        EXPECT_GE(std::stoi(*value), lastChange + 1) << key << " of " << last;
    }
}

// A fill dropped by the verdict reported its entry removed even when the policy had evicted it
// already and the eviction was reported first; the second report of a removal the service had
// not filed (the record having gone dirty meanwhile) broke the service's pairing check.
TEST_F(ReadThroughThreads, DroppedFillReportedARemovalTheEvictionHadReported) {
    auto service = Service();
    Cache readers(Named("evicting", 1), TextCodec(), service);  // each fill evicts the other key
    Cache writer(Named("evicting", 0), TextCodec(), service);
    std::atomic<int> version{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (const char* key : {"a", "b"}) {
        threads.emplace_back([&, key] {
            velmora::ScopedThreadContext context;
            while (!stop) readers.Get(key, [&] { return std::to_string(version.load()); });
        });
    }
    // The race needs the readers to run between the writer's changes: on a loaded machine they
    // may not in the first thousands, so the changes go on until one fill was dropped.
    for (int change = 0;
         change < 3000 ||
         (change < 3'000'000 && (change % 1000 || !readers.GetCounters().racedFillsDropped));
         ++change) {
        ++version;
        writer.Invalidate(change % 2 ? "a" : "b");
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(readers.GetCounters().racedFillsDropped, 0);
}

}  // namespace

// A Get that begins after a change's arrival was handled never answers older data, while other
// threads keep hitting and refilling the key: an entry dropped by the arrival left the index
// every hit reads before the handling returned. Two ways it did answer older data: a fill whose
// load raced the change was answerable from the moment it was filed until its second verdict
// dropped it, and a Get that joined a flight after the change took the flight's raced answer.
TEST_F(ReadThroughThreads, ARacedFillWasAnsweredBeforeItsVerdictAndToWaitersWhoCameAfterTheChange) {
    auto service = Service();
    Cache readers(Named("hot", 64), TextCodec(), service);
    Cache writer(Named("hot", 0), TextCodec(), service);
    std::atomic<int> source{0};     // what the source holds
    std::atomic<int> announced{0};  // the newest change whose announcement was handled here
    std::atomic<long long> answers{0}, hits{0}, stale{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                const int atLeast = announced.load();
                const auto result = readers.Get("k", [&] { return std::to_string(source.load()); });
                if (std::stoi(*result.value) < atLeast) ++stale;
                if (result.source == ReadThroughSource::Memory) ++hits;
                ++answers;
            }
        });
    for (int change = 1; change <= 1000; ++change) {
        // Let the readers hit the value held before changing it.
        for (const long long seen = answers.load(); answers.load() < seen + 20;)
            std::this_thread::yield();
        source = change;
        writer.Invalidate("k");
        announced = change;
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_GT(hits.load(), answers.load() / 2);  // the answers came mostly from memory
}

// A load's waiters took its answer when its fill had passed both verdicts, even if a change
// arrived after them: a Get that began after the change (and found the fill's entry dropped by
// it) joined the load, still running, and answered the value loaded before the change. Here the
// load is held after its verdicts by the store into the layer below (which runs on the loading
// thread), the change arrives, and a second Get joins.
TEST_F(ReadThroughThreads,
       AGetThatJoinedALoadAfterAChangeArrivedPastItsVerdictsTookTheOlderAnswer) {
    ScopedOverride storeTimeout{"ExternalCacheStoreTimeoutMs", 60000};
    auto layer = std::make_shared<veltest::ScriptedCache>(0, false);  // stores on the filler
    std::atomic<bool> holdStore{false}, storing{false};
    layer->store = [&](TString, TString, veltest::ExternalBytesPtr, long long) {
        if (!holdStore) return;
        storing = true;
        while (holdStore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ReadThroughOptions options = Named("joined", 64);
    options.layers = {layer};
    auto service = Service();
    Cache readers(options, TextCodec(), service);
    Cache writer(Named("joined", 0), TextCodec(), service);
    std::atomic<int> source{0};
    const auto load = [&] { return std::to_string(source.load()); };
    // The second Get has to reach the load before it ends; when it came too late (a busy
    // machine), it led a load of its own and the round proves nothing: another, waiting longer.
    for (int round = 1; round <= 20; ++round) {
        const std::string key = "k" + std::to_string(round);
        source = 0;
        storing = false;
        holdStore = true;
        std::thread leader([&] { readers.Get(key, load); });
        while (!storing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        source = 1;
        writer.Invalidate(key);  // handled before it returns: the leader's entry is gone
        const long long joinedBefore = readers.GetCounters().coalescedWaits;
        Cache::Result answer;
        std::thread joiner([&] { answer = readers.Get(key, load); });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        holdStore = false;
        leader.join();
        joiner.join();
        if (readers.GetCounters().coalescedWaits == joinedBefore) continue;
        EXPECT_EQ(*answer.value, "1");
        return;
    }
    FAIL() << "no Get joined the held load in 20 rounds";
}

TEST_F(ReadThroughThreads, EveryHitIsCountedFromMoreThreadsThanTheCountHasCells) {
    // The first threads of the process count hits on lines of their own, without a locked
    // instruction; the rest share one line. From more threads than there are own lines, at once,
    // through Get and Visit alike, no hit may be lost.
    Cache cache(Named("hit-count", 100), TextCodec(), nullptr);
    cache.Get("k", [] { return std::string("v"); });
    const long long before = cache.GetCounters().memoryHits;
    constexpr int kThreads = 96;
    constexpr int kHits = 1000;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < kHits; ++i) {
                if ((t + i) % 2 == 0) {
                    cache.Get("k", [] { return std::string("never"); });
                } else {
                    cache.Visit(
                        "k", [] { return std::string("never"); },
                        [](const std::string& v) { return v.size(); });
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cache.GetCounters().memoryHits - before, static_cast<long long>(kThreads) * kHits);
}

TEST_F(ReadThroughThreads, ReadersOnOwnAndSharedLockLinesNeverSeeAKeyTableMidChange) {
    // The key table's readers announce themselves on a line of their own (the first threads of
    // the process) or on one line they share (the rest); a writer waits for both kinds. Readers
    // of both kinds hammer keys whose entries a writer keeps dropping and filling (removals
    // move other keys' buckets): each must find the value of the key it asked for, whole.
    Cache cache(Named("striped-readers", 1000), TextCodec(), nullptr);
    constexpr int kKeys = 64;
    const auto valueOf = [](int k) { return "value of " + std::to_string(k); };
    for (int k = 0; k < kKeys; ++k) cache.Get("k" + std::to_string(k), [&] { return valueOf(k); });
    constexpr int kReaders = 12;  // more than the lines readers own
    std::atomic<bool> stop{false};
    std::atomic<long long> wrong{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; !stop.load(std::memory_order_relaxed); ++i) {
                const int k = (i * 7) % kKeys;
                const std::string key = "k" + std::to_string(k);
                const std::string expected = valueOf(k);
                const bool right = cache.Visit(
                    key, [&] { return expected; },
                    [&](const std::string& v) { return v == expected; });
                if (!right) ++wrong;
                ++answered;
            }
        });
    }
    for (int round = 0; round < 10000; ++round) {
        const int k = (round * 13) % kKeys;
        cache.Invalidate("k" + std::to_string(k));
        cache.Get("k" + std::to_string(k), [&] { return valueOf(k); });
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
}

namespace {

// Threads of this process whose name is `name`.
int ThreadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) ++count;
    }
    return count;
}

}  // namespace

TEST_F(ReadThroughThreads, HitsReachThePolicyOnAThreadOfTheCachesThatLeavesWithIt) {
    // Hits between fills are handed to the policy by a thread of the cache's, started by the
    // first busy stretch of hits and joined when the cache goes; with the option off, by the
    // hitting threads. Either way the policy hears them: keys hit often between fills outlive
    // a scan of keys asked for once, which evicts the rest.
    for (const bool aside : {true, false}) {
        SCOPED_TRACE(aside ? "policy thread" : "hitting threads");
        const int before = ThreadsNamed("velcache-policy");
        ReadThroughOptions options = Named("policy-thread", 200);
        options.policyThread = aside;
        {
            Cache cache(options, TextCodec(), nullptr);
            const auto keyOf = [](int k) { return "k" + std::to_string(k); };
            for (int k = 0; k < 200; ++k) cache.Get(keyOf(k), [] { return std::string("v"); });
            std::vector<std::thread> hitters;
            for (int t = 0; t < 2; ++t)
                hitters.emplace_back([&] {
                    for (int i = 0; i < 200000; ++i)
                        cache.Visit(
                            keyOf(i % 20), [] { return std::string("never"); },
                            [](const std::string& v) { return v.size(); });
                });
            for (auto& hitter : hitters) hitter.join();
            EXPECT_EQ(ThreadsNamed("velcache-policy"), before + (aside ? 1 : 0));
            for (int k = 1000; k < 1400; ++k) cache.Get(keyOf(k), [] { return std::string("s"); });
            const long long hits = cache.GetCounters().memoryHits;
            for (int k = 0; k < 20; ++k) cache.Get(keyOf(k), [] { return std::string("v"); });
            EXPECT_EQ(cache.GetCounters().memoryHits - hits, 20) << "hot keys the scan evicted";
        }
        EXPECT_EQ(ThreadsNamed("velcache-policy"), before);
    }
}
