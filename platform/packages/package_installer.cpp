#include "platform/packages/package_installer.hpp"

#include "platform/packages/package_transactions.hpp"

#include <array>

namespace velmora::platform::packages {

std::string_view toString(PackageInstallErrorCode code)
{
    switch (code) {
    case PackageInstallErrorCode::serviceUnavailable: return "serviceUnavailable";
    case PackageInstallErrorCode::packageNotFound: return "packageNotFound";
    case PackageInstallErrorCode::notAuthorized: return "notAuthorized";
    case PackageInstallErrorCode::outcomeUnknown: return "outcomeUnknown";
    case PackageInstallErrorCode::transactionFailed: break;
    }
    return "transactionFailed";
}

PackageInstallError::PackageInstallError(PackageInstallErrorCode code, std::optional<std::uint32_t> serviceError)
    : std::runtime_error(std::string(toString(code))), code_(code), serviceError_(serviceError)
{
}

namespace {

// PackageKit's error enumeration in the order of its numbers.
constexpr std::array<std::string_view, 69> packageKitErrorNames{
    "unknown",
    "out-of-memory",
    "no-network",
    "not-supported",
    "internal-error",
    "gpg-failure",
    "package-id-invalid",
    "package-not-installed",
    "package-not-found",
    "package-already-installed",
    "package-download-failed",
    "group-not-found",
    "group-list-invalid",
    "dep-resolution-failed",
    "filter-invalid",
    "create-thread-failed",
    "transaction-error",
    "transaction-cancelled",
    "no-cache",
    "repo-not-found",
    "cannot-remove-system-package",
    "process-kill",
    "failed-initialization",
    "failed-finalise",
    "failed-config-parsing",
    "cannot-cancel",
    "cannot-get-lock",
    "no-packages-to-update",
    "cannot-write-repo-config",
    "local-install-failed",
    "bad-gpg-signature",
    "missing-gpg-signature",
    "cannot-install-source-package",
    "repo-configuration-error",
    "no-license-agreement",
    "file-conflicts",
    "package-conflicts",
    "repo-not-available",
    "invalid-package-file",
    "package-install-blocked",
    "package-corrupt",
    "all-packages-already-installed",
    "file-not-found",
    "no-more-mirrors-to-try",
    "no-distro-upgrade-data",
    "incompatible-architecture",
    "no-space-on-device",
    "media-change-required",
    "not-authorized",
    "update-not-found",
    "cannot-install-repo-unsigned",
    "cannot-update-repo-unsigned",
    "cannot-get-filelist",
    "cannot-get-requires",
    "cannot-disable-repository",
    "restricted-download",
    "package-failed-to-configure",
    "package-failed-to-build",
    "package-failed-to-install",
    "package-failed-to-remove",
    "failed-due-to-running-process",
    "package-database-changed",
    "provide-type-not-supported",
    "install-root-invalid",
    "cannot-fetch-sources",
    "cancelled-priority",
    "unfinished-transaction",
    "lock-required",
    "repo-already-set",
};

std::string_view idField(std::string_view id, int index)
{
    for (int i = 0; i < index; ++i) {
        const auto semicolon = id.find(';');
        if (semicolon == std::string_view::npos)
            return {};
        id.remove_prefix(semicolon + 1);
    }
    return id.substr(0, id.find(';'));
}

}  // namespace

std::string_view packageKitErrorName(std::uint32_t code)
{
    return code < packageKitErrorNames.size() ? packageKitErrorNames[code] : packageKitErrorNames[0];
}

std::string_view PackageRecord::name() const { return idField(id, 0); }
std::string_view PackageRecord::version() const { return idField(id, 1); }

}  // namespace velmora::platform::packages
