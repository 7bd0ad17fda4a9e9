#include "updates/feed/update_feed.hpp"

#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/json/json.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <sys/utsname.h>

namespace velmora::updates {

namespace json = boost::json;
namespace crypto = platform::crypto;

const char* UpdateFeedError::what() const noexcept { return toString(code_).data(); }

std::string updateFeedKeyId(std::string_view rawPublicKey) { return crypto::sha256Hex(rawPublicKey).substr(0, 16); }

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> unhex(std::string_view hex)
{
    if (hex.size() % 2 != 0 || !std::ranges::all_of(hex, isHexDigit))
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// A member named twice (in the envelope or the signed payload) is refused: which of the two the
// publisher meant cannot be told.
std::optional<json::value> parseJson(std::string_view text)
{
    try {
        const velmora::json::NumberTextDocument document(text);
        return document.root();
    } catch (const velmora::json::DecodeError&) {
        return std::nullopt;
    }
}

const json::string* stringMember(const json::object& object, std::string_view key)
{
    const auto* value = object.if_contains(key);
    return value ? value->if_string() : nullptr;
}

std::optional<std::int64_t> buildOf(const json::value* value)
{
    if (!value)
        return std::nullopt;
    if (const auto* i = value->if_int64())
        return *i;
    if (const auto* u = value->if_uint64();
        u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// A shown version: printable ASCII without blanks, so that nothing in it can steer a terminal or
// break a log line.
bool isShownVersion(std::string_view text)
{
    return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) { return c > ' ' && c < 0x7f; });
}

// Debian's package names: lower-case letters, digits, '+', '-' and '.', at least two, starting with
// a letter or digit.
bool isDebianPackageName(std::string_view text)
{
    return text.size() >= 2 && text.size() <= 128 && isLowerAlnum(text.front()) &&
        std::ranges::all_of(text, [](char c) { return isLowerAlnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Debian's versions: [epoch:]upstream[-revision]; the epoch digits, the upstream version starting
// with a digit, letters, digits and ".+~" throughout, '-' in the upstream version only with a
// revision.
bool isDebianVersion(std::string_view text)
{
    if (text.empty() || text.size() > 128)
        return false;
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const auto epoch = text.substr(0, colon);
        if (epoch.empty() || !std::ranges::all_of(epoch, isDigit))
            return false;
        text.remove_prefix(colon + 1);
    }
    std::string_view revision;
    if (const auto dash = text.rfind('-'); dash != std::string_view::npos) {
        revision = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (revision.empty() ||
            !std::ranges::all_of(revision, [](char c) { return isAlnum(c) || c == '+' || c == '.' || c == '~'; }))
            return false;
    }
    return !text.empty() && isDigit(text.front()) &&
        std::ranges::all_of(text, [](char c) { return isAlnum(c) || c == '.' || c == '+' || c == '~' || c == '-'; });
}

// A Debian release as /etc/os-release numbers it: "12", "12.4".
bool isReleaseNumber(std::string_view text)
{
    if (text.empty() || text.size() > 32 || !isDigit(text.front()) || !isDigit(text.back()))
        return false;
    return std::ranges::all_of(text, [](char c) { return isDigit(c) || c == '.'; }) &&
        text.find("..") == std::string_view::npos;
}

bool isArchitectureName(std::string_view text)
{
    return !text.empty() && text.size() <= 32 && isLowerAlnum(text.front()) &&
        std::ranges::all_of(text, [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// An https link with a host, a usable port and no user information, parsed rather than matched on
// its prefix.
bool isNotesURL(std::string_view text)
{
    if (text.size() > 2048)
        return false;
    const auto parsed = boost::urls::parse_uri(text);
    return parsed && parsed->scheme() == "https" && parsed->has_authority() && !parsed->has_userinfo() &&
        !parsed->encoded_host().empty() && text.find_first_of(" \t\r\n") == std::string_view::npos &&
        !invalidURLPort(text);
}

std::optional<std::string> checkedString(const json::object& object, std::string_view key,
                                         bool (*valid)(std::string_view))
{
    const auto* value = stringMember(object, key);
    if (!value || !valid(*value))
        return std::nullopt;
    return std::string(*value);
}

std::optional<UpdateFeedItem> parseItem(const json::value& value)
{
    const auto* object = value.if_object();
    if (!object)
        return std::nullopt;
    UpdateFeedItem item;
    const auto build = buildOf(object->if_contains("build"));
    auto version = checkedString(*object, "version", isShownVersion);
    auto package = checkedString(*object, "debianPackage", isDebianPackageName);
    auto debianVersion = checkedString(*object, "debianVersion", isDebianVersion);
    auto minimum = checkedString(*object, "minimumDebian", isReleaseNumber);
    const auto* architectures = object->if_contains("architectures");
    if (!build || !version || !package || !debianVersion || !minimum || !architectures || !architectures->is_array() ||
        architectures->get_array().size() > 32)
        return std::nullopt;
    item.build = *build;
    item.version = std::move(*version);
    item.debianPackage = std::move(*package);
    item.debianVersion = std::move(*debianVersion);
    item.minimumDebian = std::move(*minimum);
    for (const auto& architecture : architectures->get_array()) {
        if (!architecture.is_string() || !isArchitectureName(architecture.get_string()))
            return std::nullopt;
        item.architectures.emplace_back(architecture.get_string());
    }
    if (object->contains("maximumDebian")) {
        item.maximumDebian = checkedString(*object, "maximumDebian", isReleaseNumber);
        if (!item.maximumDebian)
            return std::nullopt;
    }
    if (object->contains("notesURL")) {
        item.notesURL = checkedString(*object, "notesURL", isNotesURL);
        if (!item.notesURL)
            return std::nullopt;
    }
    return item;
}

}  // namespace

std::optional<std::string> invalidURLPort(std::string_view url)
{
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed || !parsed->has_port())
        return std::nullopt;
    // The port as written, up to the path, query or fragment. The parser's own split ends it at its
    // first other character and reads the rest as the path: ":1e3/feed.json" would be port 1.
    const auto authorityStart = url.find("//") + 2;
    const auto portStart = authorityStart + parsed->encoded_authority().size() - parsed->port().size();
    const auto portEnd = url.find_first_of("/?#", portStart);
    const std::string_view port =
        url.substr(portStart, (portEnd == std::string_view::npos ? url.size() : portEnd) - portStart);
    unsigned long number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
        return std::string(port);
    return std::nullopt;
}

std::optional<std::vector<std::string>> parseUpdateFeedKeys(std::string_view text)
{
    std::vector<std::string> keys;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
            ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ',' && text[end] != ' ' && text[end] != '\t' && text[end] != '\n')
            ++end;
        if (end > i) {
            const auto word = text.substr(i, end - i);
            auto key = word.size() == 2 * crypto::ed25519PublicKeySize ? unhex(word) : std::nullopt;
            if (!key || !crypto::ed25519PublicKeyUsable(*key))
                return std::nullopt;
            keys.push_back(std::move(*key));
        }
        i = end;
    }
    return keys;
}

std::optional<UpdateFeedPayload> parseUpdateFeedPayload(std::string_view text)
{
    const auto document = parseJson(text);
    const auto* object = document ? document->if_object() : nullptr;
    const auto* items = object ? object->if_contains("items") : nullptr;
    const auto* publishedText = object ? stringMember(*object, "published") : nullptr;
    const auto published = publishedText ? parseISO8601(*publishedText) : std::nullopt;
    if (!items || !items->is_array() || !published)
        return std::nullopt;
    UpdateFeedPayload payload;
    payload.published = *published;
    for (const auto& value : items->get_array()) {
        auto item = parseItem(value);
        if (!item)
            return std::nullopt;
        payload.items.push_back(std::move(*item));
    }
    return payload;
}

std::expected<UpdateFeedPayload, UpdateFailureCode> verifyUpdateFeed(std::string_view body,
                                                                     const std::vector<std::string>& keys)
{
    const auto malformed = std::unexpected(UpdateFailureCode::feedMalformed);
    if (body.size() > updateFeedBodyCap)
        return malformed;
    const auto document = parseJson(body);
    const auto* envelope = document ? document->if_object() : nullptr;
    if (!envelope)
        return malformed;
    const auto* keyId = stringMember(*envelope, "keyId");
    const auto* payloadText = stringMember(*envelope, "payload");
    const auto* signatureText = stringMember(*envelope, "signature");
    if (!keyId || !payloadText || !signatureText || keyId->size() != 16 || !std::ranges::all_of(*keyId, isHexDigit))
        return malformed;
    const auto payload = crypto::base64Decode(*payloadText);
    const auto signature = crypto::base64Decode(*signatureText);
    if (!payload || !signature || signature->size() != crypto::ed25519SignatureSize)
        return malformed;

    std::string wanted(*keyId);
    std::ranges::transform(wanted, wanted.begin(),
                           [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    const auto key = std::ranges::find_if(keys, [&](const std::string& k) { return updateFeedKeyId(k) == wanted; });
    if (key == keys.end())
        return std::unexpected(UpdateFailureCode::publisherIdentityMismatch);
    switch (crypto::ed25519Verify(*key, *payload, *signature)) {
    case crypto::Ed25519Verification::valid: break;
    case crypto::Ed25519Verification::invalid: return std::unexpected(UpdateFailureCode::signatureMismatch);
    case crypto::Ed25519Verification::unusableKey: return std::unexpected(UpdateFailureCode::verificationFailed);
    }
    auto parsed = parseUpdateFeedPayload(*payload);
    if (!parsed)
        return malformed;
    return std::move(*parsed);
}

std::optional<std::string> signUpdateFeed(std::string_view payload, std::string_view secretKeyPem)
{
    const auto publicKey = crypto::ed25519PublicKey(secretKeyPem);
    const auto signature = crypto::ed25519Sign(secretKeyPem, payload);
    if (!publicKey || !signature)
        return std::nullopt;
    json::object envelope;
    envelope["keyId"] = updateFeedKeyId(*publicKey);
    envelope["payload"] = crypto::base64Encode(payload);
    envelope["signature"] = crypto::base64Encode(*signature);
    return json::serialize(envelope);
}

std::optional<std::string> osReleaseVersionId(std::string_view osRelease)
{
    std::istringstream lines{std::string(osRelease)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("VERSION_ID="))
            continue;
        std::string value = line.substr(11);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (value.empty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::string debianArchitecture(std::string_view machine)
{
    struct Name {
        std::string_view machine, debian;
    };
    static constexpr Name names[] = {
        {"x86_64", "amd64"},    {"aarch64", "arm64"}, {"armv7l", "armhf"},    {"armv6l", "armel"},
        {"i386", "i386"},       {"i486", "i386"},     {"i586", "i386"},       {"i686", "i386"},
        {"ppc64le", "ppc64el"}, {"s390x", "s390x"},   {"riscv64", "riscv64"}, {"mips64", "mips64el"},
    };
    for (const auto& name : names)
        if (name.machine == machine)
            return std::string(name.debian);
    return std::string(machine);
}

UpdateSystemFacts readUpdateSystemFacts(const std::string& osReleasePath)
{
    UpdateSystemFacts facts;
    std::ifstream file(osReleasePath);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        facts.debianVersion = osReleaseVersionId(text.str());
    }
    struct utsname name { };
    if (::uname(&name) == 0)
        facts.architecture = debianArchitecture(name.machine);
    return facts;
}

int compareDebianVersions(std::string_view a, std::string_view b)
{
    auto next = [](std::string_view& text) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
        return part;
    };
    // Digits of any length, compared as the numbers they write; a missing part counts as 0.
    auto significant = [](std::string_view digits) {
        const auto first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
    };
    auto sign = [](auto c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
    while (!a.empty() || !b.empty()) {
        const auto pa = next(a);
        const auto pb = next(b);
        if (std::ranges::all_of(pa, isDigit) && std::ranges::all_of(pb, isDigit)) {
            const auto na = significant(pa);
            const auto nb = significant(pb);
            if (na.size() != nb.size())
                return na.size() < nb.size() ? -1 : 1;
            if (const int c = na.compare(nb); c != 0)
                return sign(c);
        } else if (const int c = pa.compare(pb); c != 0) {
            return sign(c);
        }
    }
    return 0;
}

namespace {

std::optional<UpdateIncompatibility> misfit(const UpdateFeedItem& item, const UpdateSystemFacts& system)
{
    if (system.debianVersion) {
        if (compareDebianVersions(*system.debianVersion, item.minimumDebian) < 0)
            return UpdateIncompatibility::systemTooOld;
        if (item.maximumDebian && compareDebianVersions(*system.debianVersion, *item.maximumDebian) > 0)
            return UpdateIncompatibility::systemTooNew;
    }
    if (std::ranges::find(item.architectures, system.architecture) == item.architectures.end())
        return UpdateIncompatibility::hardwareUnsupported;
    return std::nullopt;
}

}  // namespace

UpdateFeedChoice chooseUpdate(const UpdateFeedPayload& payload, std::int64_t runningBuild,
                              const UpdateSystemFacts& system)
{
    const UpdateFeedItem* best = nullptr;
    const UpdateFeedItem* newest = nullptr;
    for (const auto& item : payload.items) {
        if (item.build <= runningBuild)
            continue;
        if (!newest || item.build > newest->build)
            newest = &item;
        if (!misfit(item, system) && (!best || item.build > best->build))
            best = &item;
    }
    if (best)
        return {UpdateFeedChoice::Available{*best}};
    if (newest)
        return {UpdateFeedChoice::Incompatible{*misfit(*newest, system)}};
    return {UpdateFeedChoice::UpToDate{}};
}

}  // namespace velmora::updates
