// FrequencyPolicy: bounds, what it reports evicted, and the two properties it exists for (keys
// asked for often win over keys asked for once; a scan does not flush what is hot).
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "caching/FrequencyPolicy.h"

using velmora::caching::FrequencyPolicy;

namespace {

// Replays `keys` (each of weight 1 unless `weightOf` says otherwise) and checks after every
// access that what the policy reports evicted is exactly what it stopped holding.
class Replay {
public:
    explicit Replay(FrequencyPolicy& policy) : m_policy(policy) {}

    bool Access(std::uint64_t key, std::uint64_t weight = 1) {
        if (m_policy.Holds(key)) {
            m_policy.OnHit(key);
            return true;
        }
        std::vector<std::uint64_t> evicted;
        m_policy.OnMiss(key, weight, evicted);
        m_held.insert(key);
        for (const std::uint64_t gone : evicted) {
            EXPECT_FALSE(m_policy.Holds(gone)) << gone;
            m_held.erase(gone);
        }
        EXPECT_EQ(m_held.size(), m_policy.Size());
        EXPECT_LE(m_policy.Weight(), m_policy.Capacity());
        return false;
    }

private:
    FrequencyPolicy& m_policy;
    std::unordered_set<std::uint64_t> m_held;
};

TEST(FrequencyPolicy, HoldsAtMostItsCapacityAndReportsEveryKeyThatLeaves) {
    FrequencyPolicy policy(100);
    Replay replay(policy);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> key(0, 999);
    for (int i = 0; i < 20000; ++i) replay.Access(key(random));
    EXPECT_EQ(policy.Size(), 100u);

    policy.Remove(policy.Holds(5) ? 5 : 6);
    policy.Remove(123456);  // not held: nothing happens
    EXPECT_LE(policy.Size(), 100u);
    EXPECT_GE(policy.WindowCapacity(), 1u);
    EXPECT_LT(policy.WindowCapacity(), 100u);
}

TEST(FrequencyPolicy, WeightsAreBytesAndAKeyHeavierThanTheCapacityIsNotKept) {
    FrequencyPolicy policy(1000, 20);
    std::vector<std::uint64_t> evicted;
    policy.OnMiss(1, 1001, evicted);
    EXPECT_EQ(evicted, std::vector<std::uint64_t>{1});
    EXPECT_FALSE(policy.Holds(1));
    Replay replay(policy);
    for (std::uint64_t k = 10; k < 200; ++k) replay.Access(k, 10 + k % 90);
    EXPECT_LE(policy.Weight(), 1000u);
    EXPECT_GT(policy.Weight(), 500u);  // it fills, it does not just refuse
}

// A key filled again with a larger value kept the weight of its first fill: a byte budget was
// exceeded by as much as values grew.
TEST(FrequencyPolicy, AKeyFilledAgainWithAnotherWeightTakesItsNewRoom) {
    FrequencyPolicy policy(1000, 20);
    std::vector<std::uint64_t> evicted;
    for (std::uint64_t k = 1; k <= 10; ++k) policy.OnMiss(k, 90, evicted);
    ASSERT_TRUE(evicted.empty());
    ASSERT_EQ(policy.Weight(), 900u);
    policy.OnMiss(1, 500, evicted);  // held: a use, now of 500
    EXPECT_FALSE(evicted.empty());
    EXPECT_LE(policy.Weight(), 1000u);
    std::uint64_t held = 0;
    for (std::uint64_t k = 1; k <= 10; ++k)
        if (policy.Holds(k)) held += k == 1 ? 500 : 90;
    EXPECT_EQ(policy.Weight(), held);
}

TEST(FrequencyPolicy, AKeyAskedForOftenWinsOverKeysAskedForOnce) {
    FrequencyPolicy policy(50);
    Replay replay(policy);
    // Ten keys asked for again and again, among a stream of keys asked for once.
    std::uint64_t once = 1000;
    for (int round = 0; round < 200; ++round) {
        for (std::uint64_t hot = 0; hot < 10; ++hot) replay.Access(hot);
        for (int i = 0; i < 20; ++i) replay.Access(once++);
    }
    for (std::uint64_t hot = 0; hot < 10; ++hot) EXPECT_TRUE(policy.Holds(hot)) << hot;
    EXPECT_GT(policy.Frequency(3), policy.Frequency(once - 1));
}

TEST(FrequencyPolicy, AScanDoesNotFlushWhatIsHot) {
    // Textbook LRU of the same size, for contrast: the scan leaves none of the hot keys.
    const std::size_t capacity = 200;
    FrequencyPolicy policy(capacity);
    Replay replay(policy);
    std::list<std::uint64_t> lru;
    std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> inLru;
    const auto lruAccess = [&](std::uint64_t key) {
        if (const auto it = inLru.find(key); it != inLru.end()) lru.erase(it->second);
        lru.push_front(key);
        inLru[key] = lru.begin();
        if (lru.size() > capacity) {
            inLru.erase(lru.back());
            lru.pop_back();
        }
    };
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::uint64_t> hot(0, 99);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t key = hot(random);
        replay.Access(key);
        lruAccess(key);
    }
    for (std::uint64_t scanned = 1000000; scanned < 1000000 + 5 * capacity; ++scanned) {
        replay.Access(scanned);
        lruAccess(scanned);
    }
    int kept = 0, keptByLru = 0;
    for (std::uint64_t key = 0; key < 100; ++key) {
        kept += policy.Holds(key) ? 1 : 0;
        keptByLru += inLru.count(key) ? 1 : 0;
    }
    EXPECT_EQ(keptByLru, 0);
    EXPECT_GE(kept, 90);
}

TEST(FrequencyPolicy, AKeyAskedForAgainSoonAfterItWasRefusedGetsIn) {
    // The main area full of keys asked for a few times each. A newcomer is refused once (keys
    // asked for once push it out of the window), then asked for again: it had its trial, so it
    // goes past the window, and the next keys asked for once do not push it out again.
    FrequencyPolicy policy(40);
    Replay replay(policy);
    for (int round = 0; round < 4; ++round)
        for (std::uint64_t key = 0; key < 40; ++key) replay.Access(key);
    const auto fillers = [&replay](std::uint64_t from, std::uint64_t count) {
        for (std::uint64_t filler = from; filler < from + count; ++filler) replay.Access(filler);
    };
    const std::uint64_t newcomer = 5000;
    replay.Access(newcomer);
    fillers(9000, 15);  // a window's worth and a few: it is pushed out, and remembered
    ASSERT_FALSE(policy.Holds(newcomer));
    replay.Access(newcomer);
    fillers(9100, 100);
    EXPECT_TRUE(policy.Holds(newcomer));
}

}  // namespace

namespace {

// The share of `keys` a policy of `capacity` holds when asked for, its hits told either at once
// (`kept` 0) or through a FrequencyHitLog of one stripe whose rings keep `kept` hits, as the cache
// tells them (drained when Record asks and before each miss).
double HitRatio(const std::vector<std::uint64_t>& keys, std::uint64_t capacity, unsigned kept) {
    const bool logged = kept != 0;
    FrequencyPolicy policy(capacity);
    velmora::caching::FrequencyHitLog log(logged ? kept : 2);
    std::vector<std::uint64_t> evicted;
    std::size_t hits = 0;
    for (const std::uint64_t key : keys) {
        if (policy.Holds(key)) {
            ++hits;
            if (!logged) {
                policy.OnHit(key);
            } else if (log.Record(key, 0)) {
                log.Drain(policy);
            }
            continue;
        }
        if (logged) log.Drain(policy);
        evicted.clear();
        policy.OnMiss(key, 1, evicted);
    }
    return static_cast<double>(hits) / static_cast<double>(keys.size());
}

}  // namespace

TEST(FrequencyPolicy, LongRunsOfHitsWereLostOnTheirWayToThePolicy) {
    // Loops over a file that fits, among keys read once: runs of hundreds of hits between two
    // misses, as on a disk below a file cache. A ring kept only the last 64 hits of a run, and
    // the policy decided without the rest (here 2 points apart from a policy told of every hit;
    // 4.7 points lost on a workstation disk trace). A ring that fills is now drained: the log
    // loses nothing a single thread records, whatever its rings' size (the cache's policy
    // thread uses larger ones).
    std::vector<std::uint64_t> keys;
    std::mt19937_64 random(11);
    std::uint64_t fresh = 1000000;
    for (int round = 0; round < 60; ++round) {
        const std::uint64_t file = 1000 * static_cast<std::uint64_t>(round % 6);
        for (int pass = 0; pass < 3; ++pass)
            for (std::uint64_t block = 0; block < 400; ++block) keys.push_back(file + block);
        for (int once = 0; once < 300; ++once) keys.push_back(fresh++);
        for (int hot = 0; hot < 200; ++hot) keys.push_back(5000000 + random() % 50);
    }
    const double told = HitRatio(keys, 1000, 0);
    for (const unsigned kept : {2u, 64u, velmora::caching::FrequencyHitLog::kKept, 1024u})
        EXPECT_DOUBLE_EQ(HitRatio(keys, 1000, kept), told) << kept << " hits a ring";
}

TEST(FrequencyPolicy, SamplesOfFewHitsLeaveTheWindowWhereItIs) {
    // Keys drawn from a space far larger than the policy: a few percent of accesses hit, and
    // two samples of them differ by chance alone. The window must not follow that chance; with
    // a popular set added, samples rich in hits move it again.
    FrequencyPolicy policy(1000);
    Replay replay(policy);
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::uint64_t> cold(0, 30000);
    const std::uint64_t first = policy.WindowCapacity();
    int hits = 0;
    for (int i = 0; i < 300000; ++i) hits += replay.Access(cold(random)) ? 1 : 0;
    ASSERT_LT(hits, 300000 / 20);  // few hits a sample (10,000 accesses)
    EXPECT_EQ(policy.WindowCapacity(), first);

    std::uniform_int_distribution<std::uint64_t> hot(1000000, 1000400);
    for (int i = 0; i < 300000; ++i) replay.Access(i % 2 ? hot(random) : cold(random));
    EXPECT_NE(policy.WindowCapacity(), first);
}
