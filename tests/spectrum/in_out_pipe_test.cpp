// unaInOutPipe and its component base: linking, activation and its propagation, loading,
// passing blocks on, format exchange, dump files, owners and removal notifications.

#include "spectrum/unaInOutPipe.h"

#include "pipe_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

// Builds small chains of pipes and reads back what reached them: blocks with their providers, byte
// counts, and how often a pipe was opened, closed or given a format. Links can be made from either
// end; activation and formats then travel from provider to consumer, and written blocks follow the
// same links to active consumers. The component tests cover ownership, where freeing or removing a
// member must also undo its links. Pipes held in unaPtr free themselves, while raw pointers are
// left to their owner or to unaFree.
TEST(PipeCrc, Crc32OfKnownInputs)
{
    // The nine digits are the customary check input of CRC-32. The length is given as 9, so the
    // terminating zero of the array is not included.
    const char check[] = "123456789";
    EXPECT_EQ(crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(crc32(check, 0), 0u);
    // A null pointer gives the same 0 as an empty input, even though the length says 5.
    EXPECT_EQ(crc32(nullptr, 5), 0u);
    const uint8_t zero = 0;
    EXPECT_EQ(crc32(&zero, 1), 0xD202EF8Du);
}

TEST(Pipe, LinkingRecordsBothSidesOnceAndRemovalUnlinksBoth)
{
    unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> b(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> c(unaCreate<RecordingPipe>());

    EXPECT_TRUE(a->addConsumer(b.get()));
    EXPECT_TRUE(a->addConsumer(b.get())); // already there: listed once
    // A pipe cannot consume itself and null is refused; the count of 1 below shows that neither
    // attempt, nor the repeated link above, added an entry.
    EXPECT_FALSE(a->addConsumer(a.get()));
    EXPECT_FALSE(a->addConsumer(nullptr));
    EXPECT_EQ(a->consumerCount(), 1);
    EXPECT_EQ(b->providerOneAndOnly(), a.get());

    // Linking from the consumer's end must fill the same two lists. The place in the list of a is
    // left open, as it has another consumer, whereas c has one provider and so index 0.
    EXPECT_TRUE(c->addProvider(a.get()));
    EXPECT_EQ(a->consumerCount(), 2);
    EXPECT_GE(a->getConsumerIndex(c.get()), 0);
    EXPECT_EQ(c->getProviderIndex(a.get()), 0);

    // The first removal starts at the provider and the second at the consumer, and both must clear
    // the entry on the other side as well.
    a->removeConsumer(b.get());
    EXPECT_EQ(a->getConsumerIndex(b.get()), -1);
    EXPECT_EQ(b->providerCount(), 0);
    c->removeProvider(a.get());
    EXPECT_EQ(a->consumerCount(), 0);
    EXPECT_EQ(c->providerCount(), 0);

    // consumer: setting replaces the first one.
    a->setConsumer(b.get());
    EXPECT_EQ(a->consumer(), b.get());
    a->setConsumer(c.get());
    EXPECT_EQ(a->consumer(), c.get());
    EXPECT_EQ(a->consumerCount(), 1);
    EXPECT_EQ(b->providerCount(), 0);
    EXPECT_EQ(c->providerOneAndOnly(), a.get());
    EXPECT_EQ(a->getConsumer(5), nullptr);
}

TEST(Pipe, WritePassesBlocksToActiveConsumersAndCounts)
{
    unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> on(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> off(unaCreate<RecordingPipe>());
    // The option is set before linking and activation, so this pipe stays linked but inactive and
    // serves as the consumer that must receive nothing.
    off->setIgnoreProviderOptions(unaInOutPipe::ipoIgnoreActivation);
    a->addConsumer(on.get());
    a->addConsumer(off.get());
    a->setActive(true);
    ASSERT_TRUE(on->isActive());
    ASSERT_FALSE(off->isActive());

    // Both callbacks append to one list, so the comparison below also checks their order: the DSP
    // callback runs before the one for available data.
    std::vector<std::string> seen;
    a->setOnDataDSP([&](unaInOutPipe* s, const void*, uint32_t len) {
        EXPECT_EQ(s, a.get());
        seen.push_back("dsp " + std::to_string(len));
    });
    a->setOnDataAvailable(
        [&](unaInOutPipe*, const void*, uint32_t len) { seen.push_back("avail " + std::to_string(len)); });

    const auto block = patternBlock(100);
    // The pipe passed as provider is not linked as a provider of a; it is a recognisable pointer
    // that shows write hands its argument on. The return value is the full length.
    EXPECT_EQ(a->write(block.data(), 100, off.get()), 100u);
    EXPECT_EQ(seen, (std::vector<std::string>{"dsp 100", "avail 100"}));
    EXPECT_EQ(a->inBytes(0), 100);
    EXPECT_EQ(a->outBytes(0), 100);
    EXPECT_EQ(a->blocks().at(0), block);
    EXPECT_EQ(a->providers().at(0), off.get()); // the provider given to write
    // The consumer receives the block with the provider its provider's doWrite named.
    ASSERT_EQ(on->blocks().size(), 1u);
    EXPECT_EQ(on->blocks()[0], block);
    EXPECT_EQ(on->providers()[0], a.get());
    EXPECT_EQ(on->inBytes(0), 100);
    EXPECT_TRUE(off->blocks().empty());
    // Index 0 holds the 100 bytes of the block, while -1 and 8 give 0.
    EXPECT_EQ(a->inBytes(-1), 0);
    EXPECT_EQ(a->outBytes(8), 0);
}

TEST(Pipe, ActivationFollowsTheProviderUnlessTheConsumerIgnoresIt)
{
    struct Case {
        bool autoActivate;
        uint32_t ipo;
        bool follows;
    };
    // Ignoring the format does not stop activation. In the last row the consumer ignores nothing,
    // so it is the provider's own setting that keeps it inactive.
    const Case cases[] = {
        {true, 0, true},
        {true, unaInOutPipe::ipoIgnoreFormat, true},
        {true, unaInOutPipe::ipoIgnoreActivation, false},
        {false, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "autoActivate " << k.autoActivate << " ipo " << k.ipo);
        unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
        unaPtr<RecordingPipe> b(unaCreate<RecordingPipe>());
        unaPtr<RecordingPipe> c(unaCreate<RecordingPipe>());
        b->setIgnoreProviderOptions(k.ipo);
        a->setAutoActivate(k.autoActivate);
        a->addConsumer(b.get());
        // The third pipe keeps its default options, so it shows whether activation travels on
        // through b. When b stays inactive, c must stay so too.
        b->addConsumer(c.get()); // a chain: a -> b -> c
        a->setActive(true);
        EXPECT_TRUE(a->active());
        EXPECT_EQ(b->isActive(), k.follows);
        EXPECT_EQ(c->isActive(), k.follows);
        a->setActive(false);
        EXPECT_FALSE(a->active());
        EXPECT_FALSE(b->isActive());
        // The pipe must open exactly once for one activation, but closing may run more than once,
        // so that count has just a lower bound.
        EXPECT_EQ(a->opens.load(), 1);
        EXPECT_GE(a->closes.load(), 1);
        EXPECT_FALSE(a->closing()); // cleared after doClose
    }
}

TEST(Pipe, ANewConsumerIsBroughtToItsProvidersState)
{
    unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> b(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> ignoring(unaCreate<RecordingPipe>());
    ignoring->setIgnoreProviderOptions(unaInOutPipe::ipoIgnoreActivation);
    // The provider is active before any link exists and is not activated again, so addConsumer
    // itself has to bring the newcomer to the same state.
    a->setActive(true);
    a->addConsumer(b.get());
    a->addConsumer(ignoring.get());
    EXPECT_TRUE(b->isActive());
    EXPECT_FALSE(ignoring->isActive());
}

TEST(Pipe, ActivationRequestedWhileLoadingWaitsForLoadedAndDesigningOnlyStores)
{
    unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
    // While loading, setActive just stores the request: active() reports it, but isActive() stays
    // false and nothing opens. The call to loaded() clears csLoading and then carries the request
    // out, with a single open.
    a->beginLoading();
    a->setActive(true);
    EXPECT_TRUE(a->active()); // the requested state
    EXPECT_FALSE(a->isActive());
    EXPECT_EQ(a->opens.load(), 0);
    a->loaded();
    EXPECT_EQ(a->componentState() & csLoading, 0u);
    EXPECT_TRUE(a->isActive());
    EXPECT_EQ(a->opens.load(), 1);

    unaPtr<RecordingPipe> d(unaCreate<RecordingPipe>());
    d->setDesigning(true);
    d->setActive(true);
    EXPECT_TRUE(d->active());
    EXPECT_FALSE(d->isActive());
    // Leaving design mode drops the stored request, unlike the one held back while loading, which
    // is carried out.
    d->setDesigning(false);
    EXPECT_FALSE(d->active());
}

TEST(Pipe, ActivationGivesUpAfterItsTimeoutWhileTheLockIsHeld)
{
    unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
    PipeLockHolder holder(*a, false);
    // Without this check a holder that failed to get the lock would let the activation succeed and
    // make the test misleading.
    ASSERT_TRUE(holder.holds());
    EXPECT_FALSE(a->activate(true, 200));
    EXPECT_EQ(a->opens.load(), 0);
    // The same call succeeds once the lock is free, so the attempt that timed out leaves nothing
    // behind that blocks a later one.
    holder.release();
    EXPECT_TRUE(a->activate(true, 200));
}

TEST(Pipe, FormatIsSentWhenItsCrcChangesAndNotToConsumersThatIgnoreIt)
{
    unaPtr<RecordingPipe> src(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> b(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> ignoring(unaCreate<RecordingPipe>());
    ignoring->setIgnoreProviderOptions(unaInOutPipe::ipoIgnoreFormat);
    src->setFormatProvider(true);
    // The record must be in place before linking, because the first consumer is expected to
    // receive it from addConsumer, without any activation.
    src->setFormatRecord({1, 2, 3, 4});

    src->addConsumer(b.get(), false);
    EXPECT_EQ(b->formatsApplied.load(), 1); // a new consumer gets the format
    src->addConsumer(ignoring.get(), false);
    EXPECT_EQ(ignoring->formatsApplied.load(), 0);

    src->setActive(true); // unchanged CRC: nothing sent
    src->setActive(false);
    EXPECT_EQ(b->formatsApplied.load(), 1);

    // The last byte goes from 4 to 5, which changes the CRC, so the next activation sends the
    // format and the count goes from 1 to 2.
    src->setFormatRecord({1, 2, 3, 5});
    src->setActive(true);
    EXPECT_EQ(b->formatsApplied.load(), 2);
    const uint8_t expected[] = {1, 2, 3, 5};
    EXPECT_EQ(src->formatCRC(), crc32(expected, 4));

    src->addConsumer(b.get(), true); // forced: sent again although unchanged
    EXPECT_EQ(b->formatsApplied.load(), 3);
    EXPECT_EQ(ignoring->formatsApplied.load(), 0);
}

TEST(Pipe, BeforeFormatChangeMayRefuseAndAFormatProviderPassesTheFormatOn)
{
    unaPtr<RecordingPipe> mid(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> last(unaCreate<RecordingPipe>());
    mid->setFormatProvider(true);
    mid->setFormatRecord({9, 9});
    mid->addConsumer(last.get(), false);
    ASSERT_EQ(last->formatsApplied.load(), 1);

    bool allow = false;
    int after = 0;
    // The callback answers through its last parameter and reads allow by reference, so one handler
    // can first refuse and later accept. After a refusal applyFormatNow returns false and the
    // second callback does not run.
    mid->setOnBeforeFormatChange([&](unaInOutPipe*, unaInOutPipe*, const void*, uint32_t, bool& ok) { ok = allow; });
    mid->setOnAfterFormatChange([&](unaInOutPipe*, unaInOutPipe*, const void*, uint32_t) { ++after; });
    const uint8_t rec[] = {7};
    EXPECT_FALSE(mid->applyFormatNow(rec, 1, nullptr));
    EXPECT_EQ(after, 0);
    allow = true;
    // The consumer already received {9, 9} when it was linked. The new record has another CRC, so
    // it counts as changed and is passed on, taking the count from 1 to 2.
    mid->setFormatRecord({9, 10});
    EXPECT_TRUE(mid->applyFormatNow(rec, 1, nullptr));
    EXPECT_EQ(after, 1);
    EXPECT_EQ(last->formatsApplied.load(), 2);
}

TEST(Pipe, DumpFilesReceiveTheBlocksWhileActive)
{
    // mkstemp writes the final name over the six X characters, so the names must be writable
    // arrays. It also creates the file and returns an open descriptor, which is closed at once
    // because the pipe gets just the name.
    char inName[] = "/tmp/pipe_dump_inXXXXXX";
    char outName[] = "/tmp/pipe_dump_outXXXXXX";
    ::close(mkstemp(inName));
    ::close(mkstemp(outName));
    {
        // The pipe lives in an inner block so that it is destroyed, and its dump files are closed,
        // before they are read back.
        unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
        a->setDumpInput(inName);
        a->setDumpOutput(outName);
        EXPECT_EQ(a->dumpInput(), inName);
        const auto one = patternBlock(10, 1);
        a->write(one.data(), 10); // inactive: dumps are off until activation
        a->setActive(true);
        const auto two = patternBlock(20, 2);
        const auto three = patternBlock(30, 3);
        a->write(two.data(), 20);
        a->write(three.data(), 30);
    }
    auto contents = [](const char* name) {
        std::ifstream f(name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    };
    // The files must hold 20 and then 30 bytes, 50 in all; the 10 bytes written before activation
    // must be missing from both.
    auto expected = patternBlock(20, 2);
    const auto three = patternBlock(30, 3);
    expected.insert(expected.end(), three.begin(), three.end());
    EXPECT_EQ(contents(inName), expected);
    EXPECT_EQ(contents(outName), expected);
    // The checks above use EXPECT and do not leave the test, so both temporary files are removed
    // even after a mismatch.
    std::remove(inName);
    std::remove(outName);
}

TEST(Component, AnOwnerFreesWhatItOwnsLastFirst)
{
    std::vector<int> order;
    struct Tracked : Component {
        Tracked(Component* owner, std::vector<int>& order, int id) : Component(owner), order_(order), id_(id) {}
        void BeforeDestruction() override
        {
            // The id is noted before the base class runs, so an owner is listed ahead of the
            // components it owns.
            order_.push_back(id_);
            Component::BeforeDestruction();
        }
        // Holds a reference, so the vector must outlive every tracked component; here the owner is
        // freed before the vector goes out of scope.
        std::vector<int>& order_;
        int id_;
    };
    auto* owner = unaCreate<Component>();
    auto* one = unaCreate<Tracked>(owner, order, 1);
    unaCreate<Tracked>(owner, order, 2);
    unaCreate<Tracked>(one, order, 11); // owned by the first one
    unaCreate<Tracked>(owner, order, 3);
    // Direct members alone are counted: component 11 belongs to the first one, so the count is 3
    // and not 4, and index 3 is past the end.
    EXPECT_EQ(owner->componentCount(), 3);
    EXPECT_EQ(owner->component(0), one);
    EXPECT_EQ(owner->component(3), nullptr);
    unaFree(owner);
    // The owner frees 3, 2 and 1 in that order, and 11 follows because it goes with its own owner,
    // 1.
    EXPECT_EQ(order, (std::vector<int>{3, 2, 1, 11}));
}

TEST(Component, ARemovedPipeIsDroppedFromItsSiblingsLists)
{
    auto* owner = unaCreate<Component>();
    auto* a = unaCreate<RecordingPipe>(owner);
    auto* b = unaCreate<RecordingPipe>(owner);
    auto* c = unaCreate<RecordingPipe>(owner);
    a->addConsumer(b);
    // Together with the link above this forms the chain a, b, c, so b has a link on each side that
    // its removal has to undo.
    c->addProvider(b);
    ASSERT_EQ(a->consumerCount(), 1);
    ASSERT_EQ(c->providerCount(), 1);

    owner->removeComponent(b); // taken out without being destroyed
    EXPECT_EQ(b->owner(), nullptr);
    EXPECT_EQ(a->consumerCount(), 0);
    EXPECT_EQ(c->providerCount(), 0);
    // Both sides: b keeps no reference to its former siblings either.
    EXPECT_EQ(b->providerCount(), 0);
    EXPECT_EQ(b->consumerCount(), 0);
    // After removal the former owner no longer frees this pipe, so the test must do it.
    unaFree(b);

    // Destruction of a linked sibling: nothing dangles when the owner goes.
    a->addConsumer(c);
    a->setActive(true);
    // Owned components go last first, so c is destroyed while its provider a is still active and
    // linked to it, and a follows with no consumer left.
    unaFree(owner);
}

TEST(Pipe, APipeDestroyedWhileLoadingIsSwitchedOff)
{
    // A raw pointer, because this pipe is destroyed in the middle of the test while its consumer
    // must live on to be examined.
    auto* a = unaCreate<RecordingPipe>();
    unaPtr<RecordingPipe> consumer(unaCreate<RecordingPipe>());
    a->addConsumer(consumer.get());
    a->setActive(true);
    ASSERT_TRUE(consumer->isActive());
    a->beginLoading(); // an activation now would only be stored
    unaFree(a);
    EXPECT_FALSE(consumer->isActive()); // the deactivation ran and reached the consumer
    EXPECT_EQ(consumer->providerCount(), 0);
}

TEST(Pipe, DestructionUnlinksFromPipesOfOtherOwners)
{
    unaPtr<RecordingPipe> a(unaCreate<RecordingPipe>());
    unaPtr<RecordingPipe> c(unaCreate<RecordingPipe>());
    // None of the three pipes has an owner that could tell the others about a removal, so the
    // destruction of b itself must unlink both neighbours.
    auto* b = unaCreate<RecordingPipe>();
    a->addConsumer(b);
    b->addConsumer(c.get());
    a->setActive(true);
    ASSERT_TRUE(b->isActive());
    unaFree(b);
    EXPECT_EQ(a->consumerCount(), 0);
    EXPECT_EQ(c->providerCount(), 0);
    const auto block = patternBlock(8);
    // If the freed pipe were still listed, this write would reach it. With no consumer left, write
    // still reports the full 8 bytes.
    EXPECT_EQ(a->write(block.data(), 8), 8u);
}
