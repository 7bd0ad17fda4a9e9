#include "test_support/service.hpp"

#include <cstdlib>
#include <string_view>

namespace velmora::test_support {

bool underCi()
{
    const char* value = std::getenv("CI");
    if (value == nullptr)
        return false;
    const std::string_view ci(value);
    return !ci.empty() && ci != "0" && ci != "false";
}

}  // namespace velmora::test_support
