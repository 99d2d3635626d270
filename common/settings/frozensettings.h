#pragma once

// The application's settings file kept as it is for the rest of the
// process: a daemon that serves a card gone read-only must not write to it
// what failed meanwhile once the card can be written again.
//
// QSettings keeps a change that could not be saved with its cached copy of
// the file, and any handle opened later saves it when it can (each handle
// syncs as it opens). Once frozen, the handles the process opens (the
// default constructor's format) still read the file and keep their changes
// in that copy, seen by every handle of the process, but no save of theirs
// reaches the file: it fails as on the read-only card, also after the card
// can be written again.
class FrozenSettings
{
public:
    // From now on, for the life of the process; call before the first write
    // that is not to be saved, on any thread, at most once.
    static void freeze();
};
