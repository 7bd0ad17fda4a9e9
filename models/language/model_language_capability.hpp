// The languages a model stage accepts: any, a list of sources, or a list of source-target pairs.
#pragma once

#include "core/language/language_tag.hpp"
#include "models/language/model_stage.hpp"

#include <string>
#include <variant>
#include <vector>

namespace velmora::models {

struct LanguagePair {
    core::LanguageTag source;
    core::LanguageTag target;

    friend bool operator==(const LanguagePair&, const LanguagePair&) = default;
};

// JSON: {"source": tag, "target": tag}; both keys required.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LanguagePair& pair);
LanguagePair tag_invoke(const boost::json::value_to_tag<LanguagePair>&, const boost::json::value& jv);

struct ModelLanguageCapability {
    // Any language (for translation: any pair).
    struct Universal {
        friend bool operator==(const Universal&, const Universal&) = default;
    };
    // Exactly these source languages: the transcription form.
    struct EnumeratedSources {
        std::vector<core::LanguageTag> tags;
        friend bool operator==(const EnumeratedSources&, const EnumeratedSources&) = default;
    };
    // Exactly these source-to-target pairs: the translation form.
    struct EnumeratedPairs {
        std::vector<LanguagePair> pairs;
        friend bool operator==(const EnumeratedPairs&, const EnumeratedPairs&) = default;
    };

    std::variant<Universal, EnumeratedSources, EnumeratedPairs> value;

    static ModelLanguageCapability universal() { return {Universal{}}; }
    static ModelLanguageCapability enumeratedSources(std::vector<core::LanguageTag> tags)
    {
        return {EnumeratedSources{std::move(tags)}};
    }
    static ModelLanguageCapability enumeratedPairs(std::vector<LanguagePair> pairs)
    {
        return {EnumeratedPairs{std::move(pairs)}};
    }

    // Whether the stage accepts the direction. Languages are compared by identity key; ill-formed
    // tags and a direction into its own language are never accepted.
    bool supports(const core::LanguageTag& source, const core::LanguageTag& target, ModelStage stage) const;

    // The short text the model settings show: "不限語言", up to four tags or "source→target" pairs
    // joined by "、", or from five on only their count.
    std::string displaySummary() const;

    friend bool operator==(const ModelLanguageCapability&, const ModelLanguageCapability&) = default;
};

// Decoding a capability object that names not exactly one of the three cases.
class CapabilityCaseCountError : public json::DecodeError {
public:
    CapabilityCaseCountError() : json::DecodeError(json::DecodeErrorKind::wrongType, "") { }
    const char* what() const noexcept override { return "Invalid number of keys found, expected one."; }
};

// JSON: {"universal":{}}, {"enumeratedSources":{"_0":[tags]}} or {"enumeratedPairs":{"_0":[pairs]}}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelLanguageCapability& capability);
ModelLanguageCapability tag_invoke(const boost::json::value_to_tag<ModelLanguageCapability>&,
                                   const boost::json::value& jv);

}  // namespace velmora::models

template <>
struct std::hash<velmora::models::LanguagePair> {
    size_t operator()(const velmora::models::LanguagePair& pair) const noexcept;
};

template <>
struct std::hash<velmora::models::ModelLanguageCapability> {
    size_t operator()(const velmora::models::ModelLanguageCapability& capability) const noexcept;
};
