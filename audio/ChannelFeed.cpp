/*
 * Tests the stream before the first feedSine, which may fill it; without a stream, one chunk is
 * synthesized.
 */
#include "audio/ChannelFeed.h"

#include "audio/ToneSynth.h"
#include "core/unaAbstractStream.h"

void feedChannel(ToneSynth& channel, const void* sender)
{
    const bool dry = channel.stream != nullptr && channel.stream->getAvailableSize() <= 0;
    channel.feedSine(sender);
    if (dry)
        channel.feedSine(sender);
}
