#pragma once
// Tc_pg_main: the main window, which is the application.
//
// It owns the audio chain for its whole life: a real-time mixer whose only consumer is the
// output device, both at 44100 Hz, 16 bit, mono. The user picks an output in the device list
// (the wave mapper first), opens it, adds tone channels (each a Tc_form_pulse window owned by
// this one and listed in pulses) and closes it again. While the output is open, every buffer the
// device has played comes back through onOutChunkDone on the output notification thread: the
// chunk goes into the spectrum display's pipe, is copied for the waveform view, and every listed
// channel synthesizes its next chunk. The spectrum display transforms the latest chunk on its
// own timer while the output is open.
// The mixer's timer thread mixes the channel streams every 20 ms; with capture on it also
// appends each mix to the WAV writer (onMixerDataAvailable) before the output device gets it.
//
// Capture is switched by two settings ("wav_write.file.name", "wav_write.enabled") read when
// the window is shown and stored back when it closes; its controls exist but stay hidden.
//
// Threads: every handler runs on the UI thread except onOutChunkDone (output notification
// thread) and onMixerDataAvailable (mixer timer thread). The channel list is the lock between
// them: shared (50 ms) around feeding, exclusive while channels are destroyed.

#include "spectrum/ui/TunadspFFTControl.h"
#include "toolkit/TAction.h"
#include "toolkit/TButton.h"
#include "toolkit/TCheckBox.h"
#include "toolkit/TComboBox.h"
#include "toolkit/TEdit.h"
#include "toolkit/TForm.h"
#include "toolkit/TGroupBox.h"
#include "toolkit/TLabel.h"
#include "toolkit/TPaintBox.h"
#include "toolkit/TSaveDialog.h"
#include "toolkit/TStatusBar.h"
#include "toolkit/TTimer.h"

#include <atomic>
#include <cstdint>
#include <string>

class unaIniFile;
class unaList;
class unaMsAcmStreamDevice;
class unaRiffStream;
class unaWaveMixerDevice;
class unaWaveOutDevice;
class Tc_form_pulse;

/// The application title: task-bar text and caption of the error boxes.
inline constexpr const char* velmoraApplicationTitle = "Velmora Tongenerator - Vovor Evuriruvu demo";

class Tc_pg_main : public TForm {
public:
    /// Samples in the capture buffers.
    static constexpr uint32_t sampleBufferSize = 65536;
    /// Lock timeouts of the channel list: feeding (shared) and closing (exclusive).
    static constexpr int32_t feedLockTimeoutMs = 50;
    static constexpr int32_t closeLockTimeoutMs = 500;
    /// Device open and close timeouts.
    static constexpr int32_t openTimeoutMs = 10002;
    static constexpr int32_t closeTimeoutMs = 10012;
    /// A channel window's left edge moves this far right for every channel before it.
    static constexpr int channelWindowStep = 219;

    /// settingsFile: the capture settings' ini file; empty for the default file next to the
    /// executable (tests give a file of their own).
    explicit Tc_pg_main(TForm* owner = nullptr, const std::string& settingsFile = {});
    ~Tc_pg_main() override;

    // Controls, in the window's order.
    TLabel* Label1; // "Ausgang wählen": names the device list, its accelerator focuses it
    TComboBox* c_comboBox_device;
    TGroupBox* GroupBox1; // "FFT ": frames the spectrum display
    TunadspFFTControl* c_fft_main;
    TGroupBox* GroupBox2; // "Wellenform ": frames the waveform view
    TPaintBox* c_paintBox_osc;
    TButton* Button4; // "Ausgang öffnen": runs a_openDev
    TButton* Button5; // "Ausgang schliessen": runs a_closeDev
    TButton* Button3; // "Kanal hinzufügen": runs a_addPulse
    TButton* Button1; // "Info": runs Button1Click
    TButton* Button2; // "Beenden": runs Button2Click
    TStatusBar* c_statusBar_main;
    TTimer* c_timer_paint;
    TCheckBox* c_checkBox_saveWav;
    TEdit* c_edit_wav;
    TButton* c_button_browse;
    TSaveDialog* c_saveDialog_wave;

    // Actions (the window's action list).
    TAction* a_openDev;
    TAction* a_closeDev;
    TAction* a_addPulse;
    TAction* a_about;
    TAction* a_exit;

    // Capture buffer: the chunk last played, written by the output notification thread and read
    // by the waveform view without a lock. Each sample is a whole value; a frame may mix two
    // chunks, which only affects the picture.
    std::atomic<int16_t> f_samples1[sampleBufferSize];
    /// The waveform view's own copy.
    int16_t f_samples2[sampleBufferSize];
    /// Samples the waveform view draws (441).
    uint32_t f_samplesCount = 0;
    /// Mirrors the capture check box; read on the mixer's timer thread.
    std::atomic<bool> f_saveToWav{false};
    unaIniFile* f_config = nullptr;
    bool f_paintBusy = false;
    /// Set from the start of a close until the next successful open: no channel is fed.
    std::atomic<bool> f_noMoreFeed{false};
    unaWaveOutDevice* waveOut = nullptr;
    unaWaveMixerDevice* mixer = nullptr;
    /// WAV writer of the current playback. Set and released by the UI thread only while the
    /// mixer is closed; read by the mixer's timer thread.
    std::atomic<unaRiffStream*> wavWrite{nullptr};
    /// The open channel windows (Tc_form_pulse*), in the order they were added; not owned.
    unaList* pulses = nullptr;

    /// Channel window at index of pulses, null outside the list.
    Tc_form_pulse* pulseAt(int32_t index) const;
    /// True while the output is open (the close action is enabled).
    bool isOutputOpen() const { return a_closeDev->Enabled(); }

    // Handlers.
    void formCreate(QObject* sender);
    void formShow(QObject* sender);
    void formCloseQuery(QObject* sender, bool& canClose);
    void formDestroy(QObject* sender);
    void a_openDevExecute(QObject* sender);
    void a_closeDevExecute(QObject* sender);
    void a_addPulseExecute(QObject* sender);
    void Button1Click(QObject* sender); // shows the information box
    void Button2Click(QObject* sender); // closes the main window, as its system menu does
    void c_paintBox_oscPaint(QObject* sender);
    void c_timer_paintTimer(QObject* sender);
    void c_checkBox_saveWavClick(QObject* sender);
    void c_edit_wavChange(QObject* sender);
    void c_button_browseClick(QObject* sender);

    /// The output device's chunk-done handler; output notification thread.
    void onOutChunkDone(unaMsAcmStreamDevice* sender, const void* data, uint32_t size);
    /// The mixer's data handler; mixer timer thread.
    void onMixerDataAvailable(unaMsAcmStreamDevice* sender, const void* data, uint32_t size);

private:
    void listDevices();
    /// Destroys every listed channel window; the list must be held exclusively or be unshared.
    void destroyListedChannels();
    /// Creates and opens the WAV writer when capture is on; raises the capture error when the
    /// file cannot be written.
    void openWavWriter();
    /// Closes (when open) and frees the WAV writer, if there is one.
    void releaseWavWriter();

    std::string f_settingsFile;
};
