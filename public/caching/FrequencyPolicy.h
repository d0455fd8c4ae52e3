// FrequencyPolicy: which keys a bounded memory layer keeps, judged by how often and how
// recently they were asked for.
//
// New keys enter a small window ordered by recency. A key pushed out of the window competes
// with the main area's least recently used key; the one asked for more often (by a compact,
// ageing frequency sketch of every key seen, held or not) stays. The main area keeps a
// probationary part and a protected part for keys hit again after they entered (so a scan of
// keys read once passes through the window without displacing the main area). The window's
// share of the capacity adapts: every sample of accesses, the share moves in the direction that
// raised the hit ratio of the last sample (recency-heavy traffic grows it, frequency-heavy
// traffic shrinks it), by steps that shrink until it settles.
//
// Each key has a weight (1 to count entries, its size to count bytes); the policy holds at most
// `capacity` in all. Every operation is O(1) amortised (the sketch's halving, once every forty
// expected keys' worth of accesses, is linear in its size). No allocation on a hit.
// Ownership and threads: not thread-safe; the owner serialises calls (one lock held for a few
// list operations). It keeps keys only, never values: the owner removes what `evicted` names.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "VelcacheExport.h"

namespace velmora::caching {

/// Keeps the keys of a bounded memory layer by frequency and recency (see above).
class VELCACHE_EXPORT FrequencyPolicy {
public:
    /// The key of an entry (a memory entry's id, a block number, a key's hash).
    using Key = std::uint64_t;

    /// Holds at most `capacity` of weight; `expectedKeys` (0: `capacity`) sizes the frequency
    /// sketch and the sample (a byte budget wants the number of entries it will hold).
    /// REQUIRES: capacity >= 1.
    explicit FrequencyPolicy(std::uint64_t capacity, std::uint64_t expectedKeys = 0);
    /// Forgets every key.
    ~FrequencyPolicy();
    FrequencyPolicy(const FrequencyPolicy&) = delete;
    FrequencyPolicy& operator=(const FrequencyPolicy&) = delete;

    /// An access to `key`, which the policy holds.
    void OnHit(Key key);
    /// OnHit for each of `keys[0..n)` in turn, with the same outcome; cheaper per key than one
    /// call each (the memory reads of later keys overlap the work of earlier ones).
    void OnHits(const Key* keys, std::size_t n);
    /// An access to `key`, which it does not hold, now filled with `weight`. Appends to `evicted`
    /// every key that leaves (`key` itself when it was not admitted, or weighs more than the
    /// capacity). A key the policy already holds is treated as a hit.
    void OnMiss(Key key, std::uint64_t weight, std::vector<Key>& evicted);
    /// `key` left for another reason (invalidated, expired); nothing when it is not held.
    void Remove(Key key);

    /// Whether `key` is held.
    bool Holds(Key key) const;
    /// The keys held.
    std::size_t Size() const;
    /// Their weight in all.
    std::uint64_t Weight() const;
    /// The most weight held.
    std::uint64_t Capacity() const;
    /// The weight the recency window may hold now (it adapts).
    std::uint64_t WindowCapacity() const;
    /// How often `key` was asked for lately, as the sketch estimates it (0-15).
    int Frequency(Key key) const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

/// The hits of a memory layer on their way to its FrequencyPolicy, recorded without a lock and
/// without a write to a line another thread writes: each thread stripe keeps its last `kept`
/// hits in a ring of its own; Drain hands what the rings kept to the policy, oldest first,
/// before each miss is filed, and whenever half a ring was written since the last such point
/// (Record says so), by whoever takes the policy's lock then. Lossy only when a ring wraps
/// over hits no drain took (nobody drained for `kept / 2` hits after Record asked), and for
/// threads that share a stripe, which may overwrite each other's. A replay that records each
/// hit through the same class and drains when Record asks and before each miss (velcache sim)
/// hears every hit, as a policy told of each one would, whatever `kept`.
/// Threads: Record and Unheard from any thread, lock-free; Drain under the lock that guards
/// the policy.
class VELCACHE_EXPORT FrequencyHitLog {
public:
    /// Rings: one per thread stripe.
    static constexpr unsigned kStripes = 8;
    /// Hits each ring keeps unless told otherwise.
    static constexpr unsigned kKept = 128;
    /// Rings of `kept` hits each. REQUIRES: `kept` a power of two, at least 2.
    explicit FrequencyHitLog(unsigned kept = kKept);
    /// A hit of `key` by a thread of stripe `stripe` (any number; taken modulo kStripes). True
    /// when half the stripe's ring was written since the last true: drain soon, or the ring's
    /// hits from before that point are overwritten within `kept / 2` hits.
    bool Record(FrequencyPolicy::Key key, unsigned stripe) {
        Ring& ring = m_rings[stripe % kStripes];
        // A load and a store rather than an increment: no locked instruction on the hit path;
        // two threads sharing a stripe may lose a hit to each other, which the log allows.
        const std::uint64_t at = ring.written.load(std::memory_order_relaxed);
        ring.keys[at & m_mask].store(key, std::memory_order_relaxed);
        ring.written.store(at + 1, std::memory_order_release);
        // Takes the line two ahead back, for writing, from a drain on another core that read
        // it: without this, the write that reaches it waits for it, and so does the recording
        // thread's next locked instruction (about 15 ns a hit).
        if (m_prefetchForWrite) PrefetchForWrite(&ring.keys[(at + 16) & m_mask]);
        return ((at + 1) & (m_mask >> 1)) == 0;
    }
    /// Hits of the stripe's ring that no drain has taken yet (some may be overwritten already).
    std::uint64_t Unheard(unsigned stripe) const;
    /// Hits each ring keeps.
    unsigned Kept() const { return static_cast<unsigned>(m_mask + 1); }
    /// Hands every hit kept since the last drain to `policy` (OnHit), oldest first per stripe.
    void Drain(FrequencyPolicy& policy);

private:
    // What the recording thread writes on a line of its own; where the drains stopped on
    // another (a drain on another core writes it without taking the recorder's line away).
    struct alignas(64) Ring {
        std::atomic<std::uint64_t> written{0};  // hits recorded into it, ever
        std::unique_ptr<std::atomic<FrequencyPolicy::Key>[]> keys;
        alignas(64) std::atomic<std::uint64_t> drained{0};  // where the last drain stopped
    };
    static void PrefetchForWrite(const void* address) {
#if defined(__x86_64__)
        asm volatile("prefetchw %0" ::"m"(*static_cast<const char*>(address)));
#else
        __builtin_prefetch(address, 1);
#endif
    }
    const std::uint64_t m_mask;
    const bool m_prefetchForWrite;  // the processor has an instruction for it
    Ring m_rings[kStripes];
};

}  // namespace velmora::caching
