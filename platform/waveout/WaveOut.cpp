/*
 * Offers wave output as free functions over a device table and stream objects. The table is built
 * on first use from PortAudio's outputs plus a silent device at the end, and device numbers are
 * indexes into it. waveOutOpen checks flags, device and format, then creates and starts the
 * matching stream, whose pointer is the handle. Playback calls pass through that handle until
 * waveOutClose deletes the stream, while preparing and unpreparing change just the flags in the
 * caller's header.
 */
#include "platform/waveout/WaveOut.h"

#include "platform/waveout/PortAudioWaveOut.h"
#include "platform/waveout/SilentWaveOut.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t CallbackKindMask = 0x00070000;
constexpr uint32_t WaveAllowSync = 0x0002;
// WaveAllowSync, WAVE_MAPPED and WAVE_FORMAT_DIRECT are accepted but change nothing in
// waveOutOpen. The whole callback mask is let through here because the kind is checked separately.
constexpr uint32_t KnownOpenFlags =
    WAVE_FORMAT_QUERY | WaveAllowSync | WAVE_MAPPED | WAVE_FORMAT_DIRECT | CallbackKindMask;
constexpr size_t MaxNameLength = 31;

const char16_t SilentName[] = u"Stumm (keine Tonausgabe)";
const char16_t MapperName[] = u"Standardausgabe des Systems";

struct DeviceEntry {
    bool silent = false;
    int paIndex = -1;
    std::u16string name;
    uint16_t numChannels = 0;
    uint32_t driverVersion = 0;
};

struct DeviceTable {
    std::vector<DeviceEntry> devices;
    // Index into devices that WAVE_MAPPER stands for.
    uint32_t mapperTarget = 0;
};

/// UTF-8 to UTF-16; broken sequences become U+FFFD, control characters spaces.
std::u16string decodeUtf8(const std::string& text)
{
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        // Bytes 0x80 to 0xC1 and from 0xF5 up match no branch, as they cannot begin a valid
        // sequence; they stay U+FFFD with length 1.
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c < 0xE0) {
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            len = 3;
        } else if (c >= 0xF0 && c < 0xF5) {
            len = 4;
        }
        if (len > 1) {
            bool ok = i + len <= text.size();
            // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. E2 82 AC
            // starts with 2, becomes 0x82 and then 0x20AC, the euro sign.
            uint32_t v = c & (0xFF >> (len + 1));
            for (size_t k = 1; ok && k < len; ++k) {
                const auto cc = static_cast<unsigned char>(text[i + k]);
                ok = (cc & 0xC0) == 0x80;
                v = (v << 6) | (cc & 0x3F);
            }
            // The smallest code point that needs this length. Longer spellings of smaller values
            // are refused: E0 80 80 decodes to 0, below 0x800.
            const uint32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            // On failure just the lead byte is consumed and the next byte is decoded afresh, so E2
            // 41 gives U+FFFD followed by "A" and no good character is swallowed.
            if (ok && v >= minimum && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF))
                cp = v;
            else
                len = 1;
        }
        i += len;
        if (cp < 0x20 || cp == 0x7F)
            cp = u' ';
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600: the upper ten bits 0x3D give D83D, the lower ten 0x200 give
            // DE00.
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
    }
    return out;
}

/// At most max UTF-16 units, never ending in half a surrogate pair, without trailing spaces.
std::u16string clip(std::u16string name, size_t max)
{
    if (name.size() > max) {
        name.resize(max);
        if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF)
            name.pop_back();
    }
    while (!name.empty() && name.back() == u' ')
        name.pop_back();
    return name;
}

std::u16string numberText(size_t n)
{
    std::u16string s;
    // The body runs at least once, so 0 gives "0" and not an empty string.
    do {
        s.insert(s.begin(), char16_t(u'0' + n % 10));
        n /= 10;
    } while (n);
    return s;
}

/// A readable name of at most 31 characters that no other entry has.
std::u16string uniqueName(const std::string& raw, size_t position, const std::vector<DeviceEntry>& taken)
{
    std::u16string base = clip(decodeUtf8(raw), MaxNameLength);
    size_t first = 0;
    while (first < base.size() && base[first] == u' ')
        ++first;
    base.erase(0, first);
    // Reached when the raw name is empty or nothing but spaces and control characters. position
    // counts from 0, the number shown from 1.
    if (base.empty())
        base = u"Ausgabe " + numberText(position + 1);
    auto isTaken = [&](const std::u16string& name) {
        // The two fixed names are reserved here because neither is in taken: the silent entry is
        // added last and the mapper has no entry.
        if (name == SilentName || name == MapperName)
            return true;
        for (const DeviceEntry& e : taken)
            if (e.name == name)
                return true;
        return false;
    };
    std::u16string name = base;
    // Each try starts from base again, so suffixes do not pile up. For " (2)", 4 units long, base
    // is cut to 27 to keep the total within 31. The loop ends because taken is finite and the
    // number keeps growing.
    for (size_t n = 2; isTaken(name); ++n) {
        const std::u16string suffix = u" (" + numberText(n) + u")";
        name = clip(base, MaxNameLength - suffix.size()) + suffix;
    }
    return name;
}

DeviceTable buildTable()
{
    DeviceTable table;
    const char* mode = std::getenv("VELMORA_AUDIO");
    // With VELMORA_AUDIO set to "silent", PortAudio is not asked for its version or devices, and
    // the table holds the silent entry alone.
    const bool silentOnly = mode && std::strcmp(mode, "silent") == 0;
    int defaultIndex = -1;
    if (!silentOnly) {
        const uint32_t version = PortAudioWaveOut::version();
        for (const PortAudioOutputInfo& info : PortAudioWaveOut::outputDevices()) {
            DeviceEntry e;
            e.paIndex = info.paIndex;
            // With the host API in front, ALSA's "jack" and JACK's "system", or ALSA's "pulse" and
            // "pipewire", say which way the sound goes.
            e.name = uniqueName(info.hostApi + ": " + info.name, table.devices.size(), table.devices);
            e.numChannels = uint16_t(info.maxChannels > 0xFFFF ? 0xFFFF : info.maxChannels);
            e.driverVersion = version;
            // Read before the push_back, when the size is still the index this entry is about to
            // get.
            if (info.isDefault)
                defaultIndex = int(table.devices.size());
            table.devices.push_back(std::move(e));
        }
    }
    DeviceEntry silent;
    silent.silent = true;
    silent.name = SilentName;
    silent.numChannels = SilentWaveOut::MaxChannels;
    silent.driverVersion = 0x0100;
    // Added in every case, so the table is never empty; waveOutGetSilentDeviceId relies on this
    // entry being the last.
    table.devices.push_back(std::move(silent));
    // Without a default output the mapper falls back to the silent device, so opening WAVE_MAPPER
    // still finds an entry.
    table.mapperTarget = defaultIndex >= 0 ? uint32_t(defaultIndex) : uint32_t(table.devices.size() - 1);
    return table;
}

const DeviceTable& deviceTable()
{
    // Built once, with concurrent first callers waiting for it, and constant afterwards. Device
    // numbers and the pointers from findDevice therefore stay valid, and outputs that appear later
    // are not picked up.
    static const DeviceTable table = buildTable();
    return table;
}

/// The entry for deviceId (the mapper resolved), or null.
const DeviceEntry* findDevice(uint32_t deviceId)
{
    const DeviceTable& table = deviceTable();
    if (deviceId == WAVE_MAPPER)
        deviceId = table.mapperTarget;
    return deviceId < table.devices.size() ? &table.devices[deviceId] : nullptr;
}

} // namespace

uint32_t loadWaveHeaderFlags(const WAVEHDR& header)
{
    // Acquire pairs with the release in storeWaveHeaderFlags: a thread that sees a flag also sees
    // what was written before it was set. The const_cast is there for atomic_ref; the load does
    // not modify the header.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(header.dwFlags)).load(std::memory_order_acquire);
}

void storeWaveHeaderFlags(WAVEHDR& header, uint32_t flags)
{
    std::atomic_ref<uint32_t>(header.dwFlags).store(flags, std::memory_order_release);
}

uint32_t waveOutGetNumDevs()
{
    return uint32_t(deviceTable().devices.size());
}

uint32_t waveOutGetSilentDeviceId()
{
    return uint32_t(deviceTable().devices.size() - 1);
}

uint32_t waveOutGetMapperTarget()
{
    return deviceTable().mapperTarget;
}

MMRESULT waveOutGetDevCaps(uint32_t deviceId, WAVEOUTCAPS* caps)
{
    if (!caps)
        return MMSYSERR_INVALPARAM;
    const DeviceEntry* device = findDevice(deviceId);
    if (!device)
        return MMSYSERR_BADDEVICEID;
    std::memset(caps, 0, sizeof *caps);
    // The mapper reports its own name but the channels and version of its target. The conditional
    // yields a temporary string, which the reference keeps alive to the end of the function.
    const std::u16string& name = deviceId == WAVE_MAPPER ? std::u16string(MapperName) : device->name;
    const size_t n = name.size() < MaxNameLength ? name.size() : MaxNameLength;
    // Copies no terminator; the zeros from the memset above end the name.
    std::memcpy(caps->szPname, name.data(), n * sizeof(char16_t));
    caps->wChannels = device->numChannels;
    caps->vDriverVersion = device->driverVersion;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetErrorText(MMRESULT code, std::string& text)
{
    switch (code) {
    case MMSYSERR_NOERROR:
        text = "no error";
        break;
    case MMSYSERR_ERROR:
        text = "the wave-out service failed for an unspecified reason";
        break;
    case MMSYSERR_BADDEVICEID:
        text = "there is no output device with this number";
        break;
    case MMSYSERR_NOTENABLED:
        text = "the audio driver could not be enabled";
        break;
    case MMSYSERR_ALLOCATED:
        text = "the output device is in use and cannot be opened";
        break;
    case MMSYSERR_INVALHANDLE:
        text = "the output handle is not valid";
        break;
    case MMSYSERR_NODRIVER:
        text = "no audio driver is available, or the sound system does not answer";
        break;
    case MMSYSERR_NOMEM:
        text = "not enough memory, or too many buffers queued";
        break;
    case MMSYSERR_NOTSUPPORTED:
        text = "the output device does not support this operation";
        break;
    case MMSYSERR_BADERRNUM:
        text = "the result code is not known";
        break;
    case MMSYSERR_INVALFLAG:
        text = "an unknown flag was passed";
        break;
    case MMSYSERR_INVALPARAM:
        text = "a parameter was missing or out of range";
        break;
    case MMSYSERR_HANDLEBUSY:
        text = "the output is busy on another thread, for example in its callback";
        break;
    case WAVERR_BADFORMAT:
        text = "the output device cannot play this wave format";
        break;
    case WAVERR_STILLPLAYING:
        text = "buffers are still queued on the output device";
        break;
    case WAVERR_UNPREPARED:
        text = "the buffer header has not been prepared";
        break;
    default:
        // An unknown code leaves text empty and is reported through the result. MMSYSERR_BADERRNUM
        // passed in as the code is a known one and succeeds with its own text.
        text.clear();
        return MMSYSERR_BADERRNUM;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutOpen(HWAVEOUT* handle, uint32_t deviceId, const WAVEFORMATEX* format, WaveOutCallback callback,
                     uintptr_t instance, uint32_t flags)
{
    const bool query = flags & WAVE_FORMAT_QUERY;
    // Cleared before any check, so that every failed open leaves a null handle. A query leaves the
    // caller's handle untouched.
    if (handle && !query)
        *handle = nullptr;
    if (flags & ~KnownOpenFlags)
        return MMSYSERR_INVALFLAG;
    const uint32_t callbackKind = flags & CallbackKindMask;
    if (callbackKind != 0 && callbackKind != CALLBACK_FUNCTION)
        return MMSYSERR_INVALFLAG;
    if (callbackKind == CALLBACK_FUNCTION && !callback)
        return MMSYSERR_INVALPARAM;
    // A callback passed without CALLBACK_FUNCTION is ignored, not rejected.
    if (callbackKind == 0)
        callback = nullptr;

    const DeviceEntry* device = findDevice(deviceId);
    if (!device)
        return MMSYSERR_BADDEVICEID;
    WaveOutLayout layout;
    MMRESULT r = describeWaveOutFormat(format, layout);
    if (r != MMSYSERR_NOERROR)
        return r;

    // A query ends here without creating a stream, which is why the handle may be null up to this
    // point.
    if (query)
        return device->silent ? SilentWaveOut::checkLayout(layout)
                              : PortAudioWaveOut::checkFormat(device->paIndex, layout);
    if (!handle)
        return MMSYSERR_INVALPARAM;

    WaveOutStream* stream = nullptr;
    if (device->silent) {
        // The constructor does not check the layout, so unsuitable channel counts and rates must
        // be turned away before it runs.
        r = SilentWaveOut::checkLayout(layout);
        if (r != MMSYSERR_NOERROR)
            return r;
        stream = new (std::nothrow) SilentWaveOut(layout, callback, instance);
        if (!stream)
            return MMSYSERR_NOMEM;
    } else {
        PortAudioWaveOut* pa = nullptr;
        r = PortAudioWaveOut::create(device->paIndex, layout, callback, instance, pa);
        if (r != MMSYSERR_NOERROR)
            return r;
        stream = pa;
    }
    r = stream->start();
    if (r != MMSYSERR_NOERROR) {
        // A stream that did not start is not handed out, so it is destroyed here and *handle keeps
        // the null from above.
        delete stream;
        return r;
    }
    *handle = stream;
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT handle)
{
    if (!handle)
        return MMSYSERR_INVALHANDLE;
    const MMRESULT r = handle->close();
    // Deleted on success alone: after a refused close the handle stays valid and the caller can
    // try again. After a successful one it must not be used any more.
    if (r == MMSYSERR_NOERROR)
        delete handle;
    return r;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT handle, WAVEHDR* header)
{
    if (!handle)
        return MMSYSERR_INVALHANDLE;
    // A null lpData is accepted for a buffer of length 0.
    if (!header || (header->dwBufferLength > 0 && !header->lpData))
        return MMSYSERR_INVALPARAM;
    const uint32_t flags = loadWaveHeaderFlags(*header);
    if (flags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    // WHDR_DONE is cleared so that the end of an earlier playback is not taken for the end of the
    // next. Other flags are kept, and preparing twice is harmless.
    storeWaveHeaderFlags(*header, (flags | WHDR_PREPARED) & ~WHDR_DONE);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT handle, WAVEHDR* header)
{
    if (!handle)
        return MMSYSERR_INVALHANDLE;
    if (!header)
        return MMSYSERR_INVALPARAM;
    const uint32_t flags = loadWaveHeaderFlags(*header);
    // A queued header still belongs to the stream, so its flags are left alone until it has been
    // returned.
    if (flags & WHDR_INQUEUE)
        return WAVERR_STILLPLAYING;
    // WHDR_DONE survives, and a header that was not prepared also succeeds.
    storeWaveHeaderFlags(*header, flags & ~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT handle, WAVEHDR* header)
{
    return handle ? handle->write(header) : MMSYSERR_INVALHANDLE;
}

MMRESULT waveOutPause(HWAVEOUT handle)
{
    return handle ? handle->pause() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveOutRestart(HWAVEOUT handle)
{
    return handle ? handle->restart() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveOutReset(HWAVEOUT handle)
{
    return handle ? handle->reset() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveOutGetPosition(HWAVEOUT handle, uint64_t* samples)
{
    // On either error *samples keeps its old value.
    if (!handle)
        return MMSYSERR_INVALHANDLE;
    if (!samples)
        return MMSYSERR_INVALPARAM;
    *samples = handle->positionSamples();
    return MMSYSERR_NOERROR;
}

MMRESULT waveOutGetUnderruns(HWAVEOUT handle, uint64_t* count)
{
    if (!handle)
        return MMSYSERR_INVALHANDLE;
    if (!count)
        return MMSYSERR_INVALPARAM;
    *count = handle->underruns();
    return MMSYSERR_NOERROR;
}

} // namespace platform
