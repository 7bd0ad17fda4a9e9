#include "platform/packages/package_installer.hpp"

namespace velmora::platform::packages {

std::string_view toString(PackageInstallErrorCode code)
{
    switch (code) {
    case PackageInstallErrorCode::serviceUnavailable: return "serviceUnavailable";
    case PackageInstallErrorCode::packageNotFound: return "packageNotFound";
    case PackageInstallErrorCode::notAuthorized: return "notAuthorized";
    case PackageInstallErrorCode::transactionFailed: break;
    }
    return "transactionFailed";
}

PackageInstallError::PackageInstallError(PackageInstallErrorCode code)
    : std::runtime_error(std::string(toString(code))), code_(code)
{
}

}  // namespace velmora::platform::packages
