#pragma once
// Where the committed test fixtures live: CTest passes the folder in VELMORA_FIXTURES_DIR; run by
// hand from the repository root, "tests/fixtures" is used. And the build folder a test writes to.

#include <cstdlib>
#include <filesystem>

namespace velmora {

inline std::filesystem::path fixturesDir()
{
    const char* dir = std::getenv("VELMORA_FIXTURES_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::filesystem::path(dir) : std::filesystem::path("tests/fixtures");
}

// The build folder: the nearest folder above the running program that holds CMakeCache.txt.
inline std::filesystem::path buildFolder()
{
    auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    while (!folder.empty() && folder != folder.root_path() && !std::filesystem::exists(folder / "CMakeCache.txt"))
        folder = folder.parent_path();
    return folder;
}

}  // namespace velmora
