#include "engines/apple/assets/asset_states.hpp"

#include "core/translation/translation_batch.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace velmora::engines::apple {
namespace {

TEST(AssetFailureReasons, errorsMapToReasonsWithTheirUserTexts) {
    struct Case {
        std::string_view name;
        std::exception_ptr error;
        AssetFailureReason reason;
        std::string_view text;
    };
    const auto posix = [](int value) { return std::make_exception_ptr(std::system_error(value, std::generic_category())); };
    const Case cases[] = {
        {"pair not installed", std::make_exception_ptr(core::TranslationEngineError::pairNotInstalled()),
         AssetFailureReason::translationPairNotInstalled(),
         "翻譯語言包尚未下載。請開啟「設定 → 語言」，按「此翻譯語言配對尚未下載」旁的「下載」，完成後即可開始。"},
        {"pair unsupported",
         std::make_exception_ptr(core::TranslationEngineError::pairUnsupported({{"en"}, {"zh-Hant"}})),
         AssetFailureReason::translationPairUnsupported("此裝置不支援英文→繁體中文離線翻譯"),
         "此裝置不支援英文→繁體中文離線翻譯。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他翻譯模型。"},
        {"network unreachable", posix(ENETUNREACH), AssetFailureReason::offline(),
         "目前沒有網路連線。首次使用需要下載語音辨識與翻譯模型（僅此一次），請連上網路後按「重試」。"},
        {"timed out", posix(ETIMEDOUT), AssetFailureReason::downloadInterrupted(),
         "模型下載中斷。請確認網路穩定後按「重試」，已下載的部分不會重來。"},
        {"connection reset (Boost)",
         std::make_exception_ptr(boost::system::system_error(boost::system::error_code(ECONNRESET, boost::system::system_category()))),
         AssetFailureReason::downloadInterrupted(), "模型下載中斷。請確認網路穩定後按「重試」，已下載的部分不會重來。"},
        {"disk full while writing a file",
         std::make_exception_ptr(std::filesystem::filesystem_error("write", std::error_code(ENOSPC, std::system_category()))),
         AssetFailureReason::insufficientDiskSpace(), "磁碟空間不足，無法完成模型下載。請清出空間後按「重試」。"},
        {"anything else", std::make_exception_ptr(std::runtime_error("語音辨識模型尚未安裝")),
         AssetFailureReason::unknown("語音辨識模型尚未安裝"), "模型準備失敗：語音辨識模型尚未安裝。請按「重試」。"},
        {"another system error", posix(EACCES), AssetFailureReason::unknown(std::system_error(EACCES, std::generic_category()).what()), ""},
    };
    for (const auto& [name, error, reason, text] : cases) {
        const auto mapped = assetFailureReason(error);
        EXPECT_EQ(mapped, reason) << name;
        if (!text.empty()) {
            EXPECT_EQ(mapped.userMessage(), text) << name;
        }
    }
}

TEST(AssetStates, averageProgressCountsReadyAsWholeAndFailedAsNothing) {
    using S = ModelAssetState;
    const S readyAndSome[] = {S::ready(), S::notReady(0.4)};
    EXPECT_DOUBLE_EQ(averageProgress(readyAndSome), 0.7);
    const S failedAndSome[] = {S::failed(AssetFailureReason::offline()), S::notReady(0.5)};
    EXPECT_DOUBLE_EQ(averageProgress(failedAndSome), 0.25);
    EXPECT_EQ(averageProgress({}), 0.0);
    // Equality looks only at what each case carries.
    EXPECT_EQ(S::failed(AssetFailureReason::offline()), S::failed(AssetFailureReason::offline()));
    EXPECT_NE(S::failed(AssetFailureReason::unknown("a")), S::failed(AssetFailureReason::unknown("b")));
    EXPECT_NE(S::notReady(0.1), S::notReady(0.2));
}

}  // namespace
}  // namespace velmora::engines::apple
