// How far the on-device assets of one stage have come, why they failed, and the text the user
// sees for each failure.
#pragma once

#include <exception>
#include <span>
#include <string>

namespace velmora::engines::apple {

struct AssetFailureReason {
    enum class Kind {
        unknown,  // carries a Traditional Chinese text for the error, never a library's message
        offline,
        downloadInterrupted,
        insufficientDiskSpace,
        translationPairNotInstalled,
        // No package translates this pair at all; carries the engine's text naming the pair.
        translationPairUnsupported,
        // No speech model for the direction's speech language; carries the speech layer's text.
        speechLocaleUnsupported,
    };

    Kind kind = Kind::unknown;
    std::string message;  // only for unknown, translationPairUnsupported and speechLocaleUnsupported

    static AssetFailureReason unknown(std::string message) { return {Kind::unknown, std::move(message)}; }
    static AssetFailureReason offline() { return {Kind::offline, {}}; }
    static AssetFailureReason downloadInterrupted() { return {Kind::downloadInterrupted, {}}; }
    static AssetFailureReason insufficientDiskSpace() { return {Kind::insufficientDiskSpace, {}}; }
    static AssetFailureReason translationPairNotInstalled() { return {Kind::translationPairNotInstalled, {}}; }
    static AssetFailureReason translationPairUnsupported(std::string message)
    {
        return {Kind::translationPairUnsupported, std::move(message)};
    }

    static AssetFailureReason speechLocaleUnsupported(std::string message)
    {
        return {Kind::speechLocaleUnsupported, std::move(message)};
    }

    // What the user reads, with what to do about it.
    std::string userMessage() const;
    // Whether preparing the assets again may mend it: not for a pair to download, nor for a
    // language or pair that nothing installable offers.
    bool mendedByRetry() const;

    friend bool operator==(const AssetFailureReason&, const AssetFailureReason&) = default;
};

// The reason an asset preparation failed with `error`, which must not be a cancellation.
AssetFailureReason assetFailureReason(std::exception_ptr error);
// What the log records of `error`: its type and code, never its message.
std::string assetFailureLogCode(std::exception_ptr error);

struct ModelAssetState {
    enum class Kind { notReady, failed, ready };

    Kind kind = Kind::notReady;
    double progress = 0.0;  // notReady only, 0 to 1
    AssetFailureReason reason;  // failed only

    static ModelAssetState notReady(double progress) { return {Kind::notReady, progress, {}}; }
    static ModelAssetState failed(AssetFailureReason reason) { return {Kind::failed, 0.0, std::move(reason)}; }
    static ModelAssetState ready() { return {Kind::ready, 0.0, {}}; }

    bool isNotReady() const { return kind == Kind::notReady; }
    bool isFailed() const { return kind == Kind::failed; }
    bool isReady() const { return kind == Kind::ready; }

    // Same case with equal progress (notReady) or equal reasons (failed).
    friend bool operator==(const ModelAssetState& a, const ModelAssetState& b)
    {
        if (a.kind != b.kind)
            return false;
        if (a.kind == Kind::notReady)
            return a.progress == b.progress;
        if (a.kind == Kind::failed)
            return a.reason == b.reason;
        return true;
    }
};

// The states of the two on-device stages.
struct AppleAssetStates {
    ModelAssetState transcription = ModelAssetState::notReady(0.0);
    ModelAssetState translation = ModelAssetState::notReady(0.0);

    friend bool operator==(const AppleAssetStates&, const AppleAssetStates&) = default;
};

// The mean over `states` where notReady counts its progress, ready 1 and failed 0; 0 for none.
double averageProgress(std::span<const ModelAssetState> states);

}  // namespace velmora::engines::apple
