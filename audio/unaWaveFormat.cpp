/*
 * Builds, converts, copies and describes wave format records, and turns multimedia result codes
 * into text. Conversions go both ways between plain and extensible records: both paths fill their
 * fields through fillPCMFormat, and both fall back to copyFormat for records they pass through
 * unchanged. Functions with a caller's block change it through resizeBlock and freeBlock, so the
 * caller's pointer follows each reallocation and becomes null on each free. The source may be the
 * very block being resized, so what is needed from it is read before the resize. The text
 * functions build on one another, from tag names and grouped digits up to a whole format line.
 */
#include "audio/unaWaveFormat.h"

#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace {

// These sizes rely on the records being packed without padding. The 18 bytes include the two of
// cbSize, which duplicateFormat takes off again for PCM.
constexpr uint32_t headerSize = sizeof(WAVEFORMATEX);                 // 18
constexpr uint32_t extensibleSize = sizeof(WAVEFORMATEXTENSIBLE);     // 40
constexpr uint16_t extensibleExtraSize = extensibleSize - headerSize; // 22

// Reads cbSize, so the source must be a full 18-byte record even for PCM; a 16-byte one would be
// read past its end.
uint32_t recordSize(const WAVEFORMATEX& format)
{
    return headerSize + format.cbSize;
}

bool isExtensible(const WAVEFORMATEX& format)
{
    // The cbSize test comes before a cast to the 40-byte record: a block with this tag but fewer
    // than 22 extra bytes is treated as a plain record and never read beyond its own size.
    return format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= extensibleExtraSize;
}

/// Resizes the caller's block; on failure the old block stays with the caller and false comes back.
bool resizeBlock(WAVEFORMATEX*& block, uint32_t size)
{
    // A null block makes this a plain allocation. The callers here ask for at least 18 bytes, so
    // the special case of realloc with size 0 does not arise.
    void* grown = std::realloc(block, size);
    if (!grown)
        return false;
    // Stored only after the null test; assigning the result of realloc directly would lose the old
    // block on failure.
    block = static_cast<WAVEFORMATEX*>(grown);
    return true;
}

void freeBlock(WAVEFORMATEX*& block)
{
    std::free(block);
    // Nulling the caller's pointer makes a later free or resize of it harmless.
    block = nullptr;
}

/// Zeroes the bytes of a block past its first `used` bytes.
void clearTail(WAVEFORMATEX* block, uint32_t used, uint32_t size)
{
    // The test also keeps the unsigned subtraction from wrapping when nothing is left to clear.
    if (size > used)
        std::memset(reinterpret_cast<uint8_t*>(block) + used, 0, size - used);
}

// Walks the text sequence by sequence: the lead byte tells how many continuation bytes (10xxxxxx)
// must follow. The bytes C2 A0, a no-break space, pass as one sequence, while a lone A0, the same
// character in Latin-1, is refused as a lead byte.
bool isValidUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t follow = 0;
        if (lead < 0x80)
            follow = 0;
        else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2)
            follow = 1;
        else if ((lead & 0xF0) == 0xE0)
            follow = 2;
        else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4)
            follow = 3;
        else
            return false;
        // Refuses a sequence cut off by the end of the text, before the loop below reads its
        // missing bytes.
        if (i + follow >= text.size())
            return false;
        for (size_t k = 1; k <= follow; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += follow + 1;
    }
    return true;
}

} // namespace

WAVEFORMATEX& fillPCMFormat(WAVEFORMATEX& format, uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels)
{
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = static_cast<uint16_t>(numChannels);
    format.nSamplesPerSec = samplesPerSec;
    format.wBitsPerSample = static_cast<uint16_t>(bitsPerSample);
    // The product is taken in 16 bits, as the record's own fields hold it.
    const auto bitsPerFrame = static_cast<uint16_t>(bitsPerSample * numChannels);
    // The shift drops a partial byte: 16 bits in stereo give 32 bits and a block align of 4, but
    // 12 bits in mono give 1. A product of 65536, as from 32 bits and 2048 channels, has already
    // become 0 here.
    format.nBlockAlign = static_cast<uint16_t>(bitsPerFrame >> 3);
    // Follows from the truncated block align: 4 bytes at 44100 Hz give 176400. The product wraps
    // at 32 bits.
    format.nAvgBytesPerSec = static_cast<uint32_t>(format.nBlockAlign) * samplesPerSec;
    format.cbSize = 0;
    return format;
}

WAVEFORMATEX& fillPCMFormat(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels, WAVEFORMATEX& format)
{
    return fillPCMFormat(format, samplesPerSec, bitsPerSample, numChannels);
}

bool formatIsPCM(const WAVEFORMATEX* format)
{
    if (!format)
        return false;
    // Zero needs its own test because 0 % 8 is 0 and would pass the second one.
    if (format->wBitsPerSample == 0 || format->wBitsPerSample % 8 != 0)
        return false;
    if (format->wFormatTag == WAVE_FORMAT_PCM)
        return true;
    // Float passes only inside an extensible record; a plain record with the IEEE float tag ends
    // at the false below.
    if (isExtensible(*format)) {
        const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        const GUID sub = ext->SubFormat;
        return sub == KSDATAFORMAT_SUBTYPE_PCM || sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    return false;
}

// Each mask has one speaker bit per channel, and each nonzero mask is among those extToFormat
// accepts without force. A count of 5 or 7 gives 0, so a record formatToExt makes for it converts
// back only with force.
uint32_t defaultChannelMask(uint32_t numChannels)
{
    switch (numChannels) {
    case 1:
        return 0x4; // front centre
    case 2:
        return 0x3;
    case 3:
        return 0x7;
    case 4:
        return 0x107;
    case 6:
        return 0x3F;
    case 8:
        return 0xFF;
    default:
        return 0;
    }
}

WAVEFORMATEX* formatToExt(WAVEFORMATEX*& ext, const WAVEFORMATEX* format)
{
    if (!format)
        return nullptr;
    // Read the source first: it may be the very block that is about to be reallocated.
    const WAVEFORMATEX source = *format;
    // A source that is already extensible takes this path too and is copied with its own mask and
    // sub-format.
    if (source.wFormatTag != WAVE_FORMAT_PCM && source.wFormatTag != WAVE_FORMAT_IEEE_FLOAT)
        return copyFormat(format, ext, 0) ? ext : nullptr;

    if (!resizeBlock(ext, extensibleSize))
        return nullptr;
    WAVEFORMATEXTENSIBLE record{};
    // Rounds the sample size up to whole bytes, the container: 12 bits give (12 + 7) / 8 * 8 = 16,
    // while 24 stays 24. The original 12 is kept in wValidBitsPerSample.
    const uint32_t containerBits = (static_cast<uint32_t>(source.wBitsPerSample) + 7u) / 8u * 8u;
    fillPCMFormat(record.Format, source.nSamplesPerSec, containerBits, source.nChannels);
    // Tag and cbSize must be set after fillPCMFormat, which writes the plain PCM tag and a cbSize
    // of 0.
    record.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    record.Format.cbSize = extensibleExtraSize;
    record.wValidBitsPerSample = source.wBitsPerSample;
    record.dwChannelMask = defaultChannelMask(source.nChannels);
    record.SubFormat =
        source.wFormatTag == WAVE_FORMAT_PCM ? KSDATAFORMAT_SUBTYPE_PCM : KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    std::memcpy(ext, &record, extensibleSize);
    return ext;
}

bool extToFormat(const WAVEFORMATEX* ext, WAVEFORMATEX*& format, bool force, uint32_t size)
{
    if (!ext) {
        freeBlock(format);
        return false;
    }
    if (!isExtensible(*ext))
        return copyFormat(ext, format, size) != 0;

    // Copy the source out: `format` may be the same block and gets reallocated or freed below.
    WAVEFORMATEXTENSIBLE source;
    std::memcpy(&source, ext, extensibleSize);
    const GUID sub = source.SubFormat;
    const bool isFloat = sub == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    // This test precedes the mask check, so force cannot let another sub-format through.
    if (!isFloat && !(sub == KSDATAFORMAT_SUBTYPE_PCM)) {
        freeBlock(format);
        return false;
    }

    bool accepted = force;
    if (!accepted) {
        const uint32_t mask = source.dwChannelMask;
        switch (source.Format.nChannels) {
        case 1:
            accepted = mask == 4;
            break;
        case 2:
            accepted = mask == 3;
            break;
        case 3:
            accepted = mask == 7;
            break;
        case 4:
            // Four channels are accepted as 0x33, front and back pairs, or as 0x107, the default
            // mask. Six and eight channels likewise have a second layout with side speakers.
            accepted = mask == 51 || mask == 263;
            break;
        case 6:
            accepted = mask == 63 || mask == 1551;
            break;
        case 8:
            accepted = mask == 255 || mask == 1599;
            break;
        default:
            accepted = false;
            break;
        }
    }
    if (!accepted) {
        freeBlock(format);
        return false;
    }

    // A block smaller than the 18-byte record could not hold it.
    const uint32_t blockSize = size < headerSize ? headerSize : size;
    // Unlike the refusals above, a failed allocation leaves the caller's old block in place, so
    // false does not by itself mean that format is null.
    if (!resizeBlock(format, blockSize))
        return false;
    WAVEFORMATEX plain;
    // Takes the container size, not wValidBitsPerSample: a 12-bit format made extensible by
    // formatToExt comes back as 16 bits, with a block align that still matches the data.
    fillPCMFormat(plain, source.Format.nSamplesPerSec, source.Format.wBitsPerSample, source.Format.nChannels);
    if (isFloat)
        plain.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    std::memcpy(format, &plain, headerSize);
    clearTail(format, headerSize, blockSize);
    return true;
}

uint32_t copyFormat(const WAVEFORMATEX* format, WAVEFORMATEX*& block, uint32_t size)
{
    if (!format) {
        freeBlock(block);
        return 0;
    }
    const uint32_t used = recordSize(*format);
    // Never shrink below the record: copying it into a smaller block would overrun the block.
    const uint32_t blockSize = size < used ? used : size;
    // After realloc the format pointer may dangle, so this branch must not read through it; the
    // record's size was taken beforehand.
    if (format == block) {
        // Copying a block onto itself only resizes it; realloc keeps the contents.
        if (!resizeBlock(block, blockSize))
            return 0;
    } else {
        if (!resizeBlock(block, blockSize))
            return 0;
        std::memcpy(block, format, used);
    }
    // Needed after growth, since realloc leaves the added bytes undefined. A block copied onto
    // itself also loses whatever lay behind its record.
    clearTail(block, used, blockSize);
    return blockSize;
}

uint32_t duplicateFormat(const WAVEFORMATEX* format, WAVEFORMATEX*& copy)
{
    copy = nullptr;
    if (!format)
        return 0;
    // For PCM cbSize is not read at all, so a 16-byte source is enough. Extra bytes announced by a
    // PCM record are not copied.
    const uint32_t size = format->wFormatTag == WAVE_FORMAT_PCM ? headerSize - 2 : recordSize(*format);
    // The block always has room for cbSize, so a 16-byte PCM copy still reads as a full record.
    const uint32_t blockSize = size < headerSize ? headerSize : size;
    auto* block = static_cast<WAVEFORMATEX*>(std::malloc(blockSize));
    if (!block)
        return 0;
    std::memcpy(block, format, size);
    // For PCM this zeroes the two bytes of cbSize, as only 16 of the 18 were copied.
    clearTail(block, size, blockSize);
    copy = block;
    return size;
}

std::string formatTagToString(uint32_t tag)
{
    switch (tag) {
    case 1:
        return "PCM";
    case 2:
        return "ADPCM";
    case 3:
        return "IEEEF";
    case 6:
        return "ALaw";
    case 7:
        return "MuLaw";
    case 8:
        return "DTS";
    case 17:
        return "IMA";
    case 34:
        return "DSP.TS";
    case 49:
        return "GSM";
    case 66:
        return "G.723";
    case 80:
        return "MPEG";
    case 85:
        return "MP3";
    case 112:
    case 113:
    case 114:
    case 115:
        return "VOXW";
    case 304:
    case 305:
    case 306:
        return "ACELP";
    case 352:
        return "MSA";
    case 1025:
        return "ICM";
    case 26447:
    case 26448:
    case 26449:
    case 26479:
    case 26480:
    case 26481:
        return "OGG";
    case 41225:
        return "SPEEX";
    // An extensible record's tag lands here as well and reads "#65534", because its sub-format is
    // not consulted.
    default:
        return "#" + std::to_string(tag);
    }
}

std::string getUserThousandsSeparator()
{
    // The user's numeric locale as the environment names it (LC_ALL, LC_NUMERIC, LANG); the
    // process-wide locale is left untouched.
    // glibc loads and drops locale data under locks of its own that the thread checker cannot
    // see; one lock of ours around the pair keeps concurrent callers visibly ordered.
    static std::mutex localeMutex;
    std::lock_guard<std::mutex> lock(localeMutex);
    std::string separator;
    locale_t userLocale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (userLocale) {
        // The text belongs to the locale object, so it must be copied before freelocale.
        const char* text = nl_langinfo_l(THOUSEP, userLocale);
        if (text)
            separator = text;
        freelocale(userLocale);
    }
    // A separator in a non-UTF-8 code set cannot go into our UTF-8 texts as it is.
    if (separator.empty() || !isValidUtf8(separator))
        separator = ",";
    return separator;
}

std::string samplingToString(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels)
{
    return samplingToString(samplesPerSec, bitsPerSample, numChannels, getUserThousandsSeparator());
}

std::string samplingToString(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t numChannels,
                             const std::string& thousandsSeparator)
{
    const std::string digits = std::to_string(samplesPerSec);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A separator goes in wherever the digits still to come are a multiple of three: 44100 has
        // five digits, so at i = 2 three remain and the result is 44,100. Testing i > 0 keeps
        // 192000 from starting with a separator.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            text += thousandsSeparator;
        text += digits[i];
    }
    text += " Hz; ";
    if (bitsPerSample != 0)
        text += std::to_string(bitsPerSample) + " Bit; ";
    if (numChannels == 1)
        text += "Mono";
    else if (numChannels == 2)
        text += "Stereo";
    else
        text += std::to_string(numChannels) + " channels";
    return text;
}

std::string formatToString(const WAVEFORMATEX* format)
{
    // Tested here as well so that a null format does not cost a locale lookup.
    if (!format)
        return {};
    return formatToString(format, getUserThousandsSeparator());
}

std::string formatToString(const WAVEFORMATEX* format, const std::string& thousandsSeparator)
{
    if (!format)
        return {};
    return formatTagToString(format->wFormatTag) + ": " +
           samplingToString(format->nSamplesPerSec, format->wBitsPerSample, format->nChannels, thousandsSeparator);
}

std::string mmErrorCodeText(MMRESULT code)
{
    // Success, code 0, has no entry and reads as unknown, so test the result with mmNoError first.
    // The codes from 512 on are those of the Audio Compression Manager.
    switch (code) {
    case 1:
        return "unspecified error";
    case 2:
        return "device ID out of range";
    case 3:
        return "driver failed enable";
    case 4:
        return "device already allocated";
    case 5:
        return "device handle is invalid";
    case 6:
        return "no device driver present";
    case 7:
        return "memory allocation error";
    case 8:
        return "function isn't supported";
    case 9:
        return "error value out of range";
    case 10:
        return "invalid flag passed";
    case 11:
        return "invalid parameter passed";
    case 12:
        return "handle being used simultaneously on another thread (eg callback)";
    case 13:
        return "specified alias not found";
    case 14:
        return "bad registry database";
    case 15:
        return "registry key not found";
    case 16:
        return "registry read error";
    case 17:
        return "registry write error";
    case 18:
        return "registry delete error";
    case 19:
        return "registry value not found";
    case 20:
        return "driver does not call DriverCallback";
    case 512:
        return "NOT POSSIBLE";
    case 513:
        return "BUSY";
    case 514:
        return "UNPREPARED";
    case 515:
        return "CANCELED";
    default:
        return "unknown error code";
    }
}

std::string mmErrorText(MMRESULT code)
{
    return std::to_string(code) + ": " + mmErrorCodeText(code) + ".";
}
