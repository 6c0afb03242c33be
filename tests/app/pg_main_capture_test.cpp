// WAV capture and its settings: the settings file drives the hidden capture controls, an open
// with capture on writes every mixed chunk into a valid WAV file, and the settings go back
// unchanged when the window closes.

#include "app_support.h"

#include "audio/unaRiffStream.h"
#include "audio/unaWaveMixerDevice.h"
#include "audio/unaWaveOutDevice.h"
#include "core/unaIniFile.h"
#include "toolkit/TSaveDialog.h"

#include <QFile>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file that can't be opened gives the same empty result as an empty file. Callers that need a
// real WAV file notice through wavData, which refuses anything under 44 bytes.
Bytes readFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    return Bytes(data.begin(), data.end());
}

// Each byte is widened to unsigned before the shift, since a high byte of 0x80 or more would
// overflow a signed int. The bytes 44 AC 00 00 give 0xAC44 = 44100. The caller must make sure that
// four bytes exist at this offset.
uint32_t le32(const Bytes& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

uint16_t le16(const Bytes& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Checks the 44-byte header of a 16-bit mono 44100 Hz PCM file and returns its data.
std::optional<Bytes> wavData(const Bytes& file)
{
    // The length is tested first, so the comparisons and the reads further down stay inside the
    // buffer.
    if (file.size() < 44 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(&file[8], "WAVE", 4) != 0 ||
        std::memcmp(&file[12], "fmt ", 4) != 0 || std::memcmp(&file[36], "data", 4) != 0) {
        // A fatal assertion can't be used in a function that returns a value. The failure is
        // recorded here, and the empty optional lets the caller stop.
        ADD_FAILURE() << "not a 44-byte-header WAV file (" << file.size() << " bytes)";
        return std::nullopt;
    }
    // The RIFF size leaves out the first 8 bytes, the tag and the size field itself. Matching it
    // against the real length shows that the header was brought up to date after the last write.
    EXPECT_EQ(le32(file, 4), file.size() - 8) << "RIFF size";
    EXPECT_EQ(le32(file, 16), 16u);
    EXPECT_EQ(le16(file, 20), 1u) << "PCM";
    EXPECT_EQ(le16(file, 22), 1u) << "mono";
    EXPECT_EQ(le32(file, 24), 44100u);
    // Bytes per second: 44100 samples of 2 bytes each.
    EXPECT_EQ(le32(file, 28), 88200u);
    EXPECT_EQ(le16(file, 32), 2u);
    EXPECT_EQ(le16(file, 34), 16u);
    EXPECT_EQ(le32(file, 40), file.size() - 44) << "data size";
    // A file with only a header gives an empty vector, which is not the same as the empty optional
    // for a bad file.
    return Bytes(file.begin() + 44, file.end());
}

// Settings written before the window is made.
class Capture : public MainWindowFixture {
protected:
    // Derived fixtures change wavName or enabled first and then call this version, which works out
    // the path and writes the settings from them.
    void prepareSettings() override
    {
        // An empty name must stay empty; joined to the folder it would become the folder's own
        // path.
        wavPath = wavName.empty() ? std::string() : dir.filePath(QString::fromStdString(wavName)).toStdString();
        unaIniFile ini(iniPath, "settings", 1000, true);
        ini.setValue("wav_write.file.name", wavPath);
        ini.setValue("wav_write.enabled", enabled);
        // The raw bytes are kept, so a later comparison also notices a changed order or layout,
        // not just changed values.
        iniBefore = readFile(iniPath);
    }

    /// Closes the window as the user would; afterwards the settings can be read back.
    void closeWindow()
    {
        // The window is gone after this, so the tests look only at files from here on.
        main->Close();
        main->Free();
    }

    std::string wavName = "capture.wav";
    bool enabled = true;
    std::string wavPath;
    Bytes iniBefore;
};

class CaptureMissingFolder : public Capture {
protected:
    void prepareSettings() override
    {
        // Set before the base version runs, because that derives the path from it. Neither folder
        // in this name is created, so the file can't be either.
        wavName = "no-such-folder/deeper/capture.wav";
        Capture::prepareSettings();
    }
};

class CaptureBlankName : public Capture {
protected:
    void prepareSettings() override
    {
        wavName.clear();
        Capture::prepareSettings();
    }
};

class CaptureOff : public Capture {
protected:
    void prepareSettings() override
    {
        enabled = false;
        Capture::prepareSettings();
    }
};

// Records the chunks the mixer hands on, and those the output device queues, for one open.
struct ChunkTap {
    // Guards both lists while the handlers run. The test reads them without it, but only after the
    // output has been closed.
    std::mutex lock;
    std::vector<Bytes> mixed;
    std::vector<Bytes> queued;

    // Call this before the output is opened, and keep the tap alive until it is closed, because
    // both handlers hold a pointer to it. The mixer's handler wraps the window's own one, so
    // capture and playback go on as usual.
    void attach(Tc_pg_main& main)
    {
        // Both handlers run on the mixer's timer thread; they are set while the mixer is closed.
        const unaWaveDataEvent capture = main.mixer->onDataAvailable();
        main.mixer->setOnDataAvailable([this, capture](unaMsAcmStreamDevice* sender, const void* data, uint32_t size) {
            {
                // Held only for the copy. The window's handler called next passes the chunk on to
                // the output, whose feed handler below locks the same mutex on the same thread;
                // holding it across that call would deadlock.
                std::lock_guard<std::mutex> hold(lock);
                mixed.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
            }
            capture(sender, data, size);
        });
        main.waveOut->setOnAfterChunkFeed([this](unaMsAcmStreamDevice*, const void* data, uint32_t size) {
            std::lock_guard<std::mutex> hold(lock);
            queued.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        });
    }
};

} // namespace

TEST_F(Capture, TheSettingsFillTheHiddenControlsAtShow)
{
    EXPECT_EQ(main->c_edit_wav->Text(), wavPath);
    EXPECT_TRUE(main->c_checkBox_saveWav->Checked());
    EXPECT_TRUE(main->c_checkBox_saveWav->isEnabled());
    EXPECT_TRUE(main->f_saveToWav.load());
    EXPECT_EQ(main->c_checkBox_saveWav->Caption(), "Save Generated Wave into File:");
    EXPECT_EQ(main->c_button_browse->Caption(), "...");
    EXPECT_EQ(main->wavWrite.load(), nullptr);
}

TEST_F(Capture, PlayingWritesExactlyTheMixIntoAValidFile)
{
    ChunkTap tap;
    tap.attach(*main);
    ASSERT_TRUE(openOutput());
    ASSERT_NE(main->wavWrite.load(), nullptr);
    EXPECT_FALSE(main->c_checkBox_saveWav->isEnabled());
    EXPECT_FALSE(main->c_edit_wav->isEnabled());
    EXPECT_FALSE(main->c_button_browse->isEnabled());
    Tc_form_pulse* pulse = addChannel();
    ASSERT_NE(pulse, nullptr);
    pulse->c_trackBar_dial->setPosition(60);
    runEventsFor(1000);
    // Finishes the file and ends the delivery of chunks, so the file and both lists are final from
    // here on.
    main->a_closeDev->Execute();
    EXPECT_EQ(main->wavWrite.load(), nullptr);
    EXPECT_TRUE(main->c_checkBox_saveWav->isEnabled());

    const std::optional<Bytes> data = wavData(readFile(wavPath));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size() % 1764, 0u);
    // About one second was played: 50 chunks, give or take the start-up and a slow machine.
    EXPECT_GE(data->size(), 20u * 1764);

    Bytes mixed;
    for (const Bytes& chunk : tap.mixed)
        mixed.insert(mixed.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(*data, mixed) << "the file holds every mixed chunk, in order, and nothing else";
    bool heard = false;
    // Goes through the samples two bytes at a time. Silence is all zeros, so a single nonzero byte
    // is enough.
    for (size_t i = 0; i + 1 < mixed.size(); i += 2)
        heard = heard || mixed[i] != 0 || mixed[i + 1] != 0;
    EXPECT_TRUE(heard) << "the channel's tone is in the file";

    // Every chunk the output device queued came from that mix, in the same order (a chunk may
    // be queued twice to bridge a near-underrun, or be dropped when the device is full).
    size_t next = 0;
    // Here next is the index of the first mixed chunk not yet matched. With A B C mixed and A A C
    // queued, the first A moves it to 1, the second A equals the chunk before it and is let
    // through, and C skips the dropped B and moves it to 3. It never goes back, so a chunk out of
    // order runs to the end and fails.
    for (size_t q = 0; q < tap.queued.size(); ++q) {
        const Bytes& chunk = tap.queued[q];
        if (next > 0 && chunk == tap.mixed[next - 1])
            continue;
        while (next < tap.mixed.size() && tap.mixed[next] != chunk)
            ++next;
        ASSERT_LT(next, tap.mixed.size()) << "queued chunk " << q << " is not in the file";
        ++next;
    }
    // Without this the loop above would also pass if nothing had been queued at all.
    EXPECT_GT(tap.queued.size(), 0u);
}

// The first open leaves a file with sound in it. The second adds no data, so anything found after
// the header would be left over from the first.
TEST_F(Capture, OpeningAgainStartsTheFileOver)
{
    ASSERT_TRUE(openOutput());
    addChannel();
    runEventsFor(600);
    main->a_closeDev->Execute();
    const size_t first = readFile(wavPath).size();
    ASSERT_GT(first, 44u);

    ASSERT_TRUE(openOutput());
    main->a_closeDev->Execute(); // no channel: the mixer delivers nothing
    const std::optional<Bytes> data = wavData(readFile(wavPath));
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->empty());
}

TEST_F(Capture, TheSettingsAreStoredBackUnchangedAtExit)
{
    ASSERT_TRUE(openOutput());
    addChannel();
    runEventsFor(100);
    closeWindow(); // closes the output first, then stores
    EXPECT_EQ(readFile(iniPath), iniBefore);
    unaIniFile ini(iniPath, "settings", 1000, true);
    // The fallbacks "?" and false differ from the stored values, so a missing key can't pass for a
    // correct one.
    EXPECT_EQ(ini.get("wav_write.file.name", std::string("?")), wavPath);
    EXPECT_TRUE(ini.get("wav_write.enabled", false));
    // The capture was finished before the settings were stored.
    EXPECT_TRUE(wavData(readFile(wavPath)).has_value());
}

TEST_F(Capture, AnOutputThatRefusesReleasesTheWriter)
{
    MessageBoxRecorder boxes;
    // The item's data is the device number to open. A number 50 past the device count belongs to
    // no device, so the open is refused.
    main->c_comboBox_device->setItemData(0, int(unaWaveOutDevice::getDeviceCount()) + 50);
    main->a_openDev->Execute();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    // Finding the text at position 0 means that the message starts with it; what follows the line
    // break is left open.
    EXPECT_EQ(boxes.boxes[0].text.rfind("Error while opening waveOut device: \r\n", 0), 0u);
    EXPECT_EQ(main->wavWrite.load(), nullptr);
    EXPECT_FALSE(main->isOutputOpen());
    // The writer was closed properly: a valid file without data.
    const std::optional<Bytes> data = wavData(readFile(wavPath));
    // The capture file is there even though the device refused, so the writer is created before
    // the device is tried and has to be closed again on this path.
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->empty());
}

// The file comes before the devices: when it can't be created, neither the output nor the mixer
// may be left open, and the open action stays enabled for another try.
TEST_F(CaptureMissingFolder, AFileThatCannotBeCreatedKeepsTheOutputClosed)
{
    MessageBoxRecorder boxes;
    main->Button4->Click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Error creating output WAVe file.");
    EXPECT_EQ(boxes.boxes[0].caption, velmoraApplicationTitle);
    EXPECT_EQ(boxes.boxes[0].icon, mbiError);
    EXPECT_EQ(main->wavWrite.load(), nullptr);
    EXPECT_FALSE(main->isOutputOpen());
    EXPECT_TRUE(main->a_openDev->Enabled());
    EXPECT_FALSE(main->waveOut->isOpen());
    EXPECT_FALSE(main->mixer->isOpen());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(wavPath)));
}

// The switch is enabled only while the name has something other than spaces in it. Its check mark
// is independent of that, so it can be checked and disabled at once, and the open still tries to
// capture.
TEST_F(CaptureBlankName, TheSwitchNeedsAFileNameButIsFreedAgainByAClose)
{
    EXPECT_TRUE(main->c_checkBox_saveWav->Checked());
    EXPECT_FALSE(main->c_checkBox_saveWav->isEnabled());
    main->c_edit_wav->setText("   ");
    EXPECT_FALSE(main->c_checkBox_saveWav->isEnabled());
    main->c_edit_wav->setText(" x.wav ");
    EXPECT_TRUE(main->c_checkBox_saveWav->isEnabled());
    main->c_edit_wav->setText("");
    EXPECT_FALSE(main->c_checkBox_saveWav->isEnabled());

    // Checked with an empty name: the open fails on the file.
    MessageBoxRecorder boxes;
    main->a_openDev->Execute();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Error creating output WAVe file.");

    // A disabled control can still be changed from code. With capture off, the empty name no
    // longer stands in the way of the open.
    main->c_checkBox_saveWav->setChecked(false);
    ASSERT_TRUE(openOutput());
    main->a_closeDev->Execute();
    EXPECT_TRUE(main->c_checkBox_saveWav->isEnabled()) << "a close enables it even without a name";
}

TEST_F(CaptureOff, NothingIsWrittenWithCaptureOff)
{
    EXPECT_FALSE(main->c_checkBox_saveWav->Checked());
    EXPECT_FALSE(main->f_saveToWav.load());
    ASSERT_TRUE(openOutput());
    EXPECT_EQ(main->wavWrite.load(), nullptr);
    addChannel();
    runEventsFor(200);
    main->a_closeDev->Execute();
    EXPECT_FALSE(QFile::exists(QString::fromStdString(wavPath)));
    closeWindow();
    EXPECT_EQ(readFile(iniPath), iniBefore);
}

TEST_F(Capture, BrowseStartsInTheFilesFolderAndTakesTheChosenName)
{
    std::string initialDir;
    // The hook answers in place of the user: a string is the chosen name, an empty optional is a
    // cancel. It is shared by all dialogs, so the previous one is kept and put back at the end;
    // this one also refers to a local of the test.
    const TSaveDialog::ExecuteHook previous =
        TSaveDialog::setExecuteHook([&](const TSaveDialog& dialog) -> std::optional<std::string> {
            initialDir = dialog.InitialDir();
            EXPECT_EQ(dialog.Filter(), "WAV files (*.wav)|*.wav|All files (*.*)|*.*");
            EXPECT_TRUE(dialog.Options() & ofOverwritePrompt);
            EXPECT_TRUE(dialog.Options() & ofPathMustExist);
            return std::string("/tmp/chosen");
        });
    main->c_button_browse->Click();
    // The dialog starts in the folder part of the name already in the edit.
    EXPECT_EQ(initialDir, dir.path().toStdString());
    EXPECT_EQ(main->c_edit_wav->Text(), "/tmp/chosen"); // no extension added

    TSaveDialog::setExecuteHook([](const TSaveDialog&) -> std::optional<std::string> { return std::nullopt; });
    main->c_button_browse->Click();
    EXPECT_EQ(main->c_edit_wav->Text(), "/tmp/chosen"); // cancelled
    TSaveDialog::setExecuteHook(previous);
}
