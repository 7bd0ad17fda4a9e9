// The seven texts the provider-failure view shows for one provider failure.
#pragma once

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

// "翻譯" for the translation stage, "語音識別" for every other.
std::string stageLabel(models::ModelStage stage);

inline constexpr std::string_view unknownModelLabel = "未知模型";

}  // namespace velmora::state
