#include "core/translation/translation_batch.hpp"
#include "test_support/user_text.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

namespace velmora::core {
namespace {

boost::uuids::uuid newID()
{
    static boost::uuids::random_generator generator;
    return generator();
}

TranslationBatch batchOf(std::vector<std::string> texts)
{
    TranslationBatch batch{newID(), newID(), newID(), 2, newID(), {"en"}, {"zh-Hant"}, {}};
    std::int64_t sequence = 0;
    for (auto& text : texts)
        batch.items.push_back({newID(), 1, ++sequence, std::move(text)});
    return batch;
}

TEST(TranslationBatchValidity, ItemCountBetweenOneAndTwoHundred)
{
    const std::pair<size_t, bool> cases[] = {{0, false}, {1, true}, {200, true}, {201, false}};
    for (const auto& [count, valid] : cases)
        EXPECT_EQ(batchOf(std::vector<std::string>(count, "hello")).isValid(), valid) << count;
}

TEST(TranslationBatchValidity, AtMostOneMebibyteOfUtf8InAll)
{
    const std::string chinese = "中";  // three bytes
    // Two items that together fill the limit exactly, the last character a three-byte one.
    const std::string half(TranslationBatch::maximumTextBytes / 2, 'a');
    const std::string exact = std::string(TranslationBatch::maximumTextBytes / 2 - 3, 'a') + chinese;
    const std::string straddling = std::string(TranslationBatch::maximumTextBytes / 2 - 2, 'a') + chinese;
    EXPECT_TRUE(batchOf({half, exact}).isValid());
    EXPECT_FALSE(batchOf({half, straddling}).isValid());

    std::string thousand;
    for (int i = 0; i < 1000; ++i)
        thousand += chinese;
    const std::string rest(TranslationBatch::maximumTextBytes - 3000, 'a');
    EXPECT_TRUE(batchOf({thousand, rest}).isValid());
    EXPECT_FALSE(batchOf({thousand, rest + "a"}).isValid());
}

TEST(TranslationBatchValidity, SegmentIdentifiersMustDiffer)
{
    auto batch = batchOf({"one", "two"});
    batch.items[1].segmentID = batch.items[0].segmentID;
    EXPECT_FALSE(batch.isValid());
}

TEST(TranslationBatchValidity, NoBlankText)
{
    for (const char* blank : {"", " ", " \t\r\n ", "\xE3\x80\x80"})
        EXPECT_FALSE(batchOf({"fine", blank}).isValid()) << '"' << blank << '"';
    EXPECT_TRUE(batchOf({"  inner spaces and letters  "}).isValid());
}

TEST(TranslationBatch, SegmentIdentifiersInItemOrder)
{
    const auto batch = batchOf({"a", "b", "c"});
    EXPECT_EQ(batch.segmentIDs(),
              (std::vector{batch.items[0].segmentID, batch.items[1].segmentID, batch.items[2].segmentID}));
}

TEST(TranslationBatchResult, EchoesTheBatchIdentityAndComparesOutputsInOrder)
{
    const auto batch = batchOf({"a", "b"});
    const TranslationOutput first{batch.items[0].segmentID, "甲"};
    const TranslationOutput second{batch.items[1].segmentID, "乙"};
    const auto result = TranslationBatchResult::answering(batch, {first, second});
    EXPECT_EQ(result.operationID, batch.operationID);
    EXPECT_EQ(result.assignmentID, batch.assignmentID);
    EXPECT_EQ(result.sessionEpoch, batch.sessionEpoch);
    EXPECT_NE(result, TranslationBatchResult::answering(batch, {second, first}));
}

TEST(TranslationEngineError, Descriptions)
{
    const std::pair<TranslationEngineError, const char*> cases[] = {
        {TranslationEngineError::missingResponse(0), "批次翻譯缺少第 1 句的回應"},
        {TranslationEngineError::missingResponse(2), "批次翻譯缺少第 3 句的回應"},
        {TranslationEngineError::missingResponse(1233), "批次翻譯缺少第 1234 句的回應"},
        {TranslationEngineError::pairUnsupported({{"en"}, {"zh-Hant"}}), "此裝置不支援英文→繁體中文離線翻譯"},
        {TranslationEngineError::pairUnsupported({{"es"}, {"fr"}}), "此裝置不支援西班牙文→法文離線翻譯"},
        {TranslationEngineError::pairUnsupported({{"x-klingon"}, {"ja"}}), "此裝置不支援x-klingon→日文離線翻譯"},
        {TranslationEngineError::pairNotInstalled(), "翻譯語言包尚未下載"},
        {TranslationEngineError::invalidBatchIdentity(), "翻譯批次 identity 不符合目前工作階段"},
        {TranslationEngineError::legacyInterfaceUnavailable(), "翻譯引擎未提供舊版文字批次接縫"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_STREQ(error.what(), text);
        // "identity" is the batch error's own word; a tag without a display name shows as itself.
        EXPECT_EQ(test::strayAsciiWords(text, {"identity", "x-klingon"}), std::vector<std::string>{}) << text;
    }
    EXPECT_EQ(TranslationEngineError::missingResponse(2), TranslationEngineError::missingResponse(2));
    EXPECT_NE(TranslationEngineError::missingResponse(2), TranslationEngineError::missingResponse(3));
}

}  // namespace
}  // namespace velmora::core
