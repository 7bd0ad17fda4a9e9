#include "usage/pricing/pricing_snapshot.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"
#include "usage/records/canonical_json.hpp"

#include <boost/url/parse.hpp>

#include <functional>
#include <set>
#include <unordered_set>

namespace velmora::usage {

using platform::text::canonicallyEqual;

namespace {

constexpr std::string_view repositoryName = "BerriAI/litellm";
constexpr std::string_view trackedBranch = "litellm_internal_staging";
constexpr std::string_view priceFilePath = "model_prices_and_context_window.json";

providers::ValidatedProviderOrigin httpsOrigin(std::string_view url)
{
    return *providers::ValidatedProviderOrigin::fromURL(url);
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    return a.has_value() == b.has_value() && (!a || canonicallyEqual(*a, *b));
}

bool withinUTF8Bytes(std::string_view text, std::size_t low, std::size_t high)
{
    return text.size() >= low && text.size() <= high;
}

bool isValidETag(const std::optional<std::string>& tag)
{
    return !tag || (tag->size() <= 4096 && tag->find_first_of("\r\n") == std::string::npos);
}

}  // namespace

const PricingOrigins& PricingOrigins::publicSite()
{
    static const PricingOrigins origins{httpsOrigin("https://github.com"), httpsOrigin("https://api.github.com"),
                                        httpsOrigin("https://raw.githubusercontent.com")};
    return origins;
}

PricingSourceIdentity PricingSourceIdentity::liteLLM(const PricingOrigins& origins)
{
    PricingSourceIdentity source;
    source.repository = repositoryName;
    source.branch = trackedBranch;
    source.path = priceFilePath;
    source.browserURL = origins.web.url() + "/" + std::string(repositoryName) + "/blob/" + std::string(trackedBranch) +
        "/" + std::string(priceFilePath);
    source.commitsAPI = origins.rest.url() + "/repos/" + std::string(repositoryName) +
        "/commits?path=" + std::string(priceFilePath) + "&sha=" + std::string(trackedBranch) + "&per_page=1";
    return source;
}

std::string PricingSourceIdentity::payloadURL(const PricingOrigins& origins, std::string_view commitSHA) const
{
    // The repository part is fixed text, not taken from `repository`.
    return origins.raw.url() + "/BerriAI/litellm/" + std::string(commitSHA) + "/" + path;
}

bool operator==(const PricingSourceIdentity& a, const PricingSourceIdentity& b)
{
    return canonicallyEqual(a.repository, b.repository) && canonicallyEqual(a.branch, b.branch) &&
        canonicallyEqual(a.path, b.path) && canonicallyEqual(a.browserURL, b.browserURL) &&
        canonicallyEqual(a.commitsAPI, b.commitsAPI);
}

bool operator==(const PricingSnapshotIdentity& a, const PricingSnapshotIdentity& b)
{
    return a.source == b.source && canonicallyEqual(a.commitSHA, b.commitSHA);
}

bool operator==(const PricingSourceVersion& a, const PricingSourceVersion& b)
{
    return canonicallyEqual(a.commitSHA, b.commitSHA) && a.dataDate == b.dataDate && a.dateStatus == b.dateStatus &&
        sameOptionalText(a.commitHTMLURL, b.commitHTMLURL);
}

bool operator==(const PricingModelPrice& a, const PricingModelPrice& b)
{
    return canonicallyEqual(a.sourceModelKey, b.sourceModelKey) && a.prices == b.prices;
}

bool operator==(const PricingSnapshot& a, const PricingSnapshot& b)
{
    return a.identity == b.identity && a.version == b.version && a.records == b.records &&
        a.generation == b.generation && a.fetchedAt == b.fetchedAt &&
        a.lastSuccessfulRefreshAt == b.lastSuccessfulRefreshAt && sameOptionalText(a.metadataETag, b.metadataETag) &&
        sameOptionalText(a.payloadETag, b.payloadETag) && a.freshness == b.freshness;
}

bool operator==(const PricingRefreshResult& a, const PricingRefreshResult& b)
{
    return a.kind == b.kind && a.snapshotValue == b.snapshotValue &&
        (a.kind != PricingRefreshResult::Case::failed || a.failure == b.failure);
}

std::string_view displayName(PricingMetric metric)
{
    switch (metric) {
    case PricingMetric::inputTokens: return "文字輸入";
    case PricingMetric::outputTokens: return "文字輸出";
    case PricingMetric::cacheReadInputTokens: return "Cache read 輸入";
    case PricingMetric::cacheCreationInputTokens: return "Cache write 輸入";
    case PricingMetric::inputAudioTokens: return "音訊輸入";
    case PricingMetric::outputAudioTokens: return "音訊輸出";
    case PricingMetric::inputSeconds: return "輸入音訊時間";
    case PricingMetric::outputSeconds: return "輸出音訊時間";
    case PricingMetric::inputImage: return "輸入影像";
    case PricingMetric::outputImage: return "輸出影像";
    case PricingMetric::image: return "影像";
    case PricingMetric::request: return "Request";
    case PricingMetric::query: return "Query";
    case PricingMetric::character: return "字元";
    case PricingMetric::page: return "頁面";
    }
    return {};
}

bool isValidCommitSHA(std::string_view text)
{
    if (text.size() != 40)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

bool PricingSnapshot::isValid(const PricingOrigins& origins) const
{
    if (!(identity.source == PricingSourceIdentity::liteLLM(origins)))
        return false;
    // The version must name the very commit the prices are pinned to; letter case counts.
    if (identity.commitSHA != version.commitSHA)
        return false;
    if (!isValidCommitSHA(identity.commitSHA))
        return false;
    if (records.size() > 10000)
        return false;
    if (version.dataDate.has_value() != (version.dateStatus == PricingDateStatus::available))
        return false;
    if (version.commitHTMLURL) {
        const auto parsed = boost::urls::parse_uri(*version.commitHTMLURL);
        if (!parsed)
            return false;
        const auto& url = *parsed;
        if (url.scheme() != "https" || url.host_address() != origins.web.host || url.has_userinfo() ||
            url.has_query() || url.has_fragment())
            return false;
        std::string path = url.path();
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        if (platform::text::lowercased(path) !=
            platform::text::lowercased("/BerriAI/litellm/commit/" + identity.commitSHA))
            return false;
    }
    if (!isValidETag(metadataETag) || !isValidETag(payloadETag))
        return false;
    std::unordered_set<std::string> keys;
    keys.reserve(records.size());
    for (const auto& record : records) {
        if (!withinUTF8Bytes(record.sourceModelKey, 1, 512))
            return false;
        if (!keys.insert(platform::text::nfcNormalized(record.sourceModelKey)).second)
            return false;
        std::set<PricingPriceSlotIdentity> slots;
        for (const auto& price : record.prices) {
            if (isNaN(price.amountUSD) || price.amountUSD < 0)
                return false;
            if (!slots.insert({price.metric, price.condition}).second)
                return false;
        }
    }
    return true;
}

const PricingModelPrice* PricingSnapshot::record(std::string_view sourceModelKey) const
{
    for (const auto& candidate : records)
        if (canonicallyEqual(candidate.sourceModelKey, sourceModelKey))
            return &candidate;
    return nullptr;
}

// JSON ----------------------------------------------------------------------------------------

namespace {

const json::SerializationForm fileForm{
    .sortKeys = true, .escapeSolidus = true, .shortestDoubles = true, .numberTextMembers = {"amountUSD"}};

boost::json::value sourceValue(const PricingSourceIdentity& source)
{
    return boost::json::object{{"repository", source.repository},
                               {"branch", source.branch},
                               {"path", source.path},
                               {"browserURL", source.browserURL},
                               {"commitsAPI", source.commitsAPI}};
}

PricingSourceIdentity sourceFrom(const boost::json::value& value)
{
    const auto& o = json::asObject(value);
    return PricingSourceIdentity{requiredMember<std::string>(o, "repository"), requiredMember<std::string>(o, "branch"),
                                 requiredMember<std::string>(o, "path"), requiredMember<std::string>(o, "browserURL"),
                                 requiredMember<std::string>(o, "commitsAPI")};
}

template <class T>
T within(std::string_view name, const std::function<T()>& read)
{
    try {
        return read();
    } catch (const json::DecodeError& error) {
        throw error.within(name);
    }
}

std::uint64_t unsignedMember(const boost::json::object& object, std::string_view name)
{
    const auto& value = requiredValue(object, name);
    if (value.is_uint64())
        return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0)
        return static_cast<std::uint64_t>(value.get_int64());
    throw json::DecodeError(value.is_number() ? json::DecodeErrorKind::outOfRange : json::DecodeErrorKind::wrongType,
                            std::string(name));
}

std::vector<PricingPrice> pricesFrom(const json::NumberTextDocument& document, const boost::json::value& value)
{
    std::vector<PricingPrice> prices;
    const auto& list = json::asArray(value);
    for (std::size_t i = 0; i < list.size(); ++i) {
        try {
            const auto& o = json::asObject(list[i]);
            PricingPrice price;
            price.metric = requiredMember<PricingMetric>(o, "metric");
            price.unit = requiredMember<PricingUnit>(o, "unit");
            price.condition = requiredMember<PricingCondition>(o, "condition");
            try {
                price.amountUSD = decodeDecimal(document, requiredValue(o, "amountUSD"));
            } catch (const json::DecodeError& error) {
                throw error.within("amountUSD");
            }
            prices.push_back(std::move(price));
        } catch (const json::DecodeError& error) {
            throw error.within(std::to_string(i));
        }
    }
    return prices;
}

}  // namespace

std::string encodePricingSnapshot(const PricingSnapshot& snapshot)
{
    boost::json::object root;
    root["identity"] = boost::json::object{{"source", sourceValue(snapshot.identity.source)},
                                           {"commitSHA", snapshot.identity.commitSHA}};
    boost::json::object version{{"commitSHA", snapshot.version.commitSHA},
                                {"dateStatus", json::enumValue(snapshot.version.dateStatus)}};
    if (snapshot.version.dataDate)
        version["dataDate"] = snapshot.version.dataDate->secondsSinceReference;
    if (snapshot.version.commitHTMLURL)
        version["commitHTMLURL"] = *snapshot.version.commitHTMLURL;
    root["version"] = std::move(version);
    boost::json::array records;
    records.reserve(snapshot.records.size());
    for (const auto& record : snapshot.records) {
        boost::json::array prices;
        for (const auto& price : record.prices)
            prices.push_back(boost::json::object{{"metric", json::enumValue(price.metric)},
                                                 {"unit", json::enumValue(price.unit)},
                                                 {"condition", json::enumValue(price.condition)},
                                                 {"amountUSD", decimalTextValue(price.amountUSD)}});
        records.push_back(
            boost::json::object{{"sourceModelKey", record.sourceModelKey}, {"prices", std::move(prices)}});
    }
    root["records"] = std::move(records);
    root["generation"] = snapshot.generation;
    root["fetchedAt"] = snapshot.fetchedAt.secondsSinceReference;
    root["lastSuccessfulRefreshAt"] = snapshot.lastSuccessfulRefreshAt.secondsSinceReference;
    if (snapshot.metadataETag)
        root["metadataETag"] = *snapshot.metadataETag;
    if (snapshot.payloadETag)
        root["payloadETag"] = *snapshot.payloadETag;
    root["freshness"] = json::enumValue(snapshot.freshness);
    return json::serialize(root, fileForm);
}

PricingSnapshot decodePricingSnapshot(std::string_view bytes)
{
    const json::NumberTextDocument document(bytes);
    if (hasRepeatedMemberNames(document.root()))
        throw json::DecodeError(json::DecodeErrorKind::invalidJson, "");
    const auto& o = json::asObject(document.root());
    PricingSnapshot snapshot;
    const auto& identity = json::asObject(requiredValue(o, "identity"));
    snapshot.identity.source =
        within<PricingSourceIdentity>("identity.source", [&] { return sourceFrom(requiredValue(identity, "source")); });
    snapshot.identity.commitSHA =
        within<std::string>("identity", [&] { return requiredMember<std::string>(identity, "commitSHA"); });
    snapshot.version = within<PricingSourceVersion>("version", [&] {
        const auto& v = json::asObject(requiredValue(o, "version"));
        return PricingSourceVersion{requiredMember<std::string>(v, "commitSHA"), optionalMember<Date>(v, "dataDate"),
                                    requiredMember<PricingDateStatus>(v, "dateStatus"),
                                    optionalMember<std::string>(v, "commitHTMLURL")};
    });
    snapshot.records = within<std::vector<PricingModelPrice>>("records", [&] {
        std::vector<PricingModelPrice> records;
        const auto& list = json::asArray(requiredValue(o, "records"));
        records.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            records.push_back(within<PricingModelPrice>(std::to_string(i), [&] {
                const auto& r = json::asObject(list[i]);
                return PricingModelPrice{requiredMember<std::string>(r, "sourceModelKey"),
                                         within<std::vector<PricingPrice>>("prices", [&] {
                                             return pricesFrom(document, requiredValue(r, "prices"));
                                         })};
            }));
        }
        return records;
    });
    snapshot.generation = unsignedMember(o, "generation");
    snapshot.fetchedAt = requiredMember<Date>(o, "fetchedAt");
    snapshot.lastSuccessfulRefreshAt = requiredMember<Date>(o, "lastSuccessfulRefreshAt");
    snapshot.metadataETag = optionalMember<std::string>(o, "metadataETag");
    snapshot.payloadETag = optionalMember<std::string>(o, "payloadETag");
    snapshot.freshness = requiredMember<PricingSnapshotFreshness>(o, "freshness");
    return snapshot;
}

}  // namespace velmora::usage
