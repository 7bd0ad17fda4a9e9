#include "usage/records/provider_usage_vocabulary.hpp"

namespace velmora::usage {

bool isCompatible(ProviderUsageUnit unit, ProviderUsageMetric metric)
{
    switch (metric) {
    case ProviderUsageMetric::inputTokens:
    case ProviderUsageMetric::outputTokens:
    case ProviderUsageMetric::cachedInputTokens:
    case ProviderUsageMetric::promptEvalCount:
    case ProviderUsageMetric::evalCount: return unit == ProviderUsageUnit::token;
    case ProviderUsageMetric::audioDuration:
    case ProviderUsageMetric::promptEvalDuration:
    case ProviderUsageMetric::evalDuration:
    case ProviderUsageMetric::loadDuration:
    case ProviderUsageMetric::totalDuration:
        return unit == ProviderUsageUnit::second || unit == ProviderUsageUnit::millisecond ||
            unit == ProviderUsageUnit::nanosecond;
    case ProviderUsageMetric::audioUnits: return unit == ProviderUsageUnit::audioUnit;
    }
    return false;
}

}  // namespace velmora::usage
