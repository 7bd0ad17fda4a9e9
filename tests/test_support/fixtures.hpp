#pragma once
// Where the committed test fixtures live: CTest passes the folder in VELMORA_FIXTURES_DIR; run by
// hand from the repository root, "tests/fixtures" is used.

#include <cstdlib>
#include <filesystem>

namespace velmora {

inline std::filesystem::path fixturesDir()
{
    const char* dir = std::getenv("VELMORA_FIXTURES_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::filesystem::path(dir) : std::filesystem::path("tests/fixtures");
}

}  // namespace velmora
