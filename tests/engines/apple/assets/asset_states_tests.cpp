#include "engines/apple/assets/asset_states.hpp"

#include "core/translation/translation_batch.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "platform/speech/speech_error.hpp"
#include "platform/translation/translation_error.hpp"
#include "test_support/user_text.hpp"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>

namespace velmora::engines::apple {
namespace {

TEST(AssetFailureReasons, errorsMapToReasonsWithTheirUserTexts)
{
    struct Case {
        std::string_view name;
        std::exception_ptr error;
        AssetFailureReason reason;
        std::string text;
    };
    const auto posix = [](int value) {
        return std::make_exception_ptr(std::system_error(value, std::generic_category()));
    };
    const auto retry = [](std::string_view message) {
        return "模型準備失敗：" + std::string(message) + "。請按「重試」。";
    };
    const Case cases[] = {
        {"pair not installed", std::make_exception_ptr(core::TranslationEngineError::pairNotInstalled()),
         AssetFailureReason::translationPairNotInstalled(),
         "翻譯語言包尚未下載。請開啟「設定 → 語言」，按「此翻譯語言配對尚未下載」旁的「下載」，完成後即可開始。"},
        {"pair unsupported",
         std::make_exception_ptr(core::TranslationEngineError::pairUnsupported({{"en"}, {"zh-Hant"}})),
         AssetFailureReason::translationPairUnsupported("此裝置不支援英文→繁體中文離線翻譯"),
         "此裝置不支援英文→繁體中文離線翻譯。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他翻譯模型。"},
        {"network unreachable", posix(ENETUNREACH), AssetFailureReason::offline(),
         "目前沒有網路連線。首次使用需要下載語音識別與翻譯模型（僅此一次），請連上網路後按「重試」。"},
        {"timed out", posix(ETIMEDOUT), AssetFailureReason::downloadInterrupted(),
         "模型下載中斷。請確認網路穩定後按「重試」，已下載的部分不會重來。"},
        {"connection reset (Boost)",
         std::make_exception_ptr(
             boost::system::system_error(boost::system::error_code(ECONNRESET, boost::system::system_category()))),
         AssetFailureReason::downloadInterrupted(), "模型下載中斷。請確認網路穩定後按「重試」，已下載的部分不會重來。"},
        {"disk full while writing a file",
         std::make_exception_ptr(
             std::filesystem::filesystem_error("write", std::error_code(ENOSPC, std::system_category()))),
         AssetFailureReason::insufficientDiskSpace(), "磁碟空間不足，無法完成模型下載。請清出空間後按「重試」。"},
        {"no speech model for the locale",
         std::make_exception_ptr(platform::speech::SpeechError(platform::speech::SpeechErrorCode::unsupportedLocale)),
         AssetFailureReason::speechLocaleUnsupported("此裝置不支援這個語言的語音識別"),
         "此裝置不支援這個語言的語音識別。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他語音識別模型。"},
        {"speech model to install", std::make_exception_ptr(SpeechAssetError("pocketsphinx-en-us")),
         AssetFailureReason::unknown("語音識別模型尚未安裝，請安裝套件 pocketsphinx-en-us"),
         retry("語音識別模型尚未安裝，請安裝套件 pocketsphinx-en-us")},
        {"translation layer: pair not installed",
         std::make_exception_ptr(
             platform::translation::TranslationError(platform::translation::TranslationErrorCode::pairNotInstalled)),
         AssetFailureReason::translationPairNotInstalled(),
         "翻譯語言包尚未下載。請開啟「設定 → 語言」，按「此翻譯語言配對尚未下載」旁的「下載」，完成後即可開始。"},
        {"translation layer: could not start",
         std::make_exception_ptr(
             platform::translation::TranslationError(platform::translation::TranslationErrorCode::startFailed)),
         AssetFailureReason::unknown("無法啟動離線翻譯"), retry("無法啟動離線翻譯")},
        {"access refused", posix(EACCES), AssetFailureReason::unknown("沒有權限存取模型檔案"),
         retry("沒有權限存取模型檔案")},
        {"file missing, with a path",
         std::make_exception_ptr(std::filesystem::filesystem_error(
             "open", "/usr/share/x", std::make_error_code(std::errc::no_such_file_or_directory))),
         AssetFailureReason::unknown("找不到模型檔案"), retry("找不到模型檔案")},
        {"another system error", posix(EIO), AssetFailureReason::unknown("系統錯誤（5）"), retry("系統錯誤（5）")},
        {"an error of another category",
         std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::broken_promise))),
         AssetFailureReason::unknown("系統錯誤"), retry("系統錯誤")},
        {"a library's own message", std::make_exception_ptr(std::runtime_error("parse error at line 3")),
         AssetFailureReason::unknown("發生未預期的錯誤"), retry("發生未預期的錯誤")},
        {"not an exception", std::make_exception_ptr(42), AssetFailureReason::unknown("發生未預期的錯誤"),
         retry("發生未預期的錯誤")},
    };
    for (const auto& [name, error, reason, text] : cases) {
        const auto mapped = assetFailureReason(error);
        EXPECT_EQ(mapped, reason) << name;
        EXPECT_EQ(mapped.userMessage(), text) << name;
    }
}

// Every reason's text is Traditional Chinese, whatever the error said: only the package to
// install and the language names may show in ASCII.
TEST(AssetFailureReasons, noTextCarriesARawSystemMessage)
{
    using platform::speech::SpeechErrorCode;
    using platform::translation::TranslationErrorCode;
    std::vector<std::exception_ptr> errors;
    for (int value = 1; value < 134; ++value) {
        errors.push_back(std::make_exception_ptr(std::system_error(value, std::generic_category())));
        errors.push_back(std::make_exception_ptr(
            boost::system::system_error(boost::system::error_code(value, boost::system::system_category()))));
    }
    for (auto code : {SpeechErrorCode::unsupportedLocale, SpeechErrorCode::modelLoadFailed,
                      SpeechErrorCode::decodeFailed, SpeechErrorCode::cancelled}) {
        errors.push_back(std::make_exception_ptr(platform::speech::SpeechError(code)));
    }
    for (auto code :
         {TranslationErrorCode::pairNotInstalled, TranslationErrorCode::pairUnsupported,
          TranslationErrorCode::startFailed, TranslationErrorCode::processExited, TranslationErrorCode::timedOut,
          TranslationErrorCode::protocolError, TranslationErrorCode::sessionFailed}) {
        errors.push_back(std::make_exception_ptr(platform::translation::TranslationError(code)));
    }
    errors.push_back(std::make_exception_ptr(core::TranslationEngineError::missingResponse(2)));
    errors.push_back(std::make_exception_ptr(core::TranslationEngineError::invalidBatchIdentity()));
    errors.push_back(std::make_exception_ptr(core::TranslationEngineError::legacyInterfaceUnavailable()));
    errors.push_back(std::make_exception_ptr(core::TranslationEngineError::pairUnsupported({{"en"}, {"x-klingon"}})));
    errors.push_back(std::make_exception_ptr(SpeechAssetError("pocketsphinx-de")));
    errors.push_back(std::make_exception_ptr(
        std::filesystem::filesystem_error("read", "/tmp/x", std::make_error_code(std::errc::io_error))));
    errors.push_back(std::make_exception_ptr(std::bad_alloc()));
    errors.push_back(std::make_exception_ptr(std::runtime_error("No such file or directory")));
    for (const auto& error : errors) {
        const auto text = assetFailureReason(error).userMessage();
        // "identity" is the batch error's own word.
        EXPECT_EQ(test::strayAsciiWords(text, {"pocketsphinx-de", "x-klingon", "identity"}), std::vector<std::string>{})
            << text;
    }
}

TEST(AssetStates, averageProgressCountsReadyAsWholeAndFailedAsNothing)
{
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
