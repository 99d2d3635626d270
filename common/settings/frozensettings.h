#pragma once

// The program's own settings file kept as it is for the rest of the
// process: a daemon that serves a card gone read-only must not write to it
// what failed meanwhile once the card can be written again.
//
// Once frozen, every save of the file (SettingsFile of the program's own
// file) fails as on the read-only card, also after the card can be written
// again: a change that is kept on failure stays with the process and is
// served by it, one taken back is gone. The process goes on serving what
// it holds of the file (common/settings/settingsfile.h); other files are
// saved as ever.
class FrozenSettings
{
public:
    // From now on, for the life of the process; call before the first write
    // that is not to be saved, on any thread.
    static void freeze();
    static bool isFrozen();
};
