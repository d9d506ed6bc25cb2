#include "sync/EchoBook.h"

void EchoBook::Expect(const QString& path, const LocalStat& left, qint64 until) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_echoes.emplace(path.toLower(), Echo{left, until});
}

void EchoBook::ExpectAside(const QString& path, qint64 until) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_asides[path.toLower()] = until;
}

namespace {

// Whether `now` is the item an engine's change left (`left`): the same file or folder (device and
// inode), and for a file the same size and modification time. A status change alone (the
// rename's own) does not count.
bool StillLeft(const LocalStat& left, const LocalStat& now) {
    return now.exists && now.is_dir == left.is_dir && now.device == left.device && now.inode == left.inode &&
           (left.is_dir || (now.size == left.size && now.mtime_ns == left.mtime_ns));
}

} // namespace

void EchoBook::Lapse(qint64 now) {
    for (auto it = m_echoes.begin(); it != m_echoes.end();)
        it = it->second.until < now ? m_echoes.erase(it) : std::next(it);
    for (auto it = m_asides.begin(); it != m_asides.end();)
        it = it->second < now ? m_asides.erase(it) : std::next(it);
}

bool EchoBook::Expects(const QString& path, qint64 now) {
    std::lock_guard<std::mutex> lock(m_lock);
    Lapse(now);
    return m_echoes.count(path.toLower()) != 0;
}

bool EchoBook::Take(const QString& path, bool gone, const LocalStat& here, qint64 now) {
    std::lock_guard<std::mutex> lock(m_lock);
    Lapse(now);
    // In the order expected (a multimap keeps equal keys in their order of insertion). Whatever
    // the watcher makes of the change (a rename from a folder it does not watch is an add), the
    // item there tells whether it is still the one the engine left.
    const auto range = m_echoes.equal_range(path.toLower());
    auto answered = range.first;
    while (answered != range.second &&
           !(answered->second.left.exists ? !gone && StillLeft(answered->second.left, here) : gone))
        ++answered;
    const bool echo = answered != range.second;
    m_echoes.erase(range.first, echo ? std::next(answered) : range.second);
    return echo;
}

bool EchoBook::TakeAside(const QString& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_asides.erase(path.toLower()) != 0;
}
