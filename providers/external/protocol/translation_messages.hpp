// The bodies of the external-compatible translate call and the check that an answer translates
// exactly the request that was sent.
#pragma once

#include "core/language/language_tag.hpp"
#include "platform/uuid/uuid_text.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::providers::external {

struct TranslationProviderSegment {
    platform::Uuid id{};
    std::string text;

    friend bool operator==(const TranslationProviderSegment&, const TranslationProviderSegment&) = default;
};

struct TranslationProviderRequest {
    std::string protocolVersion;
    platform::Uuid requestID{};
    std::string modelID;
    core::LanguageTag sourceLanguage;
    core::LanguageTag targetLanguage;
    std::vector<TranslationProviderSegment> segments;

    friend bool operator==(const TranslationProviderRequest&, const TranslationProviderRequest&) = default;
};

struct TranslationProviderTranslation {
    platform::Uuid id{};
    std::string text;

    friend bool operator==(const TranslationProviderTranslation&, const TranslationProviderTranslation&) = default;
};

struct TranslationProviderResponse {
    std::string protocolVersion;
    platform::Uuid requestID{};
    std::string modelID;
    std::vector<TranslationProviderTranslation> translations;

    friend bool operator==(const TranslationProviderResponse&, const TranslationProviderResponse&) = default;

    // The translated texts in the request's segment order, exactly as received. Throws
    // ExternalProviderProtocolViolation(translationResponseMismatch) unless the answer has version
    // "1.0", the request's identifier and model, one non-blank text per segment and exactly the
    // request's segment identifiers, each once.
    std::vector<std::string> validatedTranslations(const TranslationProviderRequest& request) const;
};

// Compact JSON, UUIDs upper-case.
std::string encodeTranslationRequest(const TranslationProviderRequest& request);
std::string encodeTranslationResponse(const TranslationProviderResponse& response);

// Every member required and of its type, none null, UUIDs strict in either case, a member named
// twice refused, unnamed members ignored; throws json::DecodeError.
TranslationProviderRequest decodeTranslationRequest(std::string_view text);
TranslationProviderResponse decodeTranslationResponse(std::string_view text);

}  // namespace velmora::providers::external
