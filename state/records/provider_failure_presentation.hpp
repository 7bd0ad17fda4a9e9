// The seven texts the provider-failure view shows for one provider failure.
#pragma once

#include "core/catalog/catalog_values.hpp"
#include "core/language/language_direction.hpp"
#include "providers/failure/model_provider_failure.hpp"

#include <optional>
#include <string>

namespace velmora::state {

struct ProviderFailurePresentation {
    std::string title;
    std::string identitySummary;
    std::string safeCodeSummary;
    std::string retrySummary;
    std::optional<std::string> outcomeSummary;
    std::optional<std::string> billingNotice;
    std::string actionLabel;

    friend bool operator==(const ProviderFailurePresentation&, const ProviderFailurePresentation&) = default;
};

// Pure; the labels are the provider's display name and the model identifier shown.
ProviderFailurePresentation makeProviderFailurePresentation(const providers::ModelProviderFailure& failure,
                                                            const std::string& providerLabel,
                                                            const std::string& modelLabel);

// A failure that ended a running session's translation, as the person is told it. A service that
// could not be reached, or said it is unavailable, works again once it runs: nothing in its
// settings needs editing, and since a failed request ends translation for the session, a re-check
// does not bring it back either; starting captions again does, so that is the step offered.
// Other failures come back unchanged.
providers::ModelProviderFailure runtimeTranslationFailure(providers::ModelProviderFailure failure);

inline constexpr std::string_view restartTranslationStep =
    "請確認服務正在執行，再按「停止字幕」後按「開始字幕」，翻譯就會恢復。";

// Whether the stage's built-in on-device model serves `direction`, as far as `catalog` knows (none
// yet, or a stale one, counts as serving): a restore of it is offered only then.
bool defaultServesDirection(models::ModelStage stage, const core::LanguageDirection& direction,
                            const core::LanguageCatalogSnapshot* catalog);

// "翻譯" for the translation stage, "語音識別" for every other.
std::string stageLabel(models::ModelStage stage);

inline constexpr std::string_view unknownModelLabel = "未知模型";

}  // namespace velmora::state
