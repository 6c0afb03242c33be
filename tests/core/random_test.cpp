#include "core/Random.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <vector>

namespace {

// An independent, deliberately plain model of the generator: the state update and the
// xorshift-rotate output written out step by step.
struct ReferencePcg {
    uint64_t state = 0;
    uint64_t inc = (54ull << 1) | 1ull;

    uint32_t next()
    {
        uint64_t old = state;
        state = old * 6364136223846793005ull + inc;
        uint32_t x = uint32_t(((old >> 18) ^ old) >> 27);
        return std::rotr(x, int(old >> 59));
    }
    explicit ReferencePcg(uint64_t s)
    {
        next();
        state += s;
        next();
    }
};

TEST(Pcg32, SeedFortyTwoGivesThePublishedSequence)
{
    // The well-known first outputs of PCG32 for seed 42 on stream 54.
    const std::array<uint32_t, 6> expected{0xa15c02b7u, 0x7b47f409u, 0xba1d3330u,
                                           0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
    Pcg32 rng(42);
    for (uint32_t want : expected)
        EXPECT_EQ(rng.next32(), want);
}

TEST(Pcg32, MatchesThePlainModelForSeveralSeeds)
{
    for (uint64_t seed : {0ull, 1ull, 54ull, 0xdeadbeefull, ~0ull}) {
        Pcg32 rng(seed);
        ReferencePcg ref(seed);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(rng.next32(), ref.next()) << "seed " << seed << " draw " << i;
    }
}

TEST(Pcg32, BelowScalesByMultiplication)
{
    Pcg32 rng(7);
    ReferencePcg ref(7);
    for (uint32_t n : {1u, 2u, 10u, 60u, 10000u, 0xffffffffu}) {
        const uint32_t bits = ref.next();
        EXPECT_EQ(rng.below(n), uint32_t((uint64_t(bits) * n) >> 32)) << "n " << n;
    }
    EXPECT_EQ(Pcg32::scale(0xffffffffu, 60), 59u);
    EXPECT_EQ(Pcg32::scale(0, 60), 0u);
    EXPECT_EQ(Pcg32::scale(0x80000000u, 10), 5u);
}

TEST(ProcessRandom, ExplicitSeedMakesDrawsReproducible)
{
    randomSeed(42);
    EXPECT_EQ(randomNext32(), 0xa15c02b7u);
    EXPECT_EQ(Random(60), int32_t((uint64_t(0x7b47f409u) * 60) >> 32));

    randomSeed(123);
    std::vector<int32_t> first;
    for (int i = 0; i < 20; ++i)
        first.push_back(Random(10000));
    randomSeed(123);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Random(10000), first[size_t(i)]);
}

TEST(ProcessRandom, NonPositiveRangeGivesZeroWithoutDrawing)
{
    randomSeed(5);
    EXPECT_EQ(Random(0), 0);
    EXPECT_EQ(Random(-3), 0);
    EXPECT_EQ(randomNext32(), Pcg32(5).next32());
}

TEST(ProcessRandom, DrawsAreUniformOverTheRange)
{
    randomSeed(2024);
    std::array<int, 60> counts{};
    const int draws = 60000;
    for (int i = 0; i < draws; ++i) {
        const int32_t r = Random(60);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 60);
        ++counts[size_t(r)];
    }
    // 1000 expected per value; the standard deviation is about 31.
    for (int c : counts) {
        EXPECT_GT(c, 850);
        EXPECT_LT(c, 1150);
    }
}

TEST(ProcessRandom, RandomizeSeedsFromTheClock)
{
    randomSeed(1);
    const uint32_t seeded = randomNext32();
    randomize();
    const uint32_t a = randomNext32();
    const uint32_t b = randomNext32();
    randomize();
    const uint32_t c = randomNext32();
    // Two clock seeds practically never coincide with each other or with seed 1.
    EXPECT_FALSE(a == seeded && b == Pcg32(1).next32());
    EXPECT_NE(a, c);
}

TEST(ProcessRandom, DrawsFromACopyOfTheStateContinueTheSameSequence)
{
    // A thread drawing a run of numbers from a copy of the state draws exactly what Random
    // would, and the draws after the hand-back go on from there.
    randomSeed(7);
    std::vector<int32_t> direct;
    for (int i = 0; i < 20; ++i)
        direct.push_back(Random(i % 2 ? 10000 : 10));

    randomSeed(7);
    uint64_t state = randomState();
    std::vector<int32_t> copied;
    for (int i = 0; i < 10; ++i) {
        copied.push_back(int32_t(Pcg32::scale(Pcg32::output(state), i % 2 ? 10000 : 10)));
        state = Pcg32::advance(state);
    }
    randomSetState(state);
    for (int i = 10; i < 20; ++i)
        copied.push_back(Random(i % 2 ? 10000 : 10));
    EXPECT_EQ(copied, direct);
    // Reading the state draws nothing.
    randomSeed(7);
    randomState();
    EXPECT_EQ(Random(10), direct[0]);
}

} // namespace
