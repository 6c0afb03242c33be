// Soak test of the application: the output is opened and closed, channels come and go, and
// their controls are turned, in a random order for a while, on the silent output. It looks
// for crashes, hangs, leaks and (in a sanitizer build) memory and lifetime errors where the UI
// thread, the output notification thread and the mixer's timer thread meet.
//
// VELMORA_SOAK_SECONDS sets how long each case runs (default 3); VELMORA_SOAK_SEED repeats a
// run (the seed is printed).

#include "app_support.h"

#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

int soakSeconds()
{
    const char* value = std::getenv("VELMORA_SOAK_SECONDS");
    const int seconds = value != nullptr ? std::atoi(value) : 0;
    return seconds > 0 ? seconds : 3;
}

uint32_t soakSeed()
{
    const char* value = std::getenv("VELMORA_SOAK_SEED");
    if (value != nullptr && *value != 0)
        return uint32_t(std::strtoul(value, nullptr, 10));
    return uint32_t(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Longest a single UI action may take before it counts as a hang. Closing the output waits for
// the devices (bounded waits inside), so allow well above its normal few tens of milliseconds.
constexpr int hangLimitMs = 5000 * appTestSlowdown;

class Soak : public MainWindowFixture {
protected:
    struct Counts {
        int opens = 0, closes = 0, added = 0, closedByButton = 0, turns = 0, switches = 0;
    };

    void run(bool walkEverywhere)
    {
        const uint32_t seed = soakSeed();
        std::printf("soak: %d s, seed %u, walk %s\n", soakSeconds(), seed, walkEverywhere ? "on" : "random");
        std::fflush(stdout);
        rng.seed(seed);

        QElapsedTimer clock;
        clock.start();
        const qint64 endMs = qint64(soakSeconds()) * 1000;
        while (clock.elapsed() < endMs) {
            QElapsedTimer step;
            step.start();
            if (!main->isOutputOpen()) {
                ASSERT_TRUE(openOutput());
                ++counts.opens;
            } else {
                actOnce(walkEverywhere);
            }
            ASSERT_LT(step.elapsed(), hangLimitMs) << "a UI action hung";
            runEventsFor(pick(0, 25));
            ASSERT_LE(main->pulses->count(), maxChannels + 4);
        }

        // The end: close with whatever is open, then nothing may be left behind.
        if (main->isOutputOpen()) {
            main->a_closeDev->Execute();
            ++counts.closes;
        }
        runEventsFor(Tc_form_pulse::fadeOutMs + 50);
        EXPECT_EQ(main->pulses->count(), 0);
        EXPECT_EQ(main->mixer->getStreamCount(), 0);
        EXPECT_FALSE(main->waveOut->isOpen());
        EXPECT_FALSE(main->mixer->isOpen());
        std::printf("soak: %d opens, %d closes, %d channels added, %d closed by button, %d dial turns, %d switches\n",
                    counts.opens, counts.closes, counts.added, counts.closedByButton, counts.turns, counts.switches);
        EXPECT_GT(counts.opens, 0);
        EXPECT_GT(counts.added, 0);
    }

private:
    static constexpr int maxChannels = 8;

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

    // A channel that is listed and not fading out, or null.
    Tc_form_pulse* someChannel()
    {
        std::vector<Tc_form_pulse*> live;
        for (int32_t i = 0; i < main->pulses->count(); ++i) {
            Tc_form_pulse* pulse = main->pulseAt(i);
            if (pulse != nullptr && !pulse->isFadingOut())
                live.push_back(pulse);
        }
        return live.empty() ? nullptr : live[size_t(pick(0, int(live.size()) - 1))];
    }

    void actOnce(bool walkEverywhere)
    {
        const int action = pick(0, 99);
        Tc_form_pulse* pulse = someChannel();
        if (action < 3) {
            main->Button5->Click(); // close the output with the channels still open
            ++counts.closes;
        } else if (action < 18 || pulse == nullptr) {
            if (main->pulses->count() < maxChannels) {
                main->Button3->Click();
                Tc_form_pulse* added = main->pulseAt(main->pulses->count() - 1);
                ASSERT_NE(added, nullptr);
                ++counts.added;
                if (walkEverywhere || pick(0, 3) == 0)
                    added->c_checkBox_random->click();
            }
        } else if (action < 26) {
            pulse->Button1->Click(); // fade out and go
            ++counts.closedByButton;
        } else if (action < 46) {
            pulse->c_trackBar_dial->setPosition(pick(1, 60));
            ++counts.turns;
        } else if (action < 66) {
            pulse->c_trackBar_period_dial->setPosition(pick(3, 1600));
            ++counts.turns;
        } else if (action < 72) {
            (pick(0, 1) == 0 ? pulse->SpeedButton1 : pulse->SpeedButton2)->Click();
            ++counts.turns;
        } else if (action < 78) {
            TRadioButton* radios[] = {pulse->c_rb_sine, pulse->c_rb_tr, pulse->c_rb_sq, pulse->RadioButton1};
            radios[pick(0, 3)]->click();
            ++counts.switches;
        } else if (action < 84) {
            pulse->c_checkBox_distort->click();
            ++counts.switches;
        } else if (action < 90) {
            pulse->c_checkBox_vibrate->click();
            ++counts.switches;
        } else if (action < 94) {
            if (!walkEverywhere)
                pulse->c_checkBox_random->click();
            ++counts.switches;
        } else {
            static const char* const phases[] = {"0", "90", "180", "359", "abc", "1.5", "-45", "720"};
            pulse->c_edit_phase->setText(phases[pick(0, 7)]);
            ++counts.switches;
        }
    }

    std::mt19937 rng;
    Counts counts;
};

} // namespace

TEST_F(Soak, ChannelsComeAndGoWhileTheOutputOpensAndCloses)
{
    run(false);
}

TEST_F(Soak, EveryChannelWalksWhileWindowsClose)
{
    run(true);
}
