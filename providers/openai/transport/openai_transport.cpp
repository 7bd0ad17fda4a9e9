#include "providers/openai/transport/transport_impl.hpp"

namespace velmora::providers::openai {

namespace {

// The status default; no retry signal, no provenance.
ProviderOperationFailure statusDefault(std::int64_t status)
{
    using enum ModelProviderFailureCode;
    constexpr auto known = ProviderOutcomeCertainty::knownFailure;
    if (status == 401 || status == 403)
        return {authentication, ProviderRetryDisposition::permanent, known};
    if (status == 404)
        return {modelUnavailable, ProviderRetryDisposition::permanent, known};
    if (status == 429)
        return {rateLimited, ProviderRetryDisposition::none, known};
    if (status >= 500 && status <= 599)
        return {serviceUnavailable, ProviderRetryDisposition::none, known};
    return {protocolViolation, ProviderRetryDisposition::permanent, known};
}

struct RetryableCodes {
    std::vector<std::string_view> rateLimit;
    std::vector<std::string_view> server;
};

ProviderOperationFailure parseErrorBody(std::int64_t status, std::string_view body,
                                        std::optional<std::string_view> retryAfter, bool requireSchema,
                                        const RetryableCodes& codes)
{
    auto fallback = statusDefault(status);
    std::string type;
    std::string code;
    try {
        const auto document = decodeProviderJSONObject(body);
        const auto& root = document.object();
        if (requireSchema) {
            const auto* schema = root.if_contains("schema");
            if (schema == nullptr || !schema->is_string() ||
                schema->get_string() != "velmora.openai-compatible.error.v1") {
                return fallback;
            }
        }
        const auto* error = root.if_contains("error");
        if (error == nullptr || !error->is_object()) {
            return fallback;
        }
        const auto* typeValue = error->get_object().if_contains("type");
        const auto* codeValue = error->get_object().if_contains("code");
        if (typeValue == nullptr || !typeValue->is_string() || codeValue == nullptr || !codeValue->is_string()) {
            return fallback;
        }
        type = typeValue->get_string();
        code = codeValue->get_string();
    } catch (...) {
        return fallback;
    }
    auto listed = [](const std::vector<std::string_view>& list, const std::string& text) {
        return std::find(list.begin(), list.end(), text) != list.end();
    };
    std::optional<std::pair<ModelProviderFailureCode, ProviderRetrySignal::Kind>> refined;
    if (status == 429 && type == "rate_limit_error" && listed(codes.rateLimit, code)) {
        refined = {ModelProviderFailureCode::rateLimited, ProviderRetrySignal::Kind::rateLimited};
    } else if (status >= 500 && status <= 599 && type == "server_error" && listed(codes.server, code)) {
        refined = {ModelProviderFailureCode::temporarilyUnavailable, ProviderRetrySignal::Kind::temporaryUnavailable};
    }
    if (!refined) {
        return fallback;
    }
    auto signal = retrySignal(retryAfter, refined->second);
    if (!signal) {
        return fallback;
    }
    return ProviderOperationFailure::providerReported(refined->first, signal);
}

}  // namespace

ProviderOperationFailure parseProviderErrorBody(std::int64_t statusCode, std::string_view body,
                                                std::optional<std::string_view> retryAfter)
{
    return parseErrorBody(statusCode, body, retryAfter, false,
                          {{"rate_limit_exceeded", "rate_limit_error"}, {"server_error", "temporarily_unavailable"}});
}

ProviderOperationFailure parseCompatibleErrorBody(std::int64_t statusCode, std::string_view body,
                                                  std::optional<std::string_view> retryAfter)
{
    return parseErrorBody(statusCode, body, retryAfter, true, {{"rate_limit_exceeded"}, {"temporarily_unavailable"}});
}

template class OpenAIFamilyTransport<OpenAITransportPolicy>;
template OpenAITransportFailure transportFailure<OpenAITransportFailure>(std::exception_ptr);

}  // namespace velmora::providers::openai
