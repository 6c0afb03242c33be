/*
 * Builds the main window of the tone generator and runs its playback, in which a mixer feeds a
 * wave output. formCreate sets up that chain, a_openDevExecute starts it and a_closeDevExecute
 * stops it. Every chunk the output has played comes back to onOutChunkDone, which passes it to the
 * spectrum, copies samples for the waveform view and has the listed channels fed again, so
 * playback paces the synthesis. Mixed audio also reaches onMixerDataAvailable for the optional WAV
 * capture. These callbacks run off the UI thread and meet it through the locked channel list,
 * atomic samples and flags, and an atomic writer pointer, so teardown stops them before it frees
 * what they use.
 */
#include "app/Tc_pg_main.h"

#include "app/Tc_form_pulse.h"
#include "audio/ChannelFeed.h"
#include "audio/unaRiffStream.h"
#include "audio/unaWaveFormat.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "core/Random.h"
#include "core/unaIniFile.h"
#include "core/unaList.h"
#include "toolkit/MessageBox.h"
#include "toolkit/TApplication.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// One format serves the mixer, the output and the spectrum, and is the fallback for the WAV file.
// onOutChunkDone and the waveform view take 16-bit mono for granted, so other values for the
// sample size or channel count need changes there too.
constexpr uint32_t samplesPerSecond = 44100;
constexpr uint32_t bitsPerSample = 16;
constexpr uint32_t numChannels = 1;

// Device list items carry the device id plus this, so that WAVE_MAPPER (-1) becomes 9.
constexpr int deviceItemOffset = 10;

constexpr TColor oscBackground = clBlack;
constexpr TColor oscDot = makeColor(0, 128, 0);

// formShow reads these keys and formCloseQuery writes them; renaming one loses the value users
// have stored.
const char* const keyWavFileName = "wav_write.file.name";
const char* const keyWavEnabled = "wav_write.enabled";

const char* const infoText = "Velmora ist ein Vorf\u00fchrprogramm und wird ohne jede Gew\u00e4hr "
                             "bereitgestellt. Die Benutzung erfolgt auf eigene Gefahr."
                             "\r\r"
                             "Velmora Tongenerator, geschrieben vom Velmora-Projekt.";

// The device name of a capabilities record (UTF-16, at most 32 units, 0-terminated) in UTF-8.
std::string deviceName(const WAVEOUTCAPS& caps)
{
    const char16_t* name = caps.szPname;
    size_t length = 0;
    // The bound is tested before the element, so a name that fills the array without a terminator
    // ends at its last unit instead of being read past it.
    while (length < std::size(caps.szPname) && name[length] != 0)
        ++length;
    return QString::fromUtf16(name, static_cast<qsizetype>(length)).toStdString();
}

std::string trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

} // namespace

// Creates the controls and binds the handlers only. The channel list, settings, mixer and output
// come later, in formCreate, so nothing here may use them. The sample buffers start at zero, which
// makes a paint before the first chunk draw a flat line.
Tc_pg_main::Tc_pg_main(TForm* owner, const std::string& settingsFile)
    : TForm(owner), f_samples1{}, f_samples2{}, f_settingsFile(settingsFile)
{
    setCaption("Velmora V1.1");
    setBorderStyle(bsSingle);
    setBorderIcons(biSystemMenu | biMinimize);
    setPosition(poScreenCenter);
    // Fixed size: the designed minimum of 450 x 200 can never apply.
    setClientSize(527, 231);

    Label1 = new TLabel(this);
    Label1->setBounds(12, 8, 79, 13);
    Label1->setCaption("Ausgang w\u00e4hlen");

    c_comboBox_device = new TComboBox(this);
    c_comboBox_device->setBounds(12, 24, 193, 21);
    Label1->setFocusControl(c_comboBox_device);

    GroupBox1 = new TGroupBox(this);
    GroupBox1->setBounds(8, 51, 197, 118);
    GroupBox1->setCaption("FFT ");

    // The spectrum display: 512-point window, a green line, no grid.
    c_fft_main = new TunadspFFTControl(GroupBox1);
    c_fft_main->setSteps(9);
    c_fft_main->setBandColorLow(35328);
    c_fft_main->setBandColorMed(43520);
    c_fft_main->setBandColorTop(48896);
    c_fft_main->setDrawGrid(false);
    c_fft_main->setDrawStyle(unaFFTDraw_Line);
    c_fft_main->setAlign(alClient);

    GroupBox2 = new TGroupBox(this);
    GroupBox2->setBounds(211, 51, 310, 118);
    GroupBox2->setCaption("Wellenform ");

    c_paintBox_osc = new TPaintBox(GroupBox2);
    c_paintBox_osc->setAlign(alClient);
    c_paintBox_osc->setHint("Sync. = 10 Hz");
    c_paintBox_osc->OnPaint = [this](QObject* sender) { c_paintBox_oscPaint(sender); };

    a_openDev = new TAction(this);
    a_openDev->setCaption("&Open");
    a_openDev->OnExecute = [this](QObject* sender) { a_openDevExecute(sender); };
    a_closeDev = new TAction(this);
    a_closeDev->setCaption("&Close");
    // Closing and adding channels start out disabled because they need an open output;
    // a_openDevExecute and a_closeDevExecute switch these states together.
    a_closeDev->setEnabled(false);
    a_closeDev->OnExecute = [this](QObject* sender) { a_closeDevExecute(sender); };
    a_addPulse = new TAction(this);
    a_addPulse->setCaption("Add &Pulse");
    a_addPulse->setEnabled(false);
    a_addPulse->OnExecute = [this](QObject* sender) { a_addPulseExecute(sender); };
    // These two have no handler and no control: they do nothing.
    a_about = new TAction(this);
    a_about->setCaption("&About");
    a_exit = new TAction(this);
    a_exit->setCaption("E&xit");

    auto makeButton = [this](int left, int top, const char* caption, bool wrap) {
        auto* button = new TButton(this);
        button->setBounds(left, top, 73, 34);
        button->setWordWrap(wrap);
        button->setCaption(caption);
        return button;
    };
    Button4 = makeButton(8, 175, "Ausgang \u00f6ffnen", true);
    Button4->setAction(a_openDev);
    Button5 = makeButton(87, 175, "Ausgang schliessen", true);
    Button5->setAction(a_closeDev);
    Button3 = makeButton(166, 175, "Kanal hinzuf\u00fcgen", true);
    Button3->setAction(a_addPulse);
    Button1 = makeButton(367, 175, "Info", false);
    Button1->OnClick = [this](QObject* sender) { Button1Click(sender); };
    Button2 = makeButton(446, 175, "Beenden", false);
    Button2->OnClick = [this](QObject* sender) { Button2Click(sender); };

    c_statusBar_main = new TStatusBar(this);
    c_statusBar_main->AddPanel(70);

    c_timer_paint = new TTimer(this);
    // Runs only while the output is open. At 100 ms it repaints the waveform ten times a second,
    // the 10 Hz named in the view's hint.
    c_timer_paint->setEnabled(false);
    c_timer_paint->setInterval(100);
    c_timer_paint->OnTimer = [this](QObject* sender) { c_timer_paintTimer(sender); };

    // Capture controls: hidden; the stored settings drive the capture.
    c_checkBox_saveWav = new TCheckBox(this);
    c_checkBox_saveWav->setBounds(209, 4, 201, 17);
    c_checkBox_saveWav->setCaption("Save Generated Wave into File:");
    c_checkBox_saveWav->setVisible(false);
    c_checkBox_saveWav->OnClick = [this](QObject* sender) { c_checkBox_saveWavClick(sender); };
    c_edit_wav = new TEdit(this);
    c_edit_wav->setBounds(208, 24, 255, 21);
    c_edit_wav->setAnchors(akLeft | akTop | akRight);
    c_edit_wav->setVisible(false);
    c_edit_wav->OnChange = [this](QObject* sender) { c_edit_wavChange(sender); };
    c_button_browse = new TButton(this);
    c_button_browse->setBounds(464, 24, 29, 21);
    c_button_browse->setCaption("...");
    c_button_browse->setAnchors(akTop | akRight);
    c_button_browse->setVisible(false);
    c_button_browse->OnClick = [this](QObject* sender) { c_button_browseClick(sender); };
    c_saveDialog_wave = new TSaveDialog(this);
    c_saveDialog_wave->setFilter("WAV files (*.wav)|*.wav|All files (*.*)|*.*");
    c_saveDialog_wave->setOptions(ofOverwritePrompt | ofHideReadOnly | ofPathMustExist | ofEnableSizing);

    OnCreate = [this](QObject* sender) { formCreate(sender); };
    OnShow = [this](QObject* sender) { formShow(sender); };
    OnCloseQuery = [this](QObject* sender, bool& canClose) { formCloseQuery(sender, canClose); };
    OnDestroy = [this](QObject* sender) { formDestroy(sender); };
}

Tc_pg_main::~Tc_pg_main()
{
    // Normally formDestroy has released all of this; a plain delete must not leave threads
    // running that call into the destroyed window.
    if (waveOut != nullptr || mixer != nullptr)
        formDestroy(this);
}

// The list holds void pointers made from a Tc_form_pulse pointer, so they must be cast back to
// exactly that type. The class has several bases, and casting straight to one of them, such as
// ToneSynth, could yield a wrong address. Without a list, before formCreate or after formDestroy,
// the result is null.
Tc_form_pulse* Tc_pg_main::pulseAt(int32_t index) const
{
    return pulses != nullptr ? static_cast<Tc_form_pulse*>(pulses->get(index)) : nullptr;
}

// --- life ---------------------------------------------------------------------------------------

void Tc_pg_main::formCreate(QObject*)
{
    randomize();
    pulses = unaCreate<unaList>(uldt_ptr, false);
    f_config = unaCreate<unaIniFile>(f_settingsFile, "settings", 1000, true);

    listDevices();
    if (c_comboBox_device->Count() > 0)
        c_comboBox_device->setItemIndex(0);
    else
        a_openDev->setEnabled(false);

    // The callbacks are attached and the two devices linked here, while both are still closed, so
    // no audio flows before a_openDevExecute.
    mixer = unaCreate<unaWaveMixerDevice>(true, false, 10);
    mixer->setOnDataAvailable([this](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
        onMixerDataAvailable(sender, data, size);
    });
    waveOut = unaCreate<unaWaveOutDevice>(WAVE_MAPPER, false, false, 5);
    waveOut->setOnAfterChunkDone(
        [this](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) { onOutChunkDone(sender, data, size); });
    mixer->addConsumer(waveOut, true);
    mixer->followOutput(waveOut);
    waveOut->setSampling(samplesPerSecond, bitsPerSample, numChannels);
    mixer->setSampling(samplesPerSecond, bitsPerSample, numChannels);

    // Half the samples of one chunk: the waveform view draws only this first part of what
    // onOutChunkDone stores.
    f_samplesCount = (samplesPerSecond / defaultChunksPerSecond) >> 1;
}

void Tc_pg_main::listDevices()
{
    c_comboBox_device->Clear();
    const uint32_t count = unaWaveOutDevice::getDeviceCount();
    // Starts at -1 for the default output, so that entry exists even with no numbered device. With
    // two devices the ids are -1, 0 and 1 and the items carry 9, 10 and 11. The signed 64-bit
    // counter keeps the comparison with the unsigned count correct at -1.
    for (int64_t id = -1; id < int64_t(count); ++id) {
        const auto deviceID = static_cast<uint32_t>(id);
        WAVEOUTCAPS caps{};
        std::string name;
        if (unaWaveOutDevice::getCaps(deviceID, caps))
            name = deviceName(caps);
        // A device that cannot tell its name is still offered, under its number.
        if (name.empty())
            name = id < 0 ? std::string("Standardausgabe") : "Ger\u00e4t " + std::to_string(id);
        c_comboBox_device->AddItem(name, static_cast<int>(id) + deviceItemOffset);
    }
}

void Tc_pg_main::formShow(QObject*)
{
    // Capture settings.
    c_edit_wav->setText(f_config->get(keyWavFileName, std::string()));
    c_checkBox_saveWav->setChecked(f_config->get(keyWavEnabled, false));
    // Called directly so that the check box matches the loaded file name whether or not setText
    // reported a change.
    c_edit_wavChange(c_edit_wav);
    // Spectrum: the format of the played audio; silent bins vanish at once.
    c_fft_main->fft()->fft()->setFormat(samplesPerSecond, bitsPerSample, numChannels);
    c_fft_main->setFallback(0);
    // The view fills every pixel of its box itself.
    c_paintBox_osc->setOpaque(true);
}

// Playback ends before the settings are stored, and the close is never refused. Channels still
// sounding are freed at once, without the fade they get when their own window is closed.
void Tc_pg_main::formCloseQuery(QObject*, bool& canClose)
{
    a_closeDev->Execute();
    f_config->setValue(keyWavFileName, c_edit_wav->Text());
    f_config->setValue(keyWavEnabled, c_checkBox_saveWav->Checked());
    canClose = true;
}

void Tc_pg_main::formDestroy(QObject*)
{
    // Only the close stops the mixer's ticks and the output's notifications, which call into
    // this window and write to the output device; both must have stopped before anything goes.
    if (a_closeDev->Enabled())
        a_closeDev->Execute();
    // Set here as well, since the close above is skipped when the output is not open.
    f_noMoreFeed.store(true, std::memory_order_relaxed);

    // The channels give their streams back to the mixer, so they go while it exists.
    if (pulses != nullptr)
        destroyListedChannels();

    unaWaveOutDevice* out = waveOut;
    waveOut = nullptr;
    // The mixer lets go of the output before the output is freed, so it keeps no pointer to a dead
    // device.
    if (mixer != nullptr)
        mixer->followOutput(nullptr);
    unaFree(out);
    unaWaveMixerDevice* mix = mixer;
    // The members are cleared as their objects go; the destructor takes non-null device pointers
    // as the sign that this teardown has not run yet.
    mixer = nullptr;
    unaFree(mix);
    releaseWavWriter();

    // Freed after both devices, because the output's callback walks this list.
    unaList* list = pulses;
    pulses = nullptr;
    unaFree(list);
    unaIniFile* config = f_config;
    f_config = nullptr;
    unaFree(config);
}

void Tc_pg_main::destroyListedChannels()
{
    // Each channel unlists itself as it is destroyed, so index 0 is always the next one.
    while (pulses->count() > 0) {
        Tc_form_pulse* pulse = pulseAt(0);
        if (pulse != nullptr)
            pulse->Free();
    }
}

// --- playback -----------------------------------------------------------------------------------

void Tc_pg_main::a_openDevExecute(QObject*)
{
    const int item = c_comboBox_device->ItemIndex();
    // Undoes the offset added by listDevices: item 9 gives -1, which as an unsigned value is
    // WAVE_MAPPER, and item 10 gives device 0.
    waveOut->setDeviceId(static_cast<uint32_t>(c_comboBox_device->ItemValue(item) - deviceItemOffset));

    // Comes first because it may throw: at that point no device is open and the actions are
    // unchanged, so the user can simply try again. If the output then fails to open, the writer is
    // released before the error is thrown.
    openWavWriter();
    const MMRESULT result = waveOut->open(false, openTimeoutMs, 0, true);
    if (!mmNoError(result)) {
        releaseWavWriter();
        throw std::runtime_error("Error while opening waveOut device: \r\n" + waveOut->getErrorText(result));
    }

    a_openDev->setEnabled(false);
    mixer->open(false, openTimeoutMs, 0, true);
    c_fft_main->setActive(true);

    // The other states all derive from a_openDev: with it disabled, closing and adding become
    // available and the capture controls are locked, so the file cannot be changed during a
    // recording. a_closeDevExecute runs the same lines with the opposite outcome.
    a_closeDev->setEnabled(!a_openDev->Enabled());
    a_addPulse->setEnabled(a_closeDev->Enabled());
    c_button_browse->setEnabled(a_openDev->Enabled());
    c_edit_wav->setEnabled(a_openDev->Enabled());
    c_checkBox_saveWav->setEnabled(a_openDev->Enabled());

    // Feeding is allowed only now that both devices have been started.
    f_noMoreFeed.store(false, std::memory_order_relaxed);
    c_timer_paint->setEnabled(true);
}

void Tc_pg_main::a_closeDevExecute(QObject*)
{
    c_timer_paint->setEnabled(false);
    // Raised before the list is locked, so that later output callbacks return before they compete
    // for the lock. One that is already feeding holds the read lock, and the write lock below has
    // to wait for it.
    f_noMoreFeed.store(true, std::memory_order_relaxed);

    if (lockNonEmptyList(pulses, false, closeLockTimeoutMs)) {
        // Each channel's formDestroy calls removeItem on this same list while the write lock is
        // held here by the same thread.
        destroyListedChannels();
        unlockListWO(pulses);
    }

    // The mixer stops before the output it writes to. The WAV writer is released further down,
    // once the mixer's callback can no longer be using it.
    mixer->close(closeTimeoutMs);
    waveOut->close(closeTimeoutMs);
    c_fft_main->setActive(false);

    a_openDev->setEnabled(true);
    a_closeDev->setEnabled(!a_openDev->Enabled());
    a_addPulse->setEnabled(a_closeDev->Enabled());
    c_button_browse->setEnabled(a_openDev->Enabled());
    c_edit_wav->setEnabled(a_openDev->Enabled());
    c_checkBox_saveWav->setEnabled(a_openDev->Enabled());
    releaseWavWriter();

    c_paintBox_osc->Invalidate();
}

// Opens the capture file in the output's source format, or in the window's own format if there is
// none. Does nothing when capture is not ticked. On failure the writer is freed, wavWrite keeps
// its value and the exception also ends a_openDevExecute.
void Tc_pg_main::openWavWriter()
{
    if (!c_checkBox_saveWav->Checked())
        return;
    WAVEFORMATEX format{};
    const WAVEFORMATEX* played = waveOut->srcFormatExt();
    fillPCMFormat(format, played != nullptr ? played->nSamplesPerSec : samplesPerSecond,
                  played != nullptr ? played->wBitsPerSample : bitsPerSample,
                  played != nullptr ? played->nChannels : numChannels);
    auto* writer = unaCreate<unaRiffStream>(c_edit_wav->Text(), format, WAVE_FORMAT_PCM, nullptr);
    if (!mmNoError(writer->open(false, openTimeoutMs, 0, true))) {
        unaFree(writer);
        throw std::runtime_error("Error creating output WAVe file.");
    }
    // Published only after a successful open; the release store pairs with the acquire load in
    // onMixerDataAvailable, so the mixer's thread sees a fully opened writer.
    wavWrite.store(writer, std::memory_order_release);
}

// The exchange makes repeated calls harmless: the second one finds null and returns. It does not
// wait for a write in progress, so callers must have the mixer stopped, or not yet started, before
// they call this.
void Tc_pg_main::releaseWavWriter()
{
    unaRiffStream* writer = wavWrite.exchange(nullptr, std::memory_order_acq_rel);
    if (writer == nullptr)
        return;
    writer->close(closeTimeoutMs);
    unaFree(writer);
}

void Tc_pg_main::a_addPulseExecute(QObject*)
{
    auto* pulse = createForm<Tc_form_pulse>(this);
    // Placed by the windows the user sees: one that fades out is hidden already, although it
    // stays listed (and fed) for its fade. The new window is counted as well.
    int k = 0;
    // Walked without a lock because channels are added and removed on the UI thread, where this
    // handler runs; the feeding thread only reads the list.
    for (int32_t i = 0; i < pulses->count(); ++i) {
        const Tc_form_pulse* listed = pulseAt(i);
        if (listed != nullptr && !listed->isFadingOut())
            ++k;
    }
    // The first visible channel (k = 1) sits directly below the main window at its left edge. The
    // third (k = 3) is two steps further right and two pixels lower.
    pulse->setLeft(Left() + (k - 1) * channelWindowStep);
    pulse->setTop(Top() + Height() + (k - 1));
    pulse->Show();
}

// Runs on the output's notification thread, so it must stay short and touch no controls.
void Tc_pg_main::onOutChunkDone(unaMsAcmStreamDevice*, const void* data, uint32_t size)
{
    // Also while closing: the pipe keeps only the latest block, and only while it is on.
    c_fft_main->fft()->write(data, size, nullptr);

    const auto* samples = static_cast<const int16_t*>(data);
    // Two bytes per sample: 1764 bytes give 882 samples. The cap keeps a larger chunk inside the
    // buffer, and a shorter one leaves the older samples behind it in place.
    const uint32_t count = std::min<uint32_t>(size / 2, sampleBufferSize);
    for (uint32_t i = 0; i < count; ++i)
        f_samples1[i].store(samples[i], std::memory_order_relaxed);

    if (f_noMoreFeed.load(std::memory_order_relaxed))
        return;
    // With an empty list, or when the lock is not obtained, this round of feeding is skipped. The
    // read lock is held across the whole loop, so a channel being destroyed waits in removeItem
    // until its feed is over and cannot vanish in the middle of it.
    if (!lockNonEmptyList(pulses, true, feedLockTimeoutMs))
        return;
    const int32_t channels = pulses->count();
    for (int32_t i = 0; i < channels; ++i) {
        Tc_form_pulse* pulse = pulseAt(i);
        if (pulse != nullptr)
            feedChannel(*pulse, this);
    }
    unlockListRO(pulses);
}

// Called from the mixer's side while it runs. Writing needs both the flag, which follows the check
// box, and a writer, which exists only if capture was ticked when the output was opened.
void Tc_pg_main::onMixerDataAvailable(unaMsAcmStreamDevice*, const void* data, uint32_t size)
{
    if (!f_saveToWav.load(std::memory_order_relaxed))
        return;
    if (unaRiffStream* writer = wavWrite.load(std::memory_order_acquire))
        writer->write(data, size);
}

// --- buttons ------------------------------------------------------------------------------------

void Tc_pg_main::Button1Click(QObject*)
{
    showMessageBox(infoText, "Information", mbiInformation);
}

void Tc_pg_main::Button2Click(QObject*)
{
    Close();
}

// --- waveform view ------------------------------------------------------------------------------

void Tc_pg_main::c_timer_paintTimer(QObject*)
{
    c_paintBox_osc->Invalidate();
}

void Tc_pg_main::c_paintBox_oscPaint(QObject*)
{
    f_paintBusy = true;
    // Takes a copy first, so the drawing below works on values that no longer change. The samples
    // are loaded one by one, so a copy made during a callback may join parts of two chunks, which
    // matters little for a display.
    for (uint32_t i = 0; i < f_samplesCount; ++i)
        f_samples2[i] = f_samples1[i].load(std::memory_order_relaxed);

    TCanvas& canvas = c_paintBox_osc->Canvas();
    canvas.setBrushColor(oscBackground);
    // The form's client area is larger than the box, so this covers every pixel of it, as the
    // opaque setting from formShow demands.
    canvas.FillRect(TRect{0, 0, ClientWidth(), ClientHeight()});
    if (f_samplesCount > 0) {
        // Spreads the samples over the full width. With 300 pixels and 400 samples the step is
        // 0.75, so samples 0 and 1 share column 0 and sample 2 lands in column 1. Keeping x as a
        // double preserves the fractions between dots.
        const double xStep = double(c_paintBox_osc->Width()) / f_samplesCount;
        // The full 16-bit range maps to the box height, with positive samples upwards. At a height
        // of 100, silence lies on row 50 and a sample of 16384 on row 25.
        const double yScale = double(c_paintBox_osc->Height()) / 65536.0;
        const double centre = double(c_paintBox_osc->Height()) / 2.0;
        double x = 0.0;
        for (uint32_t i = 0; i < f_samplesCount; ++i) {
            canvas.setPixel(int(x), int(centre - f_samples2[i] * yScale), oscDot);
            x += xStep;
        }
    }
    f_paintBusy = false;
}

// --- capture ------------------------------------------------------------------------------------

void Tc_pg_main::c_checkBox_saveWavClick(QObject*)
{
    // Mirrors the check box in an atomic, because the mixer's callback must not read a control
    // from its own thread.
    f_saveToWav.store(c_checkBox_saveWav->Checked(), std::memory_order_relaxed);
}

void Tc_pg_main::c_edit_wavChange(QObject*)
{
    // A name that is empty or only blanks disables the box but leaves its tick as it was.
    c_checkBox_saveWav->setEnabled(!trimmed(c_edit_wav->Text()).empty());
}

void Tc_pg_main::c_button_browseClick(QObject*)
{
    const std::string name = c_edit_wav->Text();
    const size_t slash = name.find_last_of('/');
    // "/music/a.wav" starts the dialog in "/music". A name without a slash, or with its only slash
    // in front, gives an empty folder, and the dialog's initial folder is then left alone.
    const std::string dir = trimmed(slash == std::string::npos ? std::string() : name.substr(0, slash));
    if (!dir.empty())
        c_saveDialog_wave->setInitialDir(dir);
    if (c_saveDialog_wave->Execute())
        c_edit_wav->setText(c_saveDialog_wave->FileName());
}
