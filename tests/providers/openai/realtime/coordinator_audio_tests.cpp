// Audio submission through a connection that records what it sends: what is counted, what is
// sent, and which failures end the run.
#include "coordinator_fixture.hpp"

#include "platform/json/json.hpp"

namespace velmora::providers::openai::testing {
namespace {

using Code = ModelProviderFailureCode;

struct SwitchableConsent final : ProviderConsentEgressAdmitting {
    bool admits(const ProviderOperationEnvelope&, Date) const override { return open; }
    std::atomic<bool> open{true};
};

template <class Policy>
struct AudioTest : ::testing::Test, CoordinatorHarness<Policy> {
    static core::AudioChunk chunk(std::size_t samples, std::optional<std::int64_t> sourceEpoch = std::nullopt)
    {
        return core::AudioChunk{std::vector<float>(samples, 0.1f), Date{700000000}, std::nullopt, sourceEpoch};
    }
    void append(core::AudioChunk c) { this->main.run(this->coordinator->appendAudio(std::move(c))); }
    std::int64_t pulled()
    {
        std::int64_t value = 0;
        this->on([&](auto& c) { value = c.pulledChunks(); });
        return value;
    }
};
using Policies = ::testing::Types<OpenAIRealtimeCoordinatorPolicy, OpenAICompatibleRealtimeCoordinatorPolicy>;
TYPED_TEST_SUITE(AudioTest, Policies);

TYPED_TEST(AudioTest, CountsEveryChunkOnceReadyAndSendsOnlyThoseOfTheCurrentSource)
{
    this->make();
    this->append(this->chunk(1600));  // before the session is confirmed: uncounted, unsent
    EXPECT_EQ(this->pulled(), 0);
    this->startLive();
    this->append(this->chunk(1600, 1));  // another source epoch: counted, not sent
    this->append(this->chunk(1600, 0));
    this->append(this->chunk(1600));
    this->append(this->chunk(0));
    EXPECT_EQ(this->pulled(), 4);
    ASSERT_EQ(this->connection->sends, 2);
    const auto message = json::parse(this->connection->bodies.front()).as_object();
    EXPECT_EQ(message.at("type").as_string(), "input_audio_buffer.append");
    EXPECT_EQ(message.at("audio").as_string().size(), 6400u);  // Base64 of 4,800 bytes
    bool uncommitted = false;
    std::uint64_t tickets = 0;
    this->on([&](auto& c) {
        uncommitted = c.hasUncommittedAudio();
        tickets = c.nextOutboundTicket();
    });
    EXPECT_TRUE(uncommitted);
    EXPECT_EQ(tickets, 2u);
    EXPECT_FALSE(this->terminated());
}

TYPED_TEST(AudioTest, TheLargestChunkGoesAsOneAppendAndOneSampleMoreEndsTheRun)
{
    this->make();
    this->startLive();
    this->append(this->chunk(87381));
    EXPECT_EQ(this->connection->sends, 1);
    EXPECT_FALSE(this->terminated());
    this->append(this->chunk(87382));  // refused by the message builder
    EXPECT_EQ(this->connection->sends, 1);
    std::uint64_t tickets = 0;
    this->on([&](auto& c) { tickets = c.nextOutboundTicket(); });
    EXPECT_EQ(tickets, 2u);
    EXPECT_EQ(this->pulled(), 2);
    EXPECT_EQ(this->endCode(), Code::outcomeUnknown);
}

// The executor's own deadline check comes before the egress gate's.
TYPED_TEST(AudioTest, AnAppendWhoseDeadlinePassedSendsNothingAndEndsTheRun)
{
    auto c = this->configuration();
    c.timings.appendDeadline = 0ms;
    this->make(c);
    this->startLive();
    this->append(this->chunk(1600));
    EXPECT_EQ(this->connection->sends, 0);
    EXPECT_EQ(this->endCode(), Code::timedOut);
}

TYPED_TEST(AudioTest, AConsentRetiredMidRunStopsTheNextChunkAndEndsTheRun)
{
    auto consent = std::make_shared<SwitchableConsent>();
    auto c = this->configuration();
    c.consentGate = consent;
    this->make(c);
    this->startLive();
    this->append(this->chunk(1600));
    consent->open = false;
    this->append(this->chunk(1600));
    this->append(this->chunk(1600));
    EXPECT_EQ(this->connection->sends, 1);
    EXPECT_EQ(this->endCode(), Code::consentRequired);
}

TYPED_TEST(AudioTest, ACommitLeavesAfterTheAppendsAndAFailedOneLeavesTheAudioUncommitted)
{
    using Failure = typename TestFixture::Failure;
    using Case = typename Failure::Case;
    this->make();
    this->startLive();
    this->append(this->chunk(1600));
    const auto reserve = [&] {
        std::pair<OpenAIRealtimeCommitLedger::Token, OpenAIRealtimeOutboundTicket> taken;
        this->on([&](auto& c) { taken = {*c.commitLedger().reserve(), c.takeOutboundTicket()}; });
        return taken;
    };
    const auto commit = [&](auto taken, std::optional<runtime::BootClock::time_point> deadline) -> std::optional<Case> {
        try {
            this->main.run(this->coordinator->sendCommit(taken.first, taken.second, deadline));
            return std::nullopt;
        } catch (const Failure& failure) {
            return failure.value();
        } catch (...) {
            return Case::outcomeUnknown;
        }
    };
    const auto first = reserve();
    EXPECT_EQ(commit(first, std::nullopt), std::nullopt);
    ASSERT_EQ(this->connection->sends, 2);
    EXPECT_EQ(json::parse(this->connection->bodies.back()).as_object().at("type").as_string(),
              "input_audio_buffer.commit");
    bool uncommitted = true;
    std::size_t inFlight = 1;
    std::size_t pending = 0;
    const auto look = [&] {
        this->on([&](auto& c) {
            uncommitted = c.hasUncommittedAudio();
            inFlight = c.commitOutboundTickets().size();
            pending = c.commitLedger().pending().size();
        });
    };
    look();
    // Sent, not yet confirmed: pending in the ledger, no longer in flight.
    EXPECT_FALSE(uncommitted);
    EXPECT_EQ(inFlight, 0u);
    EXPECT_EQ(pending, 1u);

    // A failed send on the same connection releases its token and flags the audio again.
    this->connection->failSends = true;
    EXPECT_NE(commit(reserve(), std::nullopt), std::nullopt);
    look();
    EXPECT_TRUE(uncommitted);
    EXPECT_EQ(pending, 1u);
    EXPECT_EQ(inFlight, 0u);
    this->connection->failSends = false;

    // Refusals before anything is bound or sent.
    auto late = reserve();
    EXPECT_EQ(commit(late, this->clock->now()), Case::timedOut);
    auto released = reserve();
    this->on([&](auto& c) { c.commitLedger().release(released.first); });
    EXPECT_EQ(commit(released, std::nullopt), Case::connectionFailure);
    auto again = first;
    this->on([&](auto& c) { again.second = c.takeOutboundTicket(); });
    EXPECT_EQ(commit(again, std::nullopt), Case::protocolViolation);
    EXPECT_EQ(this->connection->sends, 2);
}

TYPED_TEST(AudioTest, FinalizeCommitsOnlyNewAudioAndNotWhileADrainOwnsTheCommit)
{
    this->make();
    this->startLive();
    const auto finalize = [&] { this->main.run(this->coordinator->finalizeCommit()); };
    finalize();
    EXPECT_EQ(this->connection->sends, 0);
    this->append(this->chunk(1600));
    finalize();
    finalize();  // nothing appended since
    ASSERT_EQ(this->connection->sends, 2);
    EXPECT_EQ(json::parse(this->connection->bodies.back()).as_object().at("type").as_string(),
              "input_audio_buffer.commit");
    this->append(this->chunk(1600));
    this->on([&](auto& c) { c.pendingDrain().emplace(); });
    finalize();
    EXPECT_EQ(this->connection->sends, 3);
    this->on([&](auto& c) { c.pendingDrain().reset(); });
    // A commit that fails on the current connection ends the run.
    this->connection->failSends = true;
    finalize();
    EXPECT_TRUE(this->terminated());
}

}  // namespace
}  // namespace velmora::providers::openai::testing
