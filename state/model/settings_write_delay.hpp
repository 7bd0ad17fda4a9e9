// Why changes in force are not on disk yet where nothing asks the person to act: the saver tries
// again by itself. What the person is told, so that the cause they read is the true one.
#pragma once

namespace velmora::state {

enum class SettingsWriteDelay {
    // Another program holds the settings' lock past an attempt's wait.
    heldByAnotherProgram,
    // The write failed for a reason another try may get past (an I/O error).
    writeFailed,
    // A write has been under way for longer than a person waits for one (a slow or hung disk).
    stillWriting,
};

}  // namespace velmora::state
