#include "audio/ToneSynth.h"

#include "core/Random.h"
#include "core/unaMemoryStream.h"
#include "core/unaObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t chunkBytes = ToneSynth::defaultChunkBytes;
constexpr uint32_t chunkSamples = chunkBytes / 2;

// The sine sample's formula as written, in IEEE double and in this order: x = A / 180,
// x = x * pi, s = sin(x), y = s * V; the sample is y truncated towards zero.
double sineSampleValue(double A, int32_t V)
{
    double x = A / 180.0;
    x = x * std::numbers::pi;
    const double s = std::sin(x);
    return s * V;
}

int16_t sineSample(double A, int32_t V)
{
    return int16_t(int32_t(sineSampleValue(A, V)));
}

// The synthesis written out plainly, one field per variable and the generator as a value,
// following the algorithm step by step. The tests compare whole chunks and the state after
// them against it.
struct ModelSynth {
    int32_t pulseType = 1;
    double period = 0, step = 0, stepOriginal = 0, phase = 0, ddelta = 0, sdelta = 0;
    int32_t volume = 0, newVolume = 0, dtCount = 0, sdCount = 0, spCount = 0;
    bool doDistort = false, doVibrate = false;
    std::vector<int16_t> buf = std::vector<int16_t>(65536, 0);
    Pcg32 rng;

    explicit ModelSynth(const ToneSynth& s, uint64_t seed) : rng(seed)
    {
        pulseType = s.f_pulseType;
        period = s.f_period;
        step = s.f_step;
        stepOriginal = s.f_stepOriginal;
        phase = s.f_phase;
        ddelta = s.f_ddelta;
        sdelta = s.f_sdelta;
        volume = s.f_volume;
        newVolume = s.f_newVolume;
        dtCount = s.f_dtCount;
        sdCount = s.f_sdCount;
        spCount = s.f_spCount;
        doDistort = s.f_doDistort;
        doVibrate = s.f_doVibrate;
    }

    int32_t draw(int32_t n) { return int32_t(rng.below(uint32_t(n))); }

    void chunk(uint32_t n)
    {
        double P = period, H = phase, S = step;
        int32_t V = volume;
        for (uint32_t i = 0; i < n; ++i) {
            if (V > newVolume)
                --V;
            else if (V < newVolume)
                ++V;
            double A = H + P;
            if (!(A < 360))
                A = A - 360;
            double x = 0;
            bool store = true;
            switch (pulseType) {
            case 1:
                x = sineSampleValue(A, V);
                break;
            case 2:
                x = A <= 90 ? V * A / 90 : A <= 270 ? V * (180 - A) / 90 : V * (A - 360) / 90;
                break;
            case 3:
                x = A < 180 ? -V : V;
                break;
            case 4:
                x = (V * (draw(10000) - 5000)) / 5000;
                break;
            default:
                store = false;
            }
            if (store)
                buf[i] = int16_t(int32_t(x));
            P = P + S;
            if (doDistort) {
                ++dtCount;
                if (dtCount > S) {
                    dtCount = 0;
                    P = P + ddelta;
                    if (draw(10) > 3)
                        ddelta = -ddelta;
                }
            } else {
                dtCount = 0;
            }
            if (!(P < 360)) {
                P = P - 360;
                ++spCount;
                if (doVibrate && spCount > 10) {
                    spCount = 0;
                    S = S + sdelta;
                    ++sdCount;
                    if (sdCount > 9) {
                        sdelta = -sdelta;
                        sdCount = 0;
                    }
                }
            }
        }
        period = P;
        volume = V;
        step = S;
    }
};

// Samples equal to the model's, every waveform to the bit.
::testing::AssertionResult samplesMatch(const std::vector<int16_t>& model, const int16_t* actual, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        if (model[i] != actual[i])
            return ::testing::AssertionFailure() << "sample " << i << ": " << actual[i] << ", model " << model[i];
    return ::testing::AssertionSuccess();
}

std::unique_ptr<ToneSynth> makeSynth(unaAbstractStream* stream = nullptr, FrequencyDialLink* dial = nullptr)
{
    return std::make_unique<ToneSynth>(chunkBytes, stream, dial);
}

unaPtr<unaMemoryStream> makeStream()
{
    return unaMakePtr<unaMemoryStream>();
}

std::vector<int16_t> readAll(unaAbstractStream& stream)
{
    std::vector<int16_t> samples(size_t(stream.getSize()) / 2);
    stream.read(samples.data(), int32_t(samples.size() * 2), true);
    return samples;
}

// A frequency dial whose requests are recorded instead of queued to a UI thread.
struct RecordingDial : FrequencyDialLink {
    int32_t min = 3, max = 1600, pos = 3;
    std::vector<int32_t> requests;
    int32_t minPosition() const override { return min; }
    int32_t maxPosition() const override { return max; }
    int32_t position() const override { return pos; }
    void requestPosition(int32_t q) override { requests.push_back(q); }
};

// The first seed whose first Random(60) draw is want.
uint64_t seedForFirstDraw(uint32_t want)
{
    for (uint64_t seed = 1;; ++seed)
        if (Pcg32(seed).below(60) == want)
            return seed;
}

TEST(ToneSynth, NewChannelStartsWithTheControlsInitialValues)
{
    auto synth = makeSynth();
    EXPECT_EQ(synth->f_chunkSize, chunkBytes);
    EXPECT_EQ(synth->f_pulseType, ToneSynth::pulseSine);
    EXPECT_EQ(synth->f_period, 0.0);
    EXPECT_EQ(synth->f_volume, 0);
    EXPECT_EQ(synth->f_newVolume, 533);
    EXPECT_DOUBLE_EQ(synth->f_step, 0.3);
    EXPECT_DOUBLE_EQ(synth->f_stepOriginal, 0.3);
    EXPECT_DOUBLE_EQ(synth->f_sdelta, 0.3 / 90);
    EXPECT_DOUBLE_EQ(synth->f_ddelta, 0.1);
    EXPECT_EQ(synth->f_phase, 0.0);
    EXPECT_FALSE(synth->f_isRandom);
    EXPECT_FALSE(synth->f_doDistort);
    EXPECT_FALSE(synth->f_doVibrate);
    EXPECT_EQ(synth->f_sdCount, 0);
    EXPECT_EQ(synth->f_spCount, 0);
}

TEST(ToneSynth, DefaultChannelFadesInOneSinusChunkIntoItsStream)
{
    auto stream = makeStream();
    auto synth = makeSynth(stream.get());
    ModelSynth model(*synth, 0);

    synth->feedSine();
    model.chunk(chunkSamples);

    ASSERT_EQ(stream->getSize(), int32_t(chunkBytes));
    const std::vector<int16_t> written = readAll(*stream);
    ASSERT_EQ(written.size(), chunkSamples);
    EXPECT_EQ(written[0], 0); // angle 0, amplitude 1
    EXPECT_TRUE(samplesMatch(model.buf, written.data(), chunkSamples));
    EXPECT_TRUE(std::equal(written.begin(), written.end(), synth->f_buf));
    // Amplitude 1 at the first sample, full 533 from sample 533 on.
    EXPECT_EQ(synth->f_volume, 533);
    EXPECT_NEAR(synth->f_period, 882 * 0.3, 1e-9);
    // Sample 532 is the first at amplitude 533: angle 532 * 0.3 = 159.6 degrees.
    EXPECT_NEAR(written[532], std::sin(159.6 / 180 * std::numbers::pi) * 533, 1.0);
    EXPECT_NEAR(written[531], std::sin(159.3 / 180 * std::numbers::pi) * 532, 1.0);
    // The sine peaks at sample 300 (angle 90) with amplitude 301.
    EXPECT_EQ(written[300], 301);
}

TEST(ToneSynth, WaveformsStartAsDescribed)
{
    struct Case {
        int32_t pulse;
        int16_t first;
    } cases[] = {{ToneSynth::pulseSine, 0}, {ToneSynth::pulseTriangle, 0}, {ToneSynth::pulseSquare, -1}};
    for (const Case& c : cases) {
        auto synth = makeSynth();
        synth->setPulseType(c.pulse);
        synth->feedSine();
        EXPECT_EQ(synth->f_buf[0], c.first) << "waveform " << c.pulse;
    }
}

TEST(ToneSynth, SquareIsNegativeInTheFirstHalfPeriod)
{
    auto synth = makeSynth();
    synth->setPulseType(ToneSynth::pulseSquare);
    synth->setFrequencyFromDial(900); // 90 degrees per sample
    synth->f_volume = 1000;
    synth->setAmplitudeFromDial(30, 60); // 16000: the ramp climbs 1 per sample
    synth->feedSine();
    // Angles 0, 90 | 180, 270 | 0, ...; amplitude 1001, 1002, ...
    EXPECT_EQ(synth->f_buf[0], -1001);
    EXPECT_EQ(synth->f_buf[1], -1002);
    EXPECT_EQ(synth->f_buf[2], 1003);
    EXPECT_EQ(synth->f_buf[3], 1004);
    EXPECT_EQ(synth->f_buf[4], -1005);
}

TEST(ToneSynth, TriangleAtNinetyDegreesPerSampleRepeatsPeakZeroTroughZero)
{
    auto synth = makeSynth();
    synth->setPulseType(ToneSynth::pulseTriangle);
    synth->setFrequencyFromDial(900);
    EXPECT_EQ(synth->f_step, 90.0);
    synth->setAmplitudeFromDial(60, 60);
    synth->f_volume = 32000; // the ramp has arrived
    synth->feedSine();
    const int16_t pattern[4] = {0, 32000, 0, -32000}; // angles 0, 90, 180, 270
    for (uint32_t i = 0; i < chunkSamples; ++i)
        ASSERT_EQ(synth->f_buf[i], pattern[i % 4]) << "sample " << i;
    EXPECT_EQ(synth->f_period, double((882 % 4) * 90));
}

TEST(ToneSynth, FullStreamDropsTheChunkButTheOscillatorRunsOn)
{
    auto stream = makeStream();
    std::vector<char> filler(chunkBytes, 0);
    for (int i = 0; i < 5; ++i)
        stream->write(filler.data(), int32_t(chunkBytes));
    ASSERT_EQ(stream->getSize(), 8820);

    auto synth = makeSynth(stream.get());
    synth->setFrequencyFromDial(1000); // 100 degrees per sample
    synth->feedSine();
    EXPECT_EQ(stream->getSize(), 8820);
    EXPECT_NEAR(synth->f_period, std::fmod(882 * 100.0, 360.0), 1e-9);

    // One chunk taken by the mixer: the next chunk is written again.
    stream->read(filler.data(), int32_t(chunkBytes), true);
    synth->feedSine();
    EXPECT_EQ(stream->getSize(), 8820);
}

TEST(ToneSynth, WithoutStreamTheOscillatorStillAdvances)
{
    auto synth = makeSynth();
    synth->feedSine();
    synth->feedSine();
    EXPECT_NEAR(synth->f_period, std::fmod(2 * 882 * 0.3, 360.0), 1e-9);
    EXPECT_EQ(synth->f_volume, 533);
}

TEST(ToneSynth, ChunkSizeGivesTheNumberOfSamples)
{
    struct Case {
        uint32_t bytes;
        uint32_t samples;
        int32_t written;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {5, 3, 5}, {1764, 882, 1764}, {131072, 65536, 131072}, {200000, 65536, 131072}};
    for (const Case& c : cases) {
        auto stream = makeStream();
        ToneSynth synth(c.bytes, stream.get());
        synth.setFrequencyFromDial(1);
        synth.feedSine();
        EXPECT_EQ(stream->getSize(), c.written) << c.bytes << " bytes";
        EXPECT_NEAR(synth.f_period, std::fmod(c.samples * 0.1, 360.0), 1e-6) << c.bytes << " bytes";
    }
}

struct ModelCase {
    const char* name;
    int32_t pulse, position, amplitude;
    double phase;
    bool distort, vibrate;
};

const ModelCase modelCases[] = {
    {"sine", 1, 3, 1, 0, false, false},
    {"sine at ten degrees per sample", 1, 100, 60, 0, false, false},
    {"sine distorted from 30 degrees", 1, 300, 60, 30, true, false},
    {"sine phase 90 wobble", 1, 700, 60, 90, false, true},
    {"triangle distorted", 2, 40, 45, 200, true, false},
    {"triangle all", 2, 1600, 60, 359, true, true},
    {"square wobble", 3, 1100, 20, 0, false, true},
    {"square distorted", 3, 3, 60, 360, true, false},
    {"noise", 4, 500, 60, 10, false, false},
    {"noise all", 4, 1599, 33, 45, true, true},
    {"unknown waveform", 7, 100, 60, 0, true, true},
};

void applyModelCase(ToneSynth& synth, const ModelCase& c)
{
    synth.setPulseType(c.pulse);
    synth.setFrequencyFromDial(c.position);
    synth.setAmplitudeFromDial(c.amplitude, 60);
    synth.setPhase(c.phase);
    synth.setDistort(c.distort);
    synth.setVibrate(c.vibrate);
}

// The synthesis state after a chunk equals the model's.
::testing::AssertionResult stateMatches(const ToneSynth& synth, const ModelSynth& model, bool vibrate)
{
    // The period count stops at 11 while the wobble is off: only "more than 10" matters.
    const int32_t spCount = vibrate ? model.spCount : std::min(model.spCount, 11);
    if (synth.f_period == model.period && synth.f_step == model.step && synth.f_volume == model.volume &&
        synth.f_dtCount == model.dtCount && synth.f_ddelta == model.ddelta && synth.f_sdelta == model.sdelta &&
        synth.f_sdCount == model.sdCount && synth.f_spCount == spCount)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state differs from the model's";
}

TEST(ToneSynth, MatchesThePlainModelOverManyChunks)
{
    for (const ModelCase& c : modelCases) {
        SCOPED_TRACE(c.name);
        auto synth = makeSynth();
        applyModelCase(*synth, c);
        randomSeed(77);
        ModelSynth model(*synth, 77);
        for (int chunk = 0; chunk < 60; ++chunk) {
            synth->feedSine();
            model.chunk(chunkSamples);
            ASSERT_TRUE(samplesMatch(model.buf, synth->f_buf, chunkSamples)) << "chunk " << chunk;
            ASSERT_EQ(synth->f_period, model.period);
            ASSERT_EQ(synth->f_step, model.step);
            ASSERT_EQ(synth->f_volume, model.volume);
            ASSERT_EQ(synth->f_dtCount, model.dtCount);
            ASSERT_EQ(synth->f_ddelta, model.ddelta);
            ASSERT_EQ(synth->f_sdelta, model.sdelta);
            ASSERT_EQ(synth->f_sdCount, model.sdCount);
            // The period count stops at 11 while the wobble is off: only "more than 10" matters.
            ASSERT_EQ(synth->f_spCount, c.vibrate ? model.spCount : std::min(model.spCount, 11));
        }
    }
}

// The renderer's way, advanceChunk and then sineSamples over two ranges of the chunk, gives the
// plain model's samples and state, as feedSine does, on a long chunk odd in bytes.
TEST(ToneSynth, LongChunksAndTheTwoStepsApartMatchThePlainModel)
{
    constexpr uint32_t longBytes = 5001;
    constexpr uint32_t longSamples = longBytes / 2 + 1;
    for (const bool apart : {false, true}) {
        for (const ModelCase& c : modelCases) {
            SCOPED_TRACE(testing::Message() << c.name << (apart ? ", steps apart" : ", feedSine"));
            auto synth = std::make_unique<ToneSynth>(longBytes);
            applyModelCase(*synth, c);
            ASSERT_EQ(synth->chunkSamples(), longSamples);
            randomSeed(78);
            ModelSynth model(*synth, 78);
            std::vector<int16_t> samples(longSamples, 0);
            std::vector<double> angles(longSamples);
            std::vector<int32_t> amplitudes(longSamples);
            for (int chunk = 0; chunk < 12; ++chunk) {
                model.chunk(longSamples);
                const int16_t* got = synth->f_buf;
                if (apart) {
                    const bool sines = synth->advanceChunk(samples.data(), angles.data(), amplitudes.data());
                    EXPECT_EQ(sines, c.pulse == ToneSynth::pulseSine);
                    // The state is complete before the second step.
                    ASSERT_TRUE(stateMatches(*synth, model, c.vibrate)) << "chunk " << chunk;
                    ToneSynth::sineSamples(angles.data(), amplitudes.data(), samples.data(), 777, longSamples);
                    ToneSynth::sineSamples(angles.data(), amplitudes.data(), samples.data(), 0, 777);
                    got = samples.data();
                } else {
                    synth->feedSine();
                }
                ASSERT_TRUE(samplesMatch(model.buf, got, longSamples)) << "chunk " << chunk;
                ASSERT_TRUE(stateMatches(*synth, model, c.vibrate)) << "chunk " << chunk;
            }
        }
    }
}

// Where sin(A / 180 * pi) * V lies on an integer, the last bit of the double decides the sample:
// sin(210 deg) comes out as -0.5000000000000001, so 22 times it truncates to -11, not -10.
TEST(ToneSynth, SineSamplesAreTheFormulaAtExactAngles)
{
    const double angles[] = {0, 30, 90, 150, 180, 210, 270, 330};
    const int32_t volumes[] = {1, 2, 3, 22, 100, 533, 16000, 31999, 32000};
    for (const double angle : angles) {
        for (const int32_t volume : volumes) {
            SCOPED_TRACE(testing::Message() << angle << " degrees, amplitude " << volume);
            auto synth = makeSynth();
            synth->setFrequencyFromDial(0); // the angle stays put
            synth->setPhase(angle);
            synth->f_volume = volume;
            synth->f_newVolume = volume;
            synth->feedSine();
            const int16_t expected = sineSample(angle, volume);
            for (uint32_t i = 0; i < chunkSamples; ++i)
                ASSERT_EQ(synth->f_buf[i], expected) << "sample " << i;
        }
    }
    // The products that lie on an integer, with the values the formula gives for them.
    EXPECT_EQ(sineSample(210, 22), -11);
    EXPECT_EQ(sineSample(30, 22), 10);
    EXPECT_EQ(sineSample(150, 22), 10);
    EXPECT_EQ(sineSample(330, 22), -11);
    EXPECT_EQ(sineSample(90, 533), 533);
    EXPECT_EQ(sineSample(270, 32000), -32000);
}

TEST(ToneSynth, NewChannelAtTenDegreesPerSampleReachesMinusElevenAt210Degrees)
{
    auto synth = makeSynth();
    synth->setFrequencyFromDial(100);
    ASSERT_EQ(synth->f_step, 10.0);
    synth->feedSine();
    // Sample i: angle 10 i (mod 360), amplitude i + 1 on the way up to 533.
    EXPECT_EQ(synth->f_buf[21], -11);
    for (uint32_t i = 0; i < chunkSamples; ++i)
        ASSERT_EQ(synth->f_buf[i], sineSample(double((10 * i) % 360), std::min<int32_t>(int32_t(i) + 1, 533)))
            << "sample " << i;
}

TEST(ToneSynth, SineOfDegreesIsTheLibrarySineOfTheScaledAngle)
{
    const struct {
        double degrees, sine;
    } cases[] = {{0, 0.0},
                 {30, 0.49999999999999994},
                 {90, 1.0},
                 {150, 0.49999999999999994},
                 {180, 1.2246467991473532e-16},
                 {210, -0.5000000000000001},
                 {270, -1.0},
                 {330, -0.5000000000000004}};
    for (const auto& c : cases) {
        EXPECT_EQ(ToneSynth::sineOfDegrees(c.degrees), sineSampleValue(c.degrees, 1)) << c.degrees;
        EXPECT_EQ(ToneSynth::sineOfDegrees(c.degrees), c.sine) << c.degrees;
    }
    EXPECT_TRUE(std::isnan(ToneSynth::sineOfDegrees(NAN)));
}

TEST(ToneSynth, NoiseStaysWithinTheAmplitude)
{
    auto synth = makeSynth();
    synth->setPulseType(ToneSynth::pulseNoise);
    synth->setAmplitudeFromDial(60, 60);
    synth->f_volume = 32000;
    randomSeed(9);
    int16_t lo = 0, hi = 0;
    for (int chunk = 0; chunk < 50; ++chunk) {
        synth->feedSine();
        const auto [mn, mx] = std::minmax_element(synth->f_buf, synth->f_buf + chunkSamples);
        lo = std::min(lo, *mn);
        hi = std::max(hi, *mx);
    }
    EXPECT_GE(lo, -32000);
    EXPECT_LE(hi, 32000 * 4999 / 5000);
    EXPECT_LT(lo, -30000); // 44100 draws reach close to both ends
    EXPECT_GT(hi, 30000);
}

TEST(ToneSynth, AmplitudeFollowsTheDialAndIsKeptInRange)
{
    struct Case {
        int32_t position, max, volume;
    } cases[] = {{1, 60, 533}, {30, 60, 16000}, {60, 60, 32000},      {59, 60, 31466}, {0, 60, 0},
                 {-5, 60, 0},  {61, 60, 32000}, {1000000, 60, 32000}, {10, 0, 0},      {10, -4, 0}};
    auto synth = makeSynth();
    for (const Case& c : cases) {
        synth->setAmplitudeFromDial(c.position, c.max);
        EXPECT_EQ(synth->f_newVolume, c.volume) << c.position << " of " << c.max;
    }
}

TEST(ToneSynth, AmplitudeRampTakesOneSamplePerStepAndTurnsAround)
{
    auto synth = makeSynth();
    synth->setAmplitudeFromDial(60, 60);
    synth->f_volume = 32000;
    synth->setAmplitudeFromDial(1, 60); // down to 533: 31467 samples of ramp
    for (int chunk = 0; chunk < 35; ++chunk)
        synth->feedSine();
    EXPECT_EQ(synth->f_volume, 32000 - 35 * 882); // 30870 samples: 1130, not there yet
    synth->feedSine();
    EXPECT_EQ(synth->f_volume, 533);

    synth->setAmplitudeFromDial(60, 60);
    for (int chunk = 0; chunk < 10; ++chunk)
        synth->feedSine();
    EXPECT_EQ(synth->f_volume, 533 + 10 * 882);
    synth->setAmplitudeFromDial(1, 60); // reversed: the next sample already falls
    synth->feedSine();
    EXPECT_EQ(synth->f_volume, 533 + 9 * 882);

    synth->fadeOut();
    EXPECT_EQ(synth->f_newVolume, 0);
    for (int chunk = 0; chunk < 10; ++chunk)
        synth->feedSine();
    EXPECT_EQ(synth->f_volume, 0);
}

TEST(ToneSynth, FrequencyDialSetsStepDeltasAndCancelsTheWobbleOffset)
{
    auto synth = makeSynth();
    synth->setVibrate(true);
    synth->f_sdelta = -1.0; // as if the wobble were on its way down
    synth->f_ddelta = -2.0;
    synth->f_sdCount = 4;
    synth->f_spCount = 7;
    synth->setFrequencyFromDial(1600);
    EXPECT_DOUBLE_EQ(synth->f_stepOriginal, 160.0);
    EXPECT_DOUBLE_EQ(synth->f_step, 160.0);
    EXPECT_DOUBLE_EQ(synth->f_sdelta, 160.0 / 90);
    EXPECT_DOUBLE_EQ(synth->f_ddelta, 160.0 / 3);
    EXPECT_EQ(synth->f_sdCount, 4);
    EXPECT_EQ(synth->f_spCount, 7);
    // 44100 * step / 360 Hz.
    EXPECT_DOUBLE_EQ(44100 * synth->f_step / 360, 19600.0);

    // Beyond the dial's range: kept to 0..1800 (at most the Nyquist frequency).
    synth->setFrequencyFromDial(5000);
    EXPECT_DOUBLE_EQ(synth->f_step, 180.0);
    synth->setFrequencyFromDial(-3);
    EXPECT_EQ(synth->f_step, 0.0);
}

TEST(ToneSynth, PhaseOutsideTheCircleIsReducedModulo360)
{
    struct Case {
        double degrees, phase;
    } cases[] = {{0, 0},    {90, 90},  {360, 360}, {400, 40},  {-30, 330}, {720, 0},
                 {-360, 0}, {-720, 0}, {1e9, 280}, {-1e9, 80}, {NAN, 0},   {INFINITY, 0}};
    auto synth = makeSynth();
    for (const Case& c : cases) {
        synth->setPhase(c.degrees);
        EXPECT_EQ(synth->f_phase, c.phase) << c.degrees;
    }
}

TEST(ToneSynth, OutOfRangePhasesSoundLikeTheirReducedPhase)
{
    for (int32_t pulse : {ToneSynth::pulseSine, ToneSynth::pulseTriangle, ToneSynth::pulseSquare}) {
        for (auto [typed, reduced] : {std::pair{400.0, 40.0}, std::pair{-30.0, 330.0}, std::pair{1000.0, 280.0}}) {
            auto a = makeSynth();
            auto b = makeSynth();
            for (ToneSynth* s : {a.get(), b.get()}) {
                s->setPulseType(pulse);
                s->setFrequencyFromDial(777);
                s->setAmplitudeFromDial(60, 60);
                s->f_volume = 32000;
            }
            a->setPhase(typed);
            b->setPhase(reduced);
            a->feedSine();
            b->feedSine();
            ASSERT_TRUE(std::equal(a->f_buf, a->f_buf + chunkSamples, b->f_buf)) << pulse << " " << typed;
            const auto [mn, mx] = std::minmax_element(a->f_buf, a->f_buf + chunkSamples);
            EXPECT_GE(*mn, -32000);
            EXPECT_LE(*mx, 32000);
        }
    }
}

TEST(ToneSynth, PhaseWithinTheCircleKeepsTheSingleWrap)
{
    // Phase 360 plus a period just below 360: the angle is wrapped once to just below 360,
    // so the triangle is just below zero.
    auto synth = makeSynth();
    synth->setPulseType(ToneSynth::pulseTriangle);
    synth->setPhase(360);
    synth->setAmplitudeFromDial(60, 60);
    synth->f_volume = 32000;
    synth->f_period = 351.0;
    synth->feedSine();
    EXPECT_EQ(synth->f_buf[0], int16_t(32000.0 * (351.0 - 360.0) / 90.0));
    // A period below zero (after a distortion jump) is used as it is.
    synth->f_period = -45.0;
    synth->setPhase(0);
    synth->feedSine();
    EXPECT_EQ(synth->f_buf[0], -16000);
}

TEST(ToneSynth, TriangleStaysWithinTheAmplitudeForAStrayPeriod)
{
    auto synth = makeSynth();
    synth->setPulseType(ToneSynth::pulseTriangle);
    synth->setAmplitudeFromDial(60, 60);
    synth->f_volume = 32000;
    synth->f_period = -500.0;
    synth->feedSine();
    EXPECT_EQ(synth->f_buf[0], -32000);
}

TEST(ToneSynth, WobbleSwitchMovesTheStepAtOnce)
{
    auto synth = makeSynth();
    synth->setFrequencyFromDial(900);
    synth->setVibrate(true);
    EXPECT_TRUE(synth->f_doVibrate);
    EXPECT_DOUBLE_EQ(synth->f_step, 90.0 - 5 * (90.0 / 90));
    // With a downward delta at that moment the step goes up instead.
    synth->f_sdelta = -1.0;
    synth->setVibrate(true);
    EXPECT_DOUBLE_EQ(synth->f_step, 95.0);

    synth->f_sdCount = 3;
    synth->f_spCount = 8;
    synth->setVibrate(false);
    EXPECT_FALSE(synth->f_doVibrate);
    EXPECT_EQ(synth->f_step, 90.0);
    EXPECT_EQ(synth->f_sdCount, 0);
    EXPECT_EQ(synth->f_spCount, 0);
}

TEST(ToneSynth, WobbleStepsEveryElevenPeriodsAndTurnsAfterTen)
{
    auto synth = makeSynth();
    synth->setFrequencyFromDial(1800); // 180 degrees: nominally one period per 2 samples
    synth->setVibrate(true);
    const double sd = synth->f_sdelta;
    std::vector<double> steps;
    double last = synth->f_step;
    steps.push_back(last);
    // Follow the step sample by sample in one-sample chunks.
    ToneSynth& s = *synth;
    s.f_chunkSize = 2;
    for (int i = 0; i < 20000 && steps.size() < 22; ++i) {
        s.feedSine();
        if (s.f_step != last) {
            last = s.f_step;
            steps.push_back(last);
        }
    }
    ASSERT_EQ(steps.size(), 22u);
    for (size_t k = 1; k <= 10; ++k)
        EXPECT_NEAR(steps[k], 180.0 - 5 * sd + double(k) * sd, 1e-9) << k;
    for (size_t k = 11; k <= 20; ++k)
        EXPECT_NEAR(steps[k], 180.0 + 5 * sd - double(k - 10) * sd, 1e-9) << k;
    EXPECT_NEAR(steps[21], 180.0 - 5 * sd + sd, 1e-9);
}

TEST(ToneSynth, DistortionOffClearsItsCounterAndOnCountsFromZero)
{
    auto synth = makeSynth();
    synth->setFrequencyFromDial(1000); // a jump every 101 samples
    synth->setDistort(true);
    randomSeed(3);
    synth->feedSine();
    EXPECT_EQ(synth->f_dtCount, 882 - 8 * 101);
    synth->setDistort(false);
    synth->feedSine();
    EXPECT_EQ(synth->f_dtCount, 0);
    synth->setDistort(true);
    synth->feedSine();
    EXPECT_EQ(synth->f_dtCount, 882 - 8 * 101);
}

TEST(ToneSynth, DistortionJumpsShiftThePhaseByTheDelta)
{
    auto synth = makeSynth();
    synth->setFrequencyFromDial(1000);
    synth->setDistort(true);
    randomSeed(11);
    Pcg32 draws(11);
    double expectedShift = 0, delta = synth->f_ddelta;
    for (int jump = 0; jump < 8; ++jump) {
        expectedShift += delta;
        if (draws.below(10) > 3)
            delta = -delta;
    }
    synth->feedSine();
    EXPECT_NEAR(synth->f_period, std::fmod(882 * 100.0 + expectedShift + 3600.0, 360.0), 1e-9);
    EXPECT_EQ(synth->f_ddelta, delta);
}

TEST(ToneSynth, RandomWalkStepsEveryThirdChunkWithinTheDialRange)
{
    struct Case {
        const char* name;
        int32_t position;
        uint32_t draw;
        int32_t requested; // 0: no request
    } cases[] = {
        {"at Min, draw 59: -26 is clamped to 3, no change", 3, 59, 0},
        {"at Max, draw 0: 1630 is clamped to 1600, no change", 1600, 0, 0},
        {"middle, draw 0", 800, 0, 830},
        {"middle, draw 59", 800, 59, 771},
        {"near Min, clamped", 10, 50, 3},
        {"draw 30: same position", 500, 30, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDial dial;
        dial.pos = c.position;
        auto synth = makeSynth(nullptr, &dial);
        synth->setRandom(true);
        EXPECT_EQ(synth->f_randomCountDown, 0);
        randomSeed(seedForFirstDraw(c.draw));
        synth->feedSine();
        if (c.requested)
            EXPECT_EQ(dial.requests, std::vector<int32_t>{c.requested});
        else
            EXPECT_TRUE(dial.requests.empty());
        EXPECT_EQ(synth->f_randomCountDown, 2);
        synth->feedSine();
        EXPECT_EQ(synth->f_randomCountDown, 1);
        synth->feedSine();
        EXPECT_EQ(synth->f_randomCountDown, 0);
        const size_t before = dial.requests.size();
        dial.pos = 800;
        synth->feedSine(); // the third chunk after the step steps again
        EXPECT_EQ(synth->f_randomCountDown, 2);
        EXPECT_LE(dial.requests.size(), before + 1);
        for (int32_t q : dial.requests) {
            EXPECT_GE(q, 3);
            EXPECT_LE(q, 1600);
        }
    }
}

TEST(ToneSynth, RandomWalkOffOnlyCountsDown)
{
    RecordingDial dial;
    dial.pos = 800;
    auto synth = makeSynth(nullptr, &dial);
    for (int i = 0; i < 10; ++i)
        synth->feedSine();
    EXPECT_TRUE(dial.requests.empty());
    EXPECT_EQ(synth->f_randomCountDown, -10);
    synth->setRandom(true); // the first step comes with the next chunk
    synth->feedSine();
    EXPECT_EQ(synth->f_randomCountDown, 2);
    synth->setRandom(false);
    EXPECT_EQ(synth->f_randomCountDown, 0);
}

TEST(ToneSynth, StepSetByTheUiDuringAChunkSurvivesTheChunksStore)
{
    auto synth = makeSynth();
    // The chunk reads the generation at its start ...
    const uint32_t generation = synth->stepGeneration();
    // ... the UI sets a new frequency meanwhile ...
    synth->setFrequencyFromDial(100);
    // ... and the chunk's own store at its end is refused.
    EXPECT_FALSE(synth->commitStep(generation, 5.0));
    EXPECT_EQ(synth->f_step, 10.0);

    // Without a UI change in between the chunk's step is stored.
    const uint32_t next = synth->stepGeneration();
    EXPECT_TRUE(synth->commitStep(next, 5.0));
    EXPECT_EQ(synth->f_step, 5.0);
    // A chunk cannot store twice on the same generation.
    EXPECT_FALSE(synth->commitStep(next, 6.0));
    // An odd generation (read while the UI was storing) never stores.
    EXPECT_FALSE(synth->commitStep(synth->stepGeneration() + 1, 7.0));
    EXPECT_EQ(synth->f_step, 5.0);
    // The wobble switch goes through the same exchange.
    const uint32_t beforeWobble = synth->stepGeneration();
    synth->setVibrate(true);
    EXPECT_FALSE(synth->commitStep(beforeWobble, 1.0));
    EXPECT_DOUBLE_EQ(synth->f_step, 10.0 - 5 * (10.0 / 90));
}

TEST(ToneSynth, StepSetWhileALongChunkRunsIsNotOverwrittenByItsEnd)
{
    // A chunk of 65536 samples at the highest step with the wobble on moves its local step
    // many times. The UI sets a new frequency after the samples are computed but before the
    // chunk stores its step; the chunk's end must leave the UI's step alone.
    struct UiMidChunk : ToneSynth {
        using ToneSynth::ToneSynth;
        double stepSeenMidChunk = 0;
        void afterRender() override
        {
            stepSeenMidChunk = f_step.load();
            setFrequencyFromDial(500);
        }
    };
    UiMidChunk synth(ToneSynth::maxChunkBytes);
    synth.setFrequencyFromDial(1800);
    synth.setVibrate(true);
    const double stepBefore = synth.f_step.load();
    synth.feedSine();
    EXPECT_GT(synth.f_sdCount.load(), 0) << "the wobble never moved";
    EXPECT_EQ(synth.stepSeenMidChunk, stepBefore); // the chunk works on its own copy
    EXPECT_EQ(synth.f_step, 50.0);

    // Without the UI's change the wobbled step is stored.
    ToneSynth plain(ToneSynth::maxChunkBytes);
    plain.setFrequencyFromDial(1800);
    plain.setVibrate(true);
    plain.feedSine();
    EXPECT_NE(plain.f_step, stepBefore);
}

// The UI may switch the waveform in the middle of a chunk: from that sample on the chunk has the
// other waveform. Here a thread flips between sine and square without pause while long chunks
// are synthesized, by feedSine and by the two steps apart, until chunks have come out whose
// first sine sample comes after square ones and whose square samples come after sine ones;
// every sample must be the one or the other at its angle, never a sine computed from another
// sample's record or a sample left over from the chunk before.
TEST(ToneSynth, WaveformSwitchedWithinAChunkGivesEitherWaveformAtEverySample)
{
    for (const bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "steps apart" : "feedSine");
        auto synth = std::make_unique<ToneSynth>(ToneSynth::maxChunkBytes);
        const uint32_t samples = synth->chunkSamples();
        synth->setFrequencyFromDial(82); // 8.2 degrees per sample, no angle on 90 or 270
        synth->setAmplitudeFromDial(60, 60);
        synth->f_volume = 32000; // no ramp
        const double step = synth->f_step;
        std::vector<int16_t> apartSamples(samples);
        std::vector<double> angles(samples);
        std::vector<int32_t> amplitudes(samples);
        std::atomic<bool> stop{false};
        std::thread flipper([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                synth->setPulseType(ToneSynth::pulseSquare);
                synth->setPulseType(ToneSynth::pulseSine);
            }
        });
        bool sineAfterSquare = false;
        bool squareAfterSine = false;
        std::string wrong;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int chunks = 0;
        for (; wrong.empty() && !(sineAfterSquare && squareAfterSine) && std::chrono::steady_clock::now() < deadline;
             ++chunks) {
            double P = synth->f_period;
            const int16_t* got = synth->f_buf;
            if (apart) {
                synth->advanceChunk(apartSamples.data(), angles.data(), amplitudes.data());
                ToneSynth::sineSamples(angles.data(), amplitudes.data(), apartSamples.data(), 0, samples);
                got = apartSamples.data();
            } else {
                synth->feedSine();
            }
            bool hadSine = false;
            bool hadSquare = false;
            for (uint32_t i = 0; i < samples && wrong.empty(); ++i) {
                const int16_t sine = sineSample(P, 32000);
                const int16_t square = int16_t(P < 180.0 ? -32000 : 32000);
                if (got[i] != sine && got[i] != square)
                    wrong = "chunk " + std::to_string(chunks) + ", sample " + std::to_string(i) + " at " +
                            std::to_string(P) + " degrees: " + std::to_string(got[i]) + ", sine " +
                            std::to_string(sine) + ", square " + std::to_string(square);
                if (got[i] == sine && !hadSine) {
                    hadSine = true;
                    sineAfterSquare = sineAfterSquare || hadSquare;
                }
                if (got[i] == square && !hadSquare) {
                    hadSquare = true;
                    squareAfterSine = squareAfterSine || hadSine;
                }
                P += step;
                if (!(P < 360.0))
                    P -= 360.0;
            }
            if (wrong.empty() && synth->f_period != P)
                wrong = "the period after chunk " + std::to_string(chunks) + " is not the angle the samples reached";
        }
        stop = true;
        flipper.join();
        EXPECT_EQ(wrong, "");
        EXPECT_TRUE(sineAfterSquare) << chunks << " chunks";
        EXPECT_TRUE(squareAfterSine) << chunks << " chunks";
    }
}

TEST(ToneSynth, UiChangesWhileTheSynthesisRunsOnAnotherThread)
{
    // The synthesis runs on its own thread (as on the output notification thread) while this
    // thread plays the UI. Afterwards the state must be the UI's last word and in range.
    auto stream = makeStream();
    RecordingDial dial; // only read and appended to by the synthesis thread
    dial.pos = 800;
    auto synth = makeSynth(stream.get(), &dial);
    synth->setRandom(true);
    std::atomic<bool> stop{false};
    std::atomic<int> chunks{0};
    std::thread feeder([&] {
        std::vector<char> sink(chunkBytes);
        while (!stop.load()) {
            synth->feedSine();
            stream->read(sink.data(), int32_t(sink.size()), true);
            chunks.fetch_add(1);
        }
    });
    for (int i = 0; i < 400; ++i) {
        synth->setPulseType(1 + i % 4);
        synth->setAmplitudeFromDial(1 + i % 60, 60);
        synth->setFrequencyFromDial(3 + (i * 37) % 1598);
        synth->setPhase(i * 7 % 400);
        synth->setDistort(i % 3 == 0);
        synth->setVibrate(i % 5 != 0);
        synth->setRandom(i % 7 != 0);
        if (i % 50 == 0)
            std::this_thread::yield();
    }
    synth->setVibrate(false);
    synth->setFrequencyFromDial(1234);
    // Let a few more chunks run: with the wobble off they leave the step alone.
    const int seen = chunks.load();
    while (chunks.load() < seen + 5)
        std::this_thread::yield();
    stop = true;
    feeder.join();
    EXPECT_EQ(synth->f_step, 123.4);
    EXPECT_GE(synth->f_period, -60.0);
    EXPECT_LT(synth->f_period, 360.0);
    EXPECT_GE(synth->f_volume, 0);
    EXPECT_LE(synth->f_volume, 32000);
    for (int32_t q : dial.requests) {
        EXPECT_GE(q, 3);
        EXPECT_LE(q, 1600);
    }
}

} // namespace
