// Why the settings folder takes no write until the person does something about it, other than
// permissions that let other users change it: they are told what and where.
#pragma once

#include <filesystem>

namespace velmora::state {

struct SettingsFolderProblem {
    enum class Kind {
        full,  // no room left on its disk, or the person's disk quota used up (ENOSPC, EDQUOT)
        readOnly,  // on a file system mounted read-only (EROFS)
        notWritable,  // the person may not make files in it (EACCES, EPERM)
        lockNameTaken,  // a folder with files in it sits at the name of the settings' lock file
        movedAway,  // it, or a folder above it, was moved away or removed while Velmora runs
    };
    Kind kind = Kind::full;
    // Where to act: the settings folder (for movedAway, where it was), or for lockNameTaken the
    // folder at the lock file's name.
    std::filesystem::path folder;

    friend bool operator==(const SettingsFolderProblem&, const SettingsFolderProblem&) = default;
};

}  // namespace velmora::state
