// The program's own audio threads allocate nothing once its channels play: the output's
// notification thread (the chunk-done handler, the spectrum pipe, every channel's synthesis and
// the random walk's hand-over of the dial position to the UI thread) and the mixer's timer thread
// (the mix and the output's write). See allocation_support.h.

#include "allocation_support.h"
#include "app_support.h"

#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"

#include <atomic>

namespace {

using AudioAllocation = MainWindowFixture;

} // namespace

TEST_F(AudioAllocation, ChannelsWithEveryEffectAndTheWalkAllocateNothingOnTheAudioThreads)
{
    // The window's own handlers, with the threads they run on watched.
    std::atomic<int64_t> played{0};
    main->waveOut->setOnAfterChunkDone([this, &played](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        AllocationCounter::watchThisThread();
        played.fetch_add(1);
        main->onOutChunkDone(sender, data, size);
    });
    main->mixer->setOnDataAvailable([this](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        AllocationCounter::watchThisThread();
        main->onMixerDataAvailable(sender, data, size);
    });
    ASSERT_TRUE(openOutput());

    std::vector<Tc_form_pulse*> channels;
    int moves = 0;
    for (int i = 0; i < 3; ++i) {
        Tc_form_pulse* pulse = addChannel();
        ASSERT_NE(pulse, nullptr);
        TRadioButton* radios[] = {pulse->c_rb_sine, pulse->c_rb_tr, pulse->c_rb_sq, pulse->RadioButton1};
        radios[i]->click();
        pulse->c_trackBar_dial->setPosition(30);
        pulse->c_trackBar_period_dial->setPosition(400 + 300 * i);
        pulse->c_checkBox_distort->click();
        pulse->c_checkBox_vibrate->click();
        pulse->c_checkBox_random->click();
        const auto oldChange = pulse->c_trackBar_period_dial->OnChange;
        pulse->c_trackBar_period_dial->OnChange = [&moves, oldChange](QObject* sender) {
            oldChange(sender);
            ++moves;
        };
        channels.push_back(pulse);
    }
    // Every channel's first chunk is out.
    const int64_t start = played.load();
    ASSERT_TRUE(waitUntil([&] { return played.load() >= start + 3; }, 5000 * appTestSlowdown));

    AllocationCounter::arm();
    const int movesBefore = moves;
    runEventsFor(1500);
    AllocationCounter::disarm();
    // Closed here: the handlers above refer to this test's locals.
    main->a_closeDev->Execute();
    EXPECT_EQ(AllocationCounter::allocations(), 0);
    EXPECT_GT(moves - movesBefore, 10) << "the walk moved the dials on the UI thread";
    EXPECT_GT(played.load() - start, 50);
}
