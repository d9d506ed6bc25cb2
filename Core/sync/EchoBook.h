#pragma once
// The engine's own changes on disk, expected back from the watcher: a report of one of them is an
// echo, not the user's change. Each expectation lapses at the time it is given (the core's clock)
// and is used up by the next report of its path. Keys are lower-cased paths. Any thread: one lock
// guards both tables, and no call waits on anything else while it holds it.

#include "common/SafePath.h"

#include <QString>

#include <map>
#include <mutex>
#include <vector>

class EchoBook {
public:
    // The engine changes `path`, leaving `left` there (not `exists`: it removes what was there).
    void Expect(const QString& path, const LocalStat& left, qint64 until);
    // The engine renames `path` aside (a conflict copy).
    void ExpectAside(const QString& path, qint64 until);
    // What the engine left at `path` by the changes still expected there at `now`; used up.
    std::vector<LocalStat> Take(const QString& path, qint64 now);
    // Whether the engine renamed `path` aside (used up).
    bool TakeAside(const QString& path);

private:
    struct Echo {
        LocalStat left;
        qint64 until = 0;
    };
    std::mutex m_lock;
    std::multimap<QString, Echo> m_echoes;
    std::map<QString, qint64> m_asides; // -> when it lapses
};
