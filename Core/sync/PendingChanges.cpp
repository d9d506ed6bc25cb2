/*
 * Keeps the pending list and its indexes in step, so the scheduler's questions are answered by map
 * lookups rather than walks over the list. Each item has a Keys record, found by the address of
 * its list node, which stays put until the item is erased. Each record holds the item's
 * lower-cased path, the hashes of that path and of the folders above it, its order number and the
 * fields last indexed. Append, PushFront and Touch file an item in every index, and Erase takes it
 * out. When an item's paths enter or leave, the later items below those paths are checked again
 * for whether they are free. Version goes up on every such change, so a caller can tell that an
 * earlier scan is out of date.
 */
#include "sync/PendingChanges.h"

#include "common/PathUtils.h"

#include <QHash>

#include <cstdint>

namespace {

// The key of an item's own path: the first of its keys at or above.
quint64 OwnKey(const QString& lowerPath, const std::vector<quint64>& above) {
    // `above` runs from the item's own path up to its top folder, so its front is the own key. It
    // is empty only for an empty path: for "/a/b" it holds the keys of "/a/b" then "/a".
    return above.empty() ? PendingChanges::KeyOf(lowerPath) : above.front();
}

} // namespace

PendingChanges::iterator PendingChanges::Append(CHANGE_ITEM item) {
    const iterator it = m_items.insert(m_items.end(), std::move(item));
    // Both counters start at 2^62, so the first appended item gets 2^62+1 and the first pushed one
    // 2^62-1. Order numbers therefore sort as the list does, and 0 lies before every item. The seq
    // is set before Index, which reads it from the record it finds there.
    m_keys[&*it].seq = ++m_backSeq;
    Index(it);
    return it;
}

PendingChanges::iterator PendingChanges::PushFront(CHANGE_ITEM item) {
    const iterator it = m_items.insert(m_items.begin(), std::move(item));
    m_keys[&*it].seq = --m_frontSeq;
    Index(it);
    return it;
}

PendingChanges::iterator PendingChanges::Erase(iterator it) {
    // Unindex still needs the item's record and its node, so the record and the node go last.
    Unindex(it);
    m_keys.erase(&*it);
    return m_items.erase(it);
}

void PendingChanges::Clear() {
    m_items.clear();
    m_keys.clear();
    m_paths.clear();
    m_ids.clear();
    m_waitingTicks.clear();
    m_structural.clear();
    m_byKey.clear();
    m_under.clear();
    m_freeFiles.clear();
    m_freeDirs.clear();
    m_fastCount = 0;
    // The order counters are kept, so order numbers are never handed out twice.
    ++m_version;
}

void PendingChanges::Touch(iterator it) {
    Keys& keys = m_keys.at(&*it);
    const QString path = it->local.path.toLower();
    const quint64 oldKey = it->old_path.isEmpty() ? 0 : KeyOf(it->old_path.toLower());
    // A changed path or old path moves the item in the path indexes and can change what it holds
    // back, so it is indexed from scratch.
    if (path != keys.path || oldKey != keys.oldKey) {
        Unindex(it);
        Index(it);
        return;
    }
    // The paths stay, so what the item holds back stays: only its own entries change. (Most
    // touches are of this kind: an item starts, is put off or settles again.)
    ++m_version;
    UnindexOwn(it, keys);
    IndexOwn(it, keys);
    Refree(it);
}

void PendingChanges::IndexOwn(iterator it, Keys& keys) {
    keys.structural = it->type == SYNC_CHANGE_REN || it->type == SYNC_CHANGE_DEL;
    keys.mod = it->type == SYNC_CHANGE_MOD;
    keys.dir = it->local.is_dir;
    keys.fast = it->fast;
    keys.id = it->sync_id;
    keys.tick = it->tick;
    keys.waiting = it->sync_id == 0;
    if (keys.structural)
        m_structural.insert(keys.seq);
    if (keys.id != 0)
        m_ids[keys.id] = it;
    if (keys.waiting)
        m_waitingTicks.insert(keys.tick);
    if (keys.fast)
        ++m_fastCount;
}

void PendingChanges::UnindexOwn(iterator it, Keys& keys) {
    if (keys.id != 0) {
        const auto id = m_ids.find(keys.id);
        if (id != m_ids.end() && id->second == it)
            m_ids.erase(id);
    }
    if (keys.structural)
        m_structural.erase(keys.seq);
    if (keys.waiting) {
        // Only one copy of the tick is erased: erasing by value would drop the equal ticks of
        // other waiting items.
        const auto tick = m_waitingTicks.find(keys.tick);
        if (tick != m_waitingTicks.end())
            m_waitingTicks.erase(tick);
    }
    if (keys.fast)
        --m_fastCount;
    // Cleared so that a second UnindexOwn does not count the item off the fast total twice.
    keys.fast = false;
}

void PendingChanges::Index(iterator it) {
    ++m_version;
    Keys& keys = m_keys[&*it];
    keys.path = it->local.path.toLower();
    keys.oldKey = it->old_path.isEmpty() ? 0 : KeyOf(it->old_path.toLower());
    keys.above.clear();
    for (int end = keys.path.size(); end > 0; end = keys.path.lastIndexOf(QLatin1Char('/'), end - 1))
        keys.above.push_back(KeyOf(keys.path.left(end)));
    keys.free = false;
    IndexOwn(it, keys);
    m_paths[keys.path][keys.seq] = it;
    const quint64 own = OwnKey(keys.path, keys.above);
    // The item is found under its own key and its old key; these decide what it holds back.
    m_byKey[own][keys.seq] = it;
    if (keys.oldKey != 0)
        m_byKey[keys.oldKey][keys.seq] = it;
    // Under its own key and every folder key, so RefreeBelow can reach everything at or below a
    // path.
    for (const quint64 key : keys.above)
        m_under[key][keys.seq] = it;
    if (keys.above.empty())
        m_under[own][keys.seq] = it;
    Refree(it);
    // Later items at or below this item's path or old path may now be held back by it.
    RefreeBelow({own, keys.oldKey}, keys.seq);
}

void PendingChanges::Unindex(iterator it) {
    ++m_version;
    Keys& keys = m_keys[&*it];
    const auto path = m_paths.find(keys.path);
    if (path != m_paths.end()) {
        path->second.erase(keys.seq);
        if (path->second.empty())
            m_paths.erase(path);
    }
    UnindexOwn(it, keys);
    const auto drop = [&](std::unordered_map<quint64, BySeq>& index, quint64 key) {
        const auto found = index.find(key);
        if (found == index.end())
            return;
        found->second.erase(keys.seq);
        // An empty set is dropped, so a missing key means nothing holds that path.
        if (found->second.empty())
            index.erase(found);
    };
    const quint64 own = OwnKey(keys.path, keys.above);
    drop(m_byKey, own);
    if (keys.oldKey != 0)
        drop(m_byKey, keys.oldKey);
    for (const quint64 key : keys.above)
        drop(m_under, key);
    if (keys.above.empty())
        drop(m_under, own);
    Unfree(keys);
    // Taken out of the indexes above first: the items it held back are looked at without it.
    RefreeBelow({own, keys.oldKey}, keys.seq);
}

bool PendingChanges::HeldBefore(quint64 key, quint64 seq) const {
    const auto found = m_byKey.find(key);
    // Entries sort by order number, so the first one is the earliest. For example, with items at
    // orders 5 and 9 under one key, asking at order 7 finds 5 < 7 and returns true.
    return found != m_byKey.end() && !found->second.empty() && found->second.begin()->first < seq;
}

void PendingChanges::Unfree(Keys& keys) {
    if (!keys.free)
        return;
    // From both sets: `dir` may have changed since the item was entered.
    m_freeFiles.erase(keys.seq);
    m_freeDirs.erase(keys.seq);
    keys.free = false;
}

void PendingChanges::Refree(iterator it) {
    Keys& keys = m_keys.at(&*it);
    Unfree(keys);
    if (!keys.waiting || !keys.mod)
        return;
    // An earlier item at its own path makes it free whatever waits above. Index 0 is its own key,
    // so only the folders above are checked.
    if (!EarlierSamePath(it)) {
        for (size_t i = 1; i < keys.above.size(); ++i) {
            if (HeldBefore(keys.above[i], keys.seq))
                return; // a folder above waits for an item ahead
        }
    }
    (keys.dir ? m_freeDirs : m_freeFiles)[keys.seq] = it;
    keys.free = true;
}

void PendingChanges::RefreeBelow(const std::vector<quint64>& keys, quint64 seq) {
    for (size_t k = 0; k < keys.size(); ++k) {
        // A 0 marks that there is no old path; an old key equal to the own key would walk the same
        // items twice.
        if (keys[k] == 0 || (k == 1 && keys[1] == keys[0]))
            continue;
        const auto found = m_under.find(keys[k]);
        if (found == m_under.end())
            continue;
        // Refree changes the free sets only, never m_under: the walk stays valid.
        for (auto at = found->second.upper_bound(seq); at != found->second.end(); ++at)
            Refree(at->second);
    }
}

bool PendingChanges::RenamedAwayFrom(const QString& cloudPath) const {
    // The key may also match items that are there by their own path, or a hash clash, so each
    // entry is checked by its old path.
    const auto found = m_byKey.find(KeyOf(cloudPath.toLower()));
    if (found == m_byKey.end())
        return false;
    for (const auto& entry : found->second) {
        const CHANGE_ITEM& item = *entry.second;
        // A rename onto its own name (the cloud followed it there already) takes nothing away.
        if (item.type == SYNC_CHANGE_REN && SamePath(item.old_path, cloudPath) &&
            item.old_path != item.local.path)
            return true;
    }
    return false;
}

bool PendingChanges::DeletedWith(const QString& cloudPath, const QString& other) const {
    for (QString folder = GetParentPath(cloudPath); folder.size() > 1; folder = GetParentPath(folder)) {
        // Only folders that hold `other` strictly below them count: the character after the prefix
        // must be '/'.
        if (other.size() <= folder.size() || other.at(folder.size()) != QLatin1Char('/') ||
            !other.startsWith(folder, Qt::CaseInsensitive))
            continue;
        const auto found = m_byKey.find(KeyOf(folder.toLower()));
        if (found == m_byKey.end())
            continue;
        for (const auto& entry : found->second) {
            const CHANGE_ITEM& item = *entry.second;
            if (item.type == SYNC_CHANGE_DEL && SamePath(item.local.path, folder))
                return true;
        }
    }
    return false;
}

bool PendingChanges::RenamedAwayAfter(iterator it) const {
    return RenamedAwayAfter(it, it->local.path);
}

bool PendingChanges::RenamedAwayAfter(iterator it, const QString& localPath) const {
    const auto keys = m_keys.find(&*it);
    return keys != m_keys.end() && RenamesAway(localPath, keys->second.seq);
}

bool PendingChanges::RenamesAwayExactly(const QString& localPath) const {
    // No item has order 0, so this looks at every item of the list.
    return RenamesAway(localPath, 0);
}

bool PendingChanges::RenamesAway(const QString& localPath, quint64 after) const {
    const auto found = m_byKey.find(KeyOf(localPath.toLower()));
    if (found == m_byKey.end())
        return false;
    // upper_bound skips the items at or before `after`. The old path is compared exactly, because
    // two spellings are two files on disk.
    for (auto at = found->second.upper_bound(after); at != found->second.end(); ++at) {
        const CHANGE_ITEM& item = *at->second;
        if (item.type == SYNC_CHANGE_REN && item.old_path == localPath)
            return true;
    }
    return false;
}

QString PendingChanges::AfterRenames(const QString& cloudPath) const {
    QString path = cloudPath;
    // m_structural also counts deletes, so an empty set means no rename at all.
    if (m_structural.empty())
        return path;
    // Each rename in turn is applied to the path it produced. For example, "/a/x" with "/a"→"/b"
    // and then "/b/x"→"/b/y" becomes "/b/x" and then "/b/y".
    for (const CHANGE_ITEM& item : m_items) {
        const QString& from = item.old_path;
        if (item.type != SYNC_CHANGE_REN || from.isEmpty())
            continue;
        if (SamePath(path, from))
            path = item.local.path;
        else if (path.size() > from.size() && path.at(from.size()) == QLatin1Char('/') &&
                 path.startsWith(from, Qt::CaseInsensitive))
            path = item.local.path + path.mid(from.size());
    }
    return path;
}

QString PendingChanges::BeforeRenames(const QString& cloudPath) const {
    QString path = cloudPath;
    if (m_structural.empty())
        return path;
    // From the last item back, so each rename is undone in the reverse of the order in which
    // AfterRenames applied it.
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
        const QString& to = it->local.path;
        if (it->type != SYNC_CHANGE_REN || it->old_path.isEmpty() || to.isEmpty())
            continue;
        if (SamePath(path, to))
            path = it->old_path;
        else if (path.size() > to.size() && path.at(to.size()) == QLatin1Char('/') &&
                 path.startsWith(to, Qt::CaseInsensitive))
            path = it->old_path + path.mid(to.size());
    }
    return path;
}

PendingChanges::iterator PendingChanges::FindPath(const QString& cloudPath) {
    const auto path = m_paths.find(cloudPath.toLower());
    if (path == m_paths.end() || path->second.empty())
        return m_items.end();
    return path->second.begin()->second;
}

std::vector<PendingChanges::iterator> PendingChanges::ItemsOfPath(const QString& cloudPath) {
    std::vector<iterator> out;
    const auto path = m_paths.find(cloudPath.toLower());
    if (path != m_paths.end()) {
        for (const auto& entry : path->second)
            out.push_back(entry.second);
    }
    return out;
}

PendingChanges::iterator PendingChanges::FindId(quint32 id) {
    // An id of 0 marks an item that is not running, so it is never looked up.
    if (id == 0)
        return m_items.end();
    const auto found = m_ids.find(id);
    return found == m_ids.end() ? m_items.end() : found->second;
}

qint64 PendingChanges::EarliestWaitingTick() const {
    return m_waitingTicks.empty() ? INT64_MAX : *m_waitingTicks.begin();
}

bool PendingChanges::RenameOrDeleteAfter(iterator it) const {
    const auto keys = m_keys.find(&*it);
    // The set is sorted, so comparing its last order number with the item's own answers the
    // question; RenameOrDeleteBefore compares the first.
    return keys != m_keys.end() && !m_structural.empty() && *m_structural.rbegin() > keys->second.seq;
}

bool PendingChanges::RenameOrDeleteBefore(iterator it) const {
    const auto keys = m_keys.find(&*it);
    return keys != m_keys.end() && !m_structural.empty() && *m_structural.begin() < keys->second.seq;
}

bool PendingChanges::WaitsAhead(iterator it) const {
    const Keys& keys = m_keys.at(&*it);
    // With no path keys, only the own key stands for the item.
    if (keys.above.empty())
        return HeldBefore(OwnKey(keys.path, keys.above), keys.seq);
    for (const quint64 key : keys.above) {
        if (HeldBefore(key, keys.seq))
            return true;
    }
    return false;
}

bool PendingChanges::EarlierSamePath(iterator it) const {
    const Keys& keys = m_keys.at(&*it);
    return HeldBefore(OwnKey(keys.path, keys.above), keys.seq);
}

quint64 PendingChanges::Seq(iterator it) const {
    return m_keys.at(&*it).seq;
}

PendingChanges::iterator PendingChanges::NextFree(quint64 after, bool folders, bool files) {
    const auto file = files ? m_freeFiles.upper_bound(after) : m_freeFiles.end();
    const auto dir = folders ? m_freeDirs.upper_bound(after) : m_freeDirs.end();
    // Merges the two sets: whichever of the two candidates has the lower order number comes first
    // in the list.
    if (file == m_freeFiles.end())
        return dir == m_freeDirs.end() ? m_items.end() : dir->second;
    if (dir == m_freeDirs.end() || file->first < dir->first)
        return file->second;
    return dir->second;
}

quint64 PendingChanges::KeyOf(const QString& lowerPath) {
    // FNV-1a over the UTF-16 units; never 0.
    quint64 key = 14695981039346656037ULL;
    for (const QChar c : lowerPath) {
        key ^= c.unicode();
        key *= 1099511628211ULL;
    }
    // 0 stands for "no old path" in Keys::oldKey, so a hash of 0 is moved to 1.
    return key == 0 ? 1 : key;
}
