// Why the settings folder takes no write until the person does something about it, other than
// its permissions: they are told what and where.
#pragma once

#include <filesystem>

namespace velmora::state {

struct SettingsFolderProblem {
    enum class Kind {
        full,  // no room left on its disk, or the person's disk quota used up (ENOSPC, EDQUOT)
        readOnly,  // on a file system mounted read-only (EROFS)
    };
    Kind kind = Kind::full;
    std::filesystem::path folder;

    friend bool operator==(const SettingsFolderProblem&, const SettingsFolderProblem&) = default;
};

}  // namespace velmora::state
