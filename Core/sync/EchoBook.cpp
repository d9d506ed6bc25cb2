#include "sync/EchoBook.h"

void EchoBook::Expect(const QString& path, const LocalStat& left, qint64 until) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_echoes.emplace(path.toLower(), Echo{left, until});
}

void EchoBook::ExpectAside(const QString& path, qint64 until) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_asides[path.toLower()] = until;
}

std::vector<LocalStat> EchoBook::Take(const QString& path, qint64 now) {
    std::vector<LocalStat> left;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto it = m_echoes.begin(); it != m_echoes.end();)
        it = it->second.until < now ? m_echoes.erase(it) : std::next(it);
    for (auto it = m_asides.begin(); it != m_asides.end();)
        it = it->second < now ? m_asides.erase(it) : std::next(it);
    // Seen once, whatever it was: a later report of the path is never the engine's.
    const auto range = m_echoes.equal_range(path.toLower());
    for (auto it = range.first; it != range.second; ++it)
        left.push_back(it->second.left);
    m_echoes.erase(range.first, range.second);
    return left;
}

bool EchoBook::TakeAside(const QString& path) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_asides.erase(path.toLower()) != 0;
}
