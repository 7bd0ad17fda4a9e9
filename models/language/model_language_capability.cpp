#include "models/language/model_language_capability.hpp"

#include "core/language/language_keys.hpp"
#include "platform/json/json.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace velmora::models {

using core::LanguageTag;

bool ModelLanguageCapability::supports(const LanguageTag& source, const LanguageTag& target, ModelStage stage) const
{
    if (!LanguageTag::isWellFormed(source.rawValue) || !LanguageTag::isWellFormed(target.rawValue))
        return false;
    const std::string sourceKey = core::languageIdentityKey(source.rawValue);
    const std::string targetKey = core::languageIdentityKey(target.rawValue);
    if (sourceKey == targetKey)
        return false;
    if (std::holds_alternative<Universal>(value))
        return true;
    if (const auto* sources = std::get_if<EnumeratedSources>(&value)) {
        if (stage == ModelStage::translation)
            return false;
        return std::any_of(sources->tags.begin(), sources->tags.end(), [&](const LanguageTag& tag) {
            return core::languageIdentityKey(tag.rawValue) == sourceKey;
        });
    }
    if (stage == ModelStage::transcription)
        return false;
    const auto& pairs = std::get<EnumeratedPairs>(value).pairs;
    return std::any_of(pairs.begin(), pairs.end(), [&](const LanguagePair& pair) {
        return core::languageIdentityKey(pair.source.rawValue) == sourceKey &&
            core::languageIdentityKey(pair.target.rawValue) == targetKey;
    });
}

std::string ModelLanguageCapability::displaySummary() const
{
    if (std::holds_alternative<Universal>(value))
        return "不限語言";
    std::string text;
    const auto append = [&](const std::string& item) {
        if (!text.empty())
            text += "、";
        text += item;
    };
    if (const auto* sources = std::get_if<EnumeratedSources>(&value)) {
        if (sources->tags.size() >= 5)
            return "多語言（" + std::to_string(sources->tags.size()) + " 種）";
        for (const auto& tag : sources->tags)
            append(tag.rawValue);
        return text;
    }
    const auto& pairs = std::get<EnumeratedPairs>(value).pairs;
    if (pairs.size() >= 5)
        return "多語言（" + std::to_string(pairs.size()) + " 組配對）";
    for (const auto& pair : pairs)
        append(pair.source.rawValue + "→" + pair.target.rawValue);
    return text;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const LanguagePair& pair)
{
    jv = {{"source", boost::json::value_from(pair.source)}, {"target", boost::json::value_from(pair.target)}};
}

LanguagePair tag_invoke(const boost::json::value_to_tag<LanguagePair>&, const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    LanguagePair pair;
    pair.source = json::required<LanguageTag>(object, "source");
    pair.target = json::required<LanguageTag>(object, "target");
    return pair;
}

namespace {

template <class T>
boost::json::value listPayload(const std::vector<T>& items)
{
    boost::json::array list;
    for (const auto& item : items)
        list.push_back(boost::json::value_from(item));
    return boost::json::object{{"_0", std::move(list)}};
}

template <class T>
std::vector<T> decodeListPayload(const boost::json::value& payload)
{
    const auto& object = json::asObject(payload);
    const auto* member = object.if_contains("_0");
    if (member == nullptr)
        throw json::DecodeError(json::DecodeErrorKind::missingMember, "_0");
    const auto& list = json::asArray(*member);
    std::vector<T> items;
    items.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        try {
            items.push_back(json::decode<T>(list[i]));
        } catch (const json::DecodeError& error) {
            throw error.within("_0." + std::to_string(i));
        }
    }
    return items;
}

}  // namespace

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const ModelLanguageCapability& capability)
{
    std::visit(
        [&](const auto& form) {
            using Form = std::decay_t<decltype(form)>;
            if constexpr (std::is_same_v<Form, ModelLanguageCapability::Universal>)
                jv = {{"universal", boost::json::object{}}};
            else if constexpr (std::is_same_v<Form, ModelLanguageCapability::EnumeratedSources>)
                jv = {{"enumeratedSources", listPayload(form.tags)}};
            else
                jv = {{"enumeratedPairs", listPayload(form.pairs)}};
        },
        capability.value);
}

ModelLanguageCapability tag_invoke(const boost::json::value_to_tag<ModelLanguageCapability>&,
                                   const boost::json::value& jv)
{
    const auto& object = json::asObject(jv);
    const auto* universal = object.if_contains("universal");
    const auto* sources = object.if_contains("enumeratedSources");
    const auto* pairs = object.if_contains("enumeratedPairs");
    if ((universal != nullptr) + (sources != nullptr) + (pairs != nullptr) != 1)
        throw CapabilityCaseCountError();
    if (universal != nullptr) {
        json::asObject(*universal);
        return ModelLanguageCapability::universal();
    }
    if (sources != nullptr)
        return ModelLanguageCapability::enumeratedSources(decodeListPayload<LanguageTag>(*sources));
    return ModelLanguageCapability::enumeratedPairs(decodeListPayload<LanguagePair>(*pairs));
}

}  // namespace velmora::models

namespace {

size_t combine(size_t seed, size_t value) { return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

size_t std::hash<velmora::models::LanguagePair>::operator()(const velmora::models::LanguagePair& pair) const noexcept
{
    const std::hash<velmora::core::LanguageTag> tag;
    return combine(tag(pair.source), tag(pair.target));
}

size_t std::hash<velmora::models::ModelLanguageCapability>::operator()(
    const velmora::models::ModelLanguageCapability& capability) const noexcept
{
    using Capability = velmora::models::ModelLanguageCapability;
    size_t seed = capability.value.index();
    if (const auto* sources = std::get_if<Capability::EnumeratedSources>(&capability.value)) {
        seed = combine(seed, sources->tags.size());
        for (const auto& tag : sources->tags)
            seed = combine(seed, std::hash<velmora::core::LanguageTag>{}(tag));
    } else if (const auto* pairs = std::get_if<Capability::EnumeratedPairs>(&capability.value)) {
        seed = combine(seed, pairs->pairs.size());
        for (const auto& pair : pairs->pairs)
            seed = combine(seed, std::hash<velmora::models::LanguagePair>{}(pair));
    }
    return seed;
}
