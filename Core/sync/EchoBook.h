#pragma once
// The engine's own changes on disk, expected back from the watcher: a report of one of them is an
// echo, not the user's change. Each expectation lapses at the time it is given (the core's clock).
// The reports of a path come in the order of its changes: a report uses up the expectations of its
// path up to the one it answers (two changes in a row, a file moved away and another put in its
// place, are two reports), all of them when it answers none (a later report is never the
// engine's). Keys are lower-cased paths. Any thread: one lock guards both tables, and no call waits
// on anything else while it holds it.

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
    // Whether a change of `path` is expected at `now`.
    bool Expects(const QString& path, qint64 now);
    // Whether a report of `path` at `now`, finding `here` there (`gone`: a deletion), is the echo
    // of a change still expected; uses the expectations up as above.
    bool Take(const QString& path, bool gone, const LocalStat& here, qint64 now);
    // Whether the engine renamed `path` aside (used up).
    bool TakeAside(const QString& path);

private:
    void Lapse(qint64 now); // (under the lock)
    struct Echo {
        LocalStat left;
        qint64 until = 0;
    };
    std::mutex m_lock;
    std::multimap<QString, Echo> m_echoes;
    std::map<QString, qint64> m_asides; // -> when it lapses
};
