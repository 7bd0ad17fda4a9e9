#include "providers/external/streaming/run_event_stream.hpp"

#include <gtest/gtest.h>

namespace velmora::providers::external {
namespace {

core::TranscriptionEvent volatileEvent(std::int64_t sequence)
{
    core::TranscriptionEventIdentity identity;
    identity.eventSequence = sequence;
    return {core::TranscriptionEvent::Volatile{identity, "v", {}}};
}

core::TranscriptionEvent finalEvent(std::int64_t sequence)
{
    core::TranscriptionEventIdentity identity;
    identity.eventSequence = sequence;
    return {core::TranscriptionEvent::Final{identity, "f", {}, {}, {}}};
}

// 256 undelivered events: one more pushes out the oldest, which ends the run only when it is final.
TEST(RunEventStreamTest, OnlyALostFinalEndsTheRun)
{
    struct Row {
        const char* name;
        bool oldestIsFinal;
        EmitOutcome expected;
    };
    for (const auto row : {Row{"oldest volatile", false, EmitOutcome::droppedVolatile},
                           Row{"oldest final", true, EmitOutcome::droppedFinal}}) {
        auto [stream, emitter] = RunEventEmitter::make();
        EXPECT_EQ(emitter.emit(row.oldestIsFinal ? finalEvent(1) : volatileEvent(1)), EmitOutcome::enqueued);
        for (std::int64_t sequence = 2; sequence <= 256; ++sequence)
            ASSERT_EQ(emitter.emit(volatileEvent(sequence)), EmitOutcome::enqueued) << row.name;
        const auto outcome = emitter.emit(finalEvent(257));
        EXPECT_EQ(outcome, row.expected) << row.name;
        EXPECT_EQ(RunEventEmitter::runGoesOn(outcome), !row.oldestIsFinal) << row.name;
        // A volatile pushed out after a lost final is still only a volatile.
        EXPECT_EQ(emitter.emit(volatileEvent(258)), EmitOutcome::droppedVolatile) << row.name;
        stream.cancel();
        EXPECT_EQ(emitter.emit(volatileEvent(259)), EmitOutcome::terminated) << row.name;
        EXPECT_FALSE(RunEventEmitter::runGoesOn(EmitOutcome::terminated));
    }
}

}  // namespace
}  // namespace velmora::providers::external
