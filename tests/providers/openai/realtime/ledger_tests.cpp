#include "providers/openai/realtime/commit_ledger.hpp"
#include "providers/openai/realtime/item_ledger.hpp"

#include <boost/uuid/random_generator.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::providers::openai {
namespace {

using Token = OpenAIRealtimeCommitLedger::Token;

std::optional<Token> token(std::uint64_t sequence) { return Token{sequence}; }

TEST(CommitLedgerTest, CommittedItemsSettleReservedTokensFirstInFirstOut)
{
    OpenAIRealtimeCommitLedger ledger;
    for (int i = 0; i < 3; ++i)
        ledger.reserve();
    // Each step: a committed item and the token it settles.
    const std::vector<std::pair<std::string, std::optional<Token>>> steps = {
        {"a", token(0)}, {"b", token(1)}, {"b", std::nullopt}, {"c", token(2)}, {"d", std::nullopt},
    };
    for (const auto& [item, settles] : steps)
        EXPECT_EQ(ledger.acknowledgeCommit(item), settles) << item;
    // A server-side commit recorded while nothing was pending does not settle a later commit.
    const auto later = ledger.reserve();
    EXPECT_EQ(ledger.acknowledgeCommit("d"), std::nullopt);
    EXPECT_EQ(ledger.acknowledgeCommit("e"), later);
    EXPECT_FALSE(ledger.markSeen("e"));
    EXPECT_TRUE(ledger.markSeen("f"));
    EXPECT_EQ(ledger.acknowledgeCommit("f"), std::nullopt);
}

TEST(CommitLedgerTest, BoundsBindingsReleasesAndRejections)
{
    OpenAIRealtimeCommitLedger ledger;
    std::vector<Token> tokens;
    while (auto t = ledger.reserve())
        tokens.push_back(*t);
    ASSERT_EQ(tokens.size(), OpenAIRealtimeCommitLedger::maxPending);
    EXPECT_TRUE(ledger.release(tokens[10]));
    EXPECT_FALSE(ledger.release(tokens[10]));
    EXPECT_FALSE(ledger.release(Token{999}));
    EXPECT_EQ(ledger.reserve(), token(256));  // numbers are never reused
    EXPECT_EQ(ledger.reserve(), std::nullopt);

    boost::uuids::random_generator uuid;
    const auto first = uuid();
    const auto second = uuid();
    EXPECT_TRUE(ledger.bind(first, tokens[3]));
    EXPECT_FALSE(ledger.bind(first, tokens[4]));  // id already bound to another token
    EXPECT_FALSE(ledger.bind(second, tokens[3]));  // token already bound
    EXPECT_FALSE(ledger.bind(second, tokens[10]));  // released, not pending

    EXPECT_EQ(ledger.resolveRejectedCommit(first), tokens[3]);
    EXPECT_EQ(ledger.resolveRejectedCommit(first), std::nullopt);  // already settled
    EXPECT_EQ(ledger.resolveRejectedCommit(second), std::nullopt);  // never bound
    EXPECT_EQ(ledger.pending().size(), 255u);
    EXPECT_EQ(ledger.resolveRejectedCommit(std::nullopt), tokens[0]);
    // The id of a settled token can be bound again.
    EXPECT_TRUE(ledger.bind(first, tokens[5]));
    EXPECT_EQ(ledger.acknowledgeCommit("x"), tokens[1]);
}

// A run of an hour commits more than 1,024 items: the seen ids are a window, not a limit.
TEST(CommitLedgerTest, ALongRunKeepsSettlingAndForgetsOnlyTheOldestSeenItems)
{
    OpenAIRealtimeCommitLedger ledger;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        const auto reserved = ledger.reserve();
        ASSERT_TRUE(reserved);
        ASSERT_EQ(ledger.acknowledgeCommit("item-" + std::to_string(i)), reserved) << i;
        ASSERT_LE(ledger.seenCount(), OpenAIRealtimeCommitLedger::maxSeenItems);
    }
    const auto reserved = ledger.reserve();
    EXPECT_EQ(ledger.acknowledgeCommit("item-4999"), std::nullopt);  // recent: a repeat
    EXPECT_EQ(ledger.acknowledgeCommit("item-3976"), std::nullopt);  // the oldest still remembered
    EXPECT_FALSE(ledger.hasSeen("item-3975"));
    EXPECT_EQ(ledger.acknowledgeCommit("item-3975"), reserved);  // beyond the window: new
    EXPECT_FALSE(ledger.hasSeen("item-3976"));  // pushed out by the one just recorded
}

const Date t0{100};
const Date t1{101};

TEST(ItemLedgerTest, DeltasAccumulateWithRevisionAndFirstDate)
{
    OpenAIRealtimeItemLedger ledger;
    const auto first = ledger.appendDelta("Hel", "a", t0);
    EXPECT_EQ(first.revision, 0);
    EXPECT_EQ(first.spokenAt, t0);
    ledger.appendDelta("lo", "a", t1);
    const auto third = ledger.appendDelta(" you", "a", t1);
    EXPECT_EQ(third.revision, 2);
    EXPECT_EQ(third.text, "Hello you");
    EXPECT_EQ(third.spokenAt, t0);
    EXPECT_TRUE(third.evicted.empty());
    EXPECT_EQ(ledger.text("a"), "Hello you");
    EXPECT_EQ(ledger.revision("a"), 2);
}

TEST(ItemLedgerTest, TheOldestLiveItemIsEvictedWithItsText)
{
    OpenAIRealtimeItemLedger ledger;
    ledger.appendDelta("first", "item-0", t0);
    ledger.appendDelta(" words", "item-0", t1);
    for (int i = 1; i < 256; ++i)
        ledger.appendDelta("x", "item-" + std::to_string(i), t1);
    EXPECT_TRUE(ledger.appendDelta("more", "item-1", t1).evicted.empty());
    const auto applied = ledger.appendDelta("new", "item-256", t1);
    ASSERT_EQ(applied.evicted.size(), 1u);
    EXPECT_EQ(applied.evicted[0], (OpenAIRealtimeItemLedger::EvictedItem{"item-0", "first words", 1, t0}));
    EXPECT_TRUE(ledger.isTombstoned("item-0"));
    EXPECT_EQ(ledger.text("item-0"), std::nullopt);
    EXPECT_EQ(ledger.liveOrder().size(), 256u);
}

TEST(ItemLedgerTest, TombstonesAreBoundedAndSurviveRetirement)
{
    OpenAIRealtimeItemLedger ledger;
    ledger.appendDelta("a", "live", t0);
    ledger.tombstone("live");
    ledger.tombstone("live");
    EXPECT_EQ(ledger.tombstoneCount(), 1u);
    EXPECT_EQ(ledger.text("live"), "a");  // tombstone leaves live state alone
    ledger.discard("live");
    EXPECT_EQ(ledger.text("live"), std::nullopt);
    EXPECT_TRUE(ledger.liveOrder().empty());

    for (int i = 0; i < 1024; ++i)
        ledger.tombstone("t-" + std::to_string(i));
    EXPECT_FALSE(ledger.isTombstoned("live"));  // the 1,025th dropped the oldest
    EXPECT_TRUE(ledger.isTombstoned("t-0"));
    EXPECT_EQ(ledger.tombstoneCount(), 1024u);

    ledger.appendDelta("x", "p", t0);
    ledger.appendDelta("y", "q", t0);
    ledger.retireAll();
    EXPECT_TRUE(ledger.isTombstoned("p"));
    EXPECT_TRUE(ledger.isTombstoned("q"));
    EXPECT_TRUE(ledger.liveOrder().empty());
    EXPECT_EQ(ledger.text("p"), std::nullopt);
    EXPECT_FALSE(ledger.isTombstoned("t-0"));
}

}  // namespace
}  // namespace velmora::providers::openai
