// The LRU cache: eviction in batches, lazy promotion of read entries, updates, clear, the lifetime
// of shared values, and readers racing inserters.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "utilities/LruCache.h"

namespace {

using IntCache = zel::LruCache<int, int, std::shared_mutex>;

struct Op {
    char kind;  // 'I' insert, 'G' tryGet (expected to hit), 'C' clear
    int key;
    int value;
};

struct SequenceCase {
    const char* name;
    size_t max_size;
    size_t elasticity;
    std::vector<Op> ops;
    std::map<int, int> expected;  // every key that must still be held, with its value
};

std::vector<Op> insertRange(int first, int last) {
    std::vector<Op> ops;
    for (int k = first; k <= last; ++k) {
        ops.push_back({'I', k, k * 10});
    }
    return ops;
}

std::map<int, int> heldRange(int first, int last) {
    std::map<int, int> held;
    for (int k = first; k <= last; ++k) {
        held[k] = k * 10;
    }
    return held;
}

const int kA = 1, kB = 2, kC = 3, kD = 4, kE = 5, kF = 6;

std::vector<SequenceCase> sequenceCases() {
    return {
        // An unbounded cache must never evict, whatever the elasticity says.
        {"unbounded", 0, 0, insertRange(1, 200), heldRange(1, 200)},
        {"unbounded_with_elasticity", 0, 3, insertRange(1, 50), heldRange(1, 50)},
        // Without reads eviction follows insertion order: the two oldest go together.
        {"no_reads", 2, 1, {{'I', kA, 1}, {'I', kB, 2}, {'I', kC, 3}, {'I', kD, 4}}, {{kD, 4}, {kC, 3}}},
        // The read of A is recorded lazily and promotes A on the next insert, so B and C go.
        {"read_promotes_on_next_insert",
         2,
         1,
         {{'I', kA, 1}, {'I', kB, 2}, {'I', kC, 3}, {'G', kA, 1}, {'I', kD, 4}},
         {{kD, 4}, {kA, 1}}},
        // At max + elasticity an update replaces the value, moves the key to the front and evicts
        // nothing; the next new key trims to the maximum, keeping the updated one.
        {"update_at_capacity",
         2,
         1,
         {{'I', kA, 1}, {'I', kB, 2}, {'I', kC, 3}, {'I', kA, 11}},
         {{kA, 11}, {kB, 2}, {kC, 3}}},
        {"update_then_new_key",
         2,
         1,
         {{'I', kA, 1}, {'I', kB, 2}, {'I', kC, 3}, {'I', kA, 11}, {'I', kD, 4}},
         {{kD, 4}, {kA, 11}}},
        // Two reads: only the entry nearer the back (A) is promoted by D's insert; B keeps its flag
        // and its place and is promoted by E's insert. Promoting both at once, or dropping B's
        // flag, would leave {F, E, D}.
        {"two_flagged_promote_one_per_insert",
         3,
         2,
         {{'I', kA, 1},
          {'I', kB, 2},
          {'I', kC, 3},
          {'G', kA, 1},
          {'G', kB, 2},
          {'I', kD, 4},
          {'I', kE, 5},
          {'I', kF, 6}},
         {{kF, 6}, {kE, 5}, {kB, 2}}},
        // The rank cache's limits: 40 entries are held, the 41st insert drops the first 9.
        {"rank_cache_40", 32, 8, insertRange(1, 40), heldRange(1, 40)},
        {"rank_cache_41", 32, 8, insertRange(1, 41), heldRange(10, 41)},
        // clear empties the cache and leaves it usable.
        {"clear", 2, 1, {{'I', kA, 1}, {'I', kB, 2}, {'C', 0, 0}}, {}},
        {"insert_after_clear",
         2,
         1,
         {{'I', kA, 1}, {'I', kB, 2}, {'G', kA, 1}, {'C', 0, 0}, {'I', kC, 3}, {'I', kD, 4}, {'I', kE, 5}},
         {{kC, 3}, {kD, 4}, {kE, 5}}},
    };
}

class LruCacheSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(LruCacheSequence, HoldsExactlyTheExpectedEntries) {
    const SequenceCase& c = GetParam();
    IntCache cache(c.max_size, c.elasticity);
    int universe = 0;
    for (const Op& op : c.ops) {
        universe = std::max(universe, op.key);
        if (op.kind == 'I') {
            cache.insert(op.key, op.value);
        } else if (op.kind == 'G') {
            int got = -1;
            ASSERT_TRUE(cache.tryGet(op.key, got)) << "key " << op.key;
            EXPECT_EQ(got, op.value);
        } else {
            cache.clear();
        }
    }
    // Probing marks entries as read, which only matters to later inserts: there are none.
    for (int key = 1; key <= universe; ++key) {
        int got = -1;
        auto expected = c.expected.find(key);
        if (expected == c.expected.end()) {
            EXPECT_FALSE(cache.tryGet(key, got)) << "key " << key << " should have been evicted";
            EXPECT_EQ(got, -1);
        } else {
            EXPECT_TRUE(cache.tryGet(key, got)) << "key " << key << " should be held";
            EXPECT_EQ(got, expected->second) << "key " << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sequences, LruCacheSequence, ::testing::ValuesIn(sequenceCases()),
                         [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST(LruCache, MissLeavesTheCallersValueAndHitReplacesIt) {
    zel::LruCache<std::string, std::string> cache(4, 1);
    cache.insert("a", "alpha");
    std::string out = "untouched";
    EXPECT_FALSE(cache.tryGet("b", out));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(cache.tryGet("a", out));
    EXPECT_EQ(out, "alpha");
}

using PtrCache = zel::LruCache<unsigned long, std::shared_ptr<int>, std::shared_mutex>;

TEST(LruCache, ValuesAreReleasedOnEvictionUpdateAndClearButSurviveWhileHandedOut) {
    PtrCache cache(1, 0);
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> firstWeak = first;
    cache.insert(1, first);
    first.reset();
    ASSERT_FALSE(firstWeak.expired()) << "the cache must hold its own copy";

    std::shared_ptr<int> handedOut;
    ASSERT_TRUE(cache.tryGet(1, handedOut));
    cache.insert(2, std::make_shared<int>(2));  // evicts key 1
    ASSERT_FALSE(firstWeak.expired()) << "a value handed out must outlive its eviction";
    handedOut.reset();
    EXPECT_TRUE(firstWeak.expired());
    EXPECT_FALSE(cache.tryGet(1, handedOut));

    std::shared_ptr<int> kept;
    ASSERT_TRUE(cache.tryGet(2, kept));
    std::weak_ptr<int> secondWeak = kept;
    cache.insert(3, std::make_shared<int>(3));  // evicts key 2 while the caller holds it
    ASSERT_FALSE(secondWeak.expired());
    EXPECT_EQ(*kept, 2);
    kept.reset();
    EXPECT_TRUE(secondWeak.expired());

    // An update releases the replaced value.
    auto third = std::make_shared<int>(3);
    std::weak_ptr<int> thirdWeak = third;
    cache.insert(3, third);
    third.reset();
    cache.insert(3, std::make_shared<int>(33));
    EXPECT_TRUE(thirdWeak.expired());

    std::weak_ptr<int> lastWeak;
    {
        std::shared_ptr<int> last;
        ASSERT_TRUE(cache.tryGet(3, last));
        lastWeak = last;
    }
    cache.clear();
    EXPECT_TRUE(lastWeak.expired());

    std::weak_ptr<int> destroyedWeak;
    {
        PtrCache scoped(0, 0);
        auto v = std::make_shared<int>(7);
        destroyedWeak = v;
        scoped.insert(7, v);
    }
    EXPECT_TRUE(destroyedWeak.expired()) << "the destructor must release every value";
}

// Readers and inserters at once (also run under ThreadSanitizer): every hit hands out the value
// stored under that key, and the cache never exceeds its bound at the end.
TEST(LruCacheConcurrency, ReadersAndInsertersSeeConsistentEntries) {
    constexpr unsigned long kKeys = 64;
    constexpr int kReaders = 4;
    constexpr int kInserters = 2;
    constexpr int kRounds = 4000;
    PtrCache cache(16, 4);
    std::atomic<bool> go{false};
    std::atomic<long> hits{0};
    std::atomic<int> wrongValues{0};
    std::atomic<int> insertersLeft{kInserters};

    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            while (!go.load()) {
            }
            auto read = [&](unsigned long key) {
                std::shared_ptr<int> v;
                if (cache.tryGet(key, v)) {
                    ++hits;
                    if (!v || *v != static_cast<int>(key)) {
                        ++wrongValues;
                    }
                }
            };
            // Readers keep going until the inserters are done, then read every key once more, so
            // that reads overlap the inserts and find entries however the threads are scheduled.
            for (int i = 0; i < kRounds || insertersLeft.load() > 0; ++i) {
                read((i * 7 + r) % kKeys);
            }
            for (unsigned long key = 0; key < kKeys; ++key) {
                read(key);
            }
        });
    }
    for (int w = 0; w < kInserters; ++w) {
        threads.emplace_back([&, w] {
            while (!go.load()) {
            }
            for (int i = 0; i < kRounds / 4; ++i) {
                unsigned long key = (i * 3 + w) % kKeys;
                cache.insert(key, std::make_shared<int>(static_cast<int>(key)));
            }
            --insertersLeft;
        });
    }
    go = true;
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrongValues.load(), 0);
    EXPECT_GT(hits.load(), 0);

    int held = 0;
    for (unsigned long key = 0; key < kKeys; ++key) {
        std::shared_ptr<int> v;
        held += cache.tryGet(key, v) ? 1 : 0;
    }
    EXPECT_LE(held, 20);
    EXPECT_GE(held, 16);
}

}  // namespace
