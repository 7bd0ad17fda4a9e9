#include "engines/apple/assets/asset_states.hpp"

#include "core/translation/translation_batch.hpp"
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "platform/speech/speech_error.hpp"
#include "platform/translation/translation_error.hpp"

#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <typeinfo>

namespace velmora::engines::apple {

namespace {

using Kind = AssetFailureReason::Kind;

// The reason a system error number stands for, if it stands for one of ours.
std::optional<AssetFailureReason> reasonForErrno(int value)
{
    switch (value) {
    case ENETDOWN:
    case ENETUNREACH: return AssetFailureReason::offline();
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT: return AssetFailureReason::downloadInterrupted();
    case ENOSPC: return AssetFailureReason::insufficientDiskSpace();
    default: return std::nullopt;
    }
}

// A system error in the user's words; the library's own message is English and may hold a path.
AssetFailureReason reasonForSystemError(bool isErrno, int value)
{
    if (!isErrno)
        return AssetFailureReason::unknown("系統錯誤");
    if (auto reason = reasonForErrno(value))
        return *reason;
    switch (value) {
    case EACCES:
    case EPERM:
    case EROFS: return AssetFailureReason::unknown("沒有權限存取模型檔案");
    case ENOENT:
    case ENOTDIR: return AssetFailureReason::unknown("找不到模型檔案");
    default: return AssetFailureReason::unknown(fmt::format("系統錯誤（{}）", value));
    }
}

bool isErrnoCategory(const std::error_category& category)
{
    return category == std::generic_category() || category == std::system_category();
}

bool isErrnoCategory(const boost::system::error_category& category)
{
    return category == boost::system::generic_category() || category == boost::system::system_category();
}

}  // namespace

std::string AssetFailureReason::userMessage() const
{
    switch (kind) {
    case Kind::offline:
        return "目前沒有網路連線。首次使用需要下載語音識別與翻譯模型（僅此一次），請連上網路後按「重試」。";
    case Kind::downloadInterrupted: return "模型下載中斷。請確認網路穩定後按「重試」，已下載的部分不會重來。";
    case Kind::insufficientDiskSpace: return "磁碟空間不足，無法完成模型下載。請清出空間後按「重試」。";
    case Kind::translationPairNotInstalled:
        return "翻譯語言包尚未下載。請開啟「設定 → 語言」，按「此翻譯語言配對尚未下載」旁的「下載」，完成後即可開始。";
    case Kind::translationPairUnsupported:
        // Retrying cannot help: no language pack exists for the pair.
        return message + "。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他翻譯模型。";
    case Kind::speechLocaleUnsupported:
        // Retrying cannot help either: no model for the language is installed or installable.
        return message + "。請在「設定 → 語言」改選其他語言方向，或在模型設定改選其他語音識別模型。";
    case Kind::unknown: break;
    }
    return "模型準備失敗：" + message + "。請按「重試」。";
}

bool AssetFailureReason::mendedByRetry() const
{
    return kind != Kind::translationPairNotInstalled && kind != Kind::translationPairUnsupported &&
        kind != Kind::speechLocaleUnsupported;
}

AssetFailureReason assetFailureReason(std::exception_ptr error)
{
    // Only the engines' own errors carry user texts; every other message stays out of the text.
    try {
        std::rethrow_exception(error);
    } catch (const core::TranslationEngineError& failure) {
        if (failure.kind() == core::TranslationEngineError::Case::pairNotInstalled) {
            return AssetFailureReason::translationPairNotInstalled();
        }
        if (failure.kind() == core::TranslationEngineError::Case::pairUnsupported) {
            return AssetFailureReason::translationPairUnsupported(failure.description());
        }
        return AssetFailureReason::unknown(failure.description());
    } catch (const platform::translation::TranslationError& failure) {
        if (failure.code() == platform::translation::TranslationErrorCode::pairNotInstalled) {
            return AssetFailureReason::translationPairNotInstalled();
        }
        return AssetFailureReason::unknown(failure.what());
    } catch (const platform::speech::SpeechError& failure) {
        if (failure.code() == platform::speech::SpeechErrorCode::unsupportedLocale) {
            return AssetFailureReason::speechLocaleUnsupported(failure.what());
        }
        return AssetFailureReason::unknown(failure.what());
    } catch (const SpeechAssetError& failure) {
        return AssetFailureReason::unknown(failure.what());
    } catch (const std::system_error& failure) {
        return reasonForSystemError(isErrnoCategory(failure.code().category()), failure.code().value());
    } catch (const boost::system::system_error& failure) {
        return reasonForSystemError(isErrnoCategory(failure.code().category()), failure.code().value());
    } catch (...) {
        return AssetFailureReason::unknown("發生未預期的錯誤");
    }
}

std::string assetFailureLogCode(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const core::TranslationEngineError& failure) {
        return fmt::format("TranslationEngineError.{}", static_cast<int>(failure.kind()));
    } catch (const platform::translation::TranslationError& failure) {
        return fmt::format("TranslationError.{}", platform::translation::toString(failure.code()));
    } catch (const platform::speech::SpeechError& failure) {
        return fmt::format("SpeechError.{}", platform::speech::toString(failure.code()));
    } catch (const SpeechAssetError&) {
        return "SpeechAssetError";
    } catch (const std::system_error& failure) {
        return fmt::format("{}:{}", failure.code().category().name(), failure.code().value());
    } catch (const boost::system::system_error& failure) {
        return fmt::format("{}:{}", failure.code().category().name(), failure.code().value());
    } catch (const std::exception& failure) {
        return boost::core::demangle(typeid(failure).name());
    } catch (...) {
        return "unknown";
    }
}

double averageProgress(std::span<const ModelAssetState> states)
{
    if (states.empty())
        return 0.0;
    double sum = 0.0;
    for (const auto& state : states) {
        if (state.isNotReady())
            sum += state.progress;
        if (state.isReady())
            sum += 1.0;
    }
    return sum / static_cast<double>(states.size());
}

}  // namespace velmora::engines::apple
