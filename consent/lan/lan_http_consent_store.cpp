#include "consent/lan/lan_http_consent_store.hpp"

#include "platform/net/address.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace velmora::consent {

using Code = LANHTTPConsentStoreErrorCode;

namespace {

constexpr std::int64_t schemaVersion = 1;

// Plain HTTP to a private-network literal that is not a loopback literal.
bool isLANHTTPOrigin(const providers::ValidatedProviderOrigin& origin)
{
    return origin.scheme == "http" && !platform::net::isLoopbackAddressLiteral(origin.host) &&
        platform::net::isPrivateNetworkAddressLiteral(origin.host);
}

std::vector<LANHTTPConsent> decodeRecords(std::string_view bytes)
{
    const auto document = json::parse(bytes);
    const auto& object = json::asObject(document);
    const auto* version = object.if_contains("schemaVersion");
    // A document of a newer version is as unreadable as a damaged one.
    if (version == nullptr || json::integerValue(*version) != schemaVersion)
        throw json::DecodeError(json::DecodeErrorKind::unknownValue, "schemaVersion");
    return json::required<std::vector<LANHTTPConsent>>(object, "records");
}

}  // namespace

std::string_view toString(LANHTTPConsentStoreErrorCode code)
{
    switch (code) {
    case Code::invalidEndpoint: return "invalidEndpoint";
    case Code::invalidRecord: return "invalidRecord";
    case Code::corruptStore: return "corruptStore";
    case Code::persistenceFailure: return "persistenceFailure";
    case Code::consentNotFound: return "consentNotFound";
    }
    return "unknown";
}

const char* LANHTTPConsentStoreError::what() const noexcept { return toString(code_).data(); }

LANHTTPConsentStore::LANHTTPConsentStore(defaults::UserDefaults& defaults) : defaults_(defaults) { }

void LANHTTPConsentStore::load()
{
    const auto stored = entry().read();
    if (stored.isAbsent()) {
        recordsByID_.clear();
        return;
    }
    // An entry the defaults cannot read, or another type under the key, is unreadable too, so a
    // recording never overwrites it.
    if (stored.isUnreadable())
        throw LANHTTPConsentStoreError(Code::corruptStore);
    std::vector<LANHTTPConsent> records;
    try {
        records = decodeRecords(stored.value()->bytes);
    } catch (const std::exception&) {
        throw LANHTTPConsentStoreError(Code::corruptStore);
    }
    Records byID;
    for (const auto& record : records) {
        // One bad record condemns the whole document.
        if (record.id == platform::nilUuid || !record.isValid() || !byID.emplace(record.id, record).second)
            throw LANHTTPConsentStoreError(Code::corruptStore);
    }
    recordsByID_ = std::move(byID);
}

void LANHTTPConsentStore::save(const Records& records)
{
    std::vector<const LANHTTPConsent*> ordered;
    for (const auto& [id, record] : records)
        ordered.push_back(&record);
    std::ranges::sort(ordered, {}, [](const LANHTTPConsent* record) { return platform::uuidString(record->id); });
    std::string bytes;
    try {
        boost::json::array array;
        for (const auto* record : ordered)
            array.push_back(boost::json::value_from(*record));
        bytes = boost::json::serialize(
            boost::json::object{{"schemaVersion", schemaVersion}, {"records", std::move(array)}});
    } catch (const std::exception&) {
        throw LANHTTPConsentStoreError(Code::persistenceFailure);
    }
    // A consent that did not reach the disk would be gone after a restart: report it.
    if (!entry().write(defaults::Data{std::move(bytes)}))
        throw LANHTTPConsentStoreError(Code::persistenceFailure);
}

bool LANHTTPConsentStore::hasActiveConsent(const providers::ValidatedProviderOrigin& origin,
                                           std::string_view policyVersion, Date at)
{
    std::lock_guard lock(mutex_);
    try {
        load();
    } catch (const LANHTTPConsentStoreError&) {
        return false;
    }
    return std::ranges::any_of(recordsByID_,
                               [&](const auto& entry) { return entry.second.isActive(origin, policyVersion, at); });
}

void LANHTTPConsentStore::recordConsent(const LANHTTPConsent& consent)
{
    if (consent.id == platform::nilUuid || !isLANHTTPOrigin(consent.endpointIdentity) || !consent.isValid())
        throw LANHTTPConsentStoreError(Code::invalidRecord);
    std::lock_guard lock(mutex_);
    load();
    auto next = recordsByID_;
    next.insert_or_assign(consent.id, consent);
    save(next);
    recordsByID_ = std::move(next);
}

LANHTTPConsent recordLANHTTPConsent(LANHTTPConsentStore& store, const providers::ValidatedProviderOrigin& origin,
                                    std::string_view policyVersion, Date now)
{
    LANHTTPConsent consent{platform::randomUuid(), origin, now, std::string(policyVersion), std::nullopt};
    if (!isLANHTTPOrigin(origin) || !consent.isValid() || consent.id == platform::nilUuid)
        throw LANHTTPConsentStoreError(Code::invalidEndpoint);
    store.recordConsent(consent);
    return consent;
}

}  // namespace velmora::consent
