#pragma once

#include <QtGlobal>

// The one lock of the content store. Every store operation that writes,
// and every read but the frequent ones of the RPC service (which run in a
// StoreRead instead), runs while holding it from its first statement to its
// last signal, so that no two writes of any threads overlap on the
// database, the settings or a private's facade list. It is recursive: an operation may call other
// operations, and a receiver connected directly to a store signal may call
// back into the store from inside the emission.
//
// Keep the lock scoped (an object on the stack). A receiver of a store signal
// must not block on another thread that itself waits for the store.
class StoreLock
{
public:
    StoreLock();
    // Takes the lock only when no other thread holds it, for a read that
    // has an answer of its own to give rather than wait on a write (which
    // may be syncing the card); isHeld() tells which.
    enum TryOnlyTag { TryOnly };
    explicit StoreLock(TryOnlyTag);
    ~StoreLock();

    bool isHeld() const { return m_held; }

    // Whether the calling thread holds the lock at least once.
    static bool isHeldByCurrentThread();

    // A count that moves on whenever the store may have changed: when a
    // thread lets go of its outermost hold, and before a change signal goes
    // out (a receiver on another thread may read at once, while the writer
    // still holds the lock). Results read while it stood still may be used
    // again; read it before the read whose result is kept.
    static quint64 changeCount();
    static void noteChange();

private:
    Q_DISABLE_COPY(StoreLock)

    bool m_held = true;
};
