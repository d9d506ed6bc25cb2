// The operations that change and list the index. Each makes its keys first, holds the index lock
// only for its work on the map, and sends the notices it collected after releasing it (see the
// design note in QCCache.cpp).
#include "cache/QCCache.h"

#include "common/CoreLog.h"
#include "common/PathUtils.h"
#include "common/SkipRules.h"

#include <algorithm>

namespace {

// The first key after every key that begins with `folder` + "/": U+FFFF sorts after every code
// unit a path holds, surrogates included.
QString PastSubtree(const QString& folder) {
    // Example: folder "/a" gives "/a/" followed by U+FFFF, and lower_bound on it lands on the
    // first key that does not begin with "/a/", such as "/a0" or "/b". The listings use this to
    // skip a child's whole subtree in one lookup.
    return folder + QLatin1Char('/') + QChar(0xFFFF);
}

// The record Update and SwitchToViewtable store: stamped with the pass (0 for a record not down
// when asked), fully transferred when synced.
FileInfo StoredForm(const FILE_INFO& info, FILE_STATUS status, bool clearBatch, qint32 pass) {
    // The path is left empty here. Every read sets it from the key (MakeFileInfo), so the stored
    // form needs none.
    FileInfo ui = base2ui(QString(), info);
    ui.status = quint32(status);
    // clearBatch matters only for status 11. Every other status takes the current pass whatever
    // clearBatch says.
    ui.generation = status == FILE_STATUS_NOT_DOWN && clearBatch ? 0 : quint32(pass);
    // A synced record reports its whole size as done, so a file's percent computes as done_size *
    // 100 / size = 100.
    if (status == FILE_STATUS_SYNCED)
        ui.done_size = ui.size;
    return ui;
}

} // namespace

// Runs only after the index lock is released, because GetDiskPath is path mapping and must not be
// called under the lock. A delete notice carries the record as it was last held.
void QCCache::Send(const std::vector<Notice>& notices) {
    for (const Notice& notice : notices)
        m_host.UIEventSendMsg(FromCacheRecord(notice.record, m_host.GetDiskPath(notice.key)), notice.deleted);
}

bool QCCache::Update(const QString& path, const FILE_INFO& info, FILE_STATUS status, bool notify,
                     bool clearBatch, bool insert, int errorCode, int errorType) {
    // The key is made before the lock is taken: MakePathIndex calls the host's path mapping.
    const QString key = MakePathIndex(path);
    if (CoreLog::Enabled())
        CoreDebug("[Cache] Update :%s %s", qUtf8Printable(path),
                  qUtf8Printable(GetShellStatusString(status)));
    bool present = false;
    bool unchanged = false;
    QCCacheRecord rec;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        // Built under the lock because m_texts belongs to the index lock. PassCounter is one of
        // the two host calls allowed while it is held.
        rec = ToCacheRecord(StoredForm(info, status, clearBatch, m_host.PassCounter()), m_texts);
        rec.errorCode = errorCode;
        rec.errorType = errorType;
        // The current stamp marks the record as stored during this refill, so EndRefill keeps it.
        rec.refill = m_refill;
        // lower_bound plus one comparison finds the stored key in any letter case, e.g. "/docs/a"
        // for key "/Docs/a". When the key is absent, it also gives emplace_hint its position.
        const auto it = m_index.lower_bound(key);
        const bool found = it != m_index.end() && !m_index.key_comp()(PathIndex(key), it->first);
        // A record that a refill has not stored again is there for the readers only.
        present = found && it->second.refill == m_refill;
        if (present) {
            const QCCacheRecord& old = it->second;
            // Example: a record stored with 9 keeps origStatus 9 through a later 3 or 4, until an
            // Update with 2 (synced) resets it.
            rec.origStatus = status == FILE_STATUS_SYNCED ? quint32(FILE_STATUS_SYNCED) : old.origStatus;
            // The qid and the sync and link flags are not taken from `info`: the old record's
            // survive every Update.
            rec.qid = old.qid;
            rec.syncFlag = old.syncFlag;
            rec.linkFlag = old.linkFlag;
            // When nothing a notice shows has changed, the method returns early below and sends
            // nothing at all, failed-task entry included.
            unchanged = rec.midFlag == old.midFlag && old.status == quint32(status) &&
                        old.errorCode == rec.errorCode && old.errorType == rec.errorType;
            if (!info.nid.isEmpty() && it->first.path() != key) {
                // The cloud's item (it has a node id) under the cloud's letter case, as it came
                // down: the key takes it. A local item keeps the case it was first stored by.
                ReplaceLocked(it, key, rec);
                // The letter case changed, so an update notice goes out even when the status and
                // flags did not.
                unchanged = false;
            } else {
                it->second = rec;
            }
        } else {
            // A new key, or a record a refill has not stored again, starts its origStatus at this
            // status.
            rec.origStatus = quint32(status);
            // During a refill a stale record is overwritten in place and takes `key`'s case.
            // Without `insert` nothing is stored, and the result is false.
            if (insert && found)
                ReplaceLocked(it, key, rec);
            else if (insert)
                m_index.emplace_hint(it, key, rec);
        }
    }
    // Reached only when the key was present, so the result here is true.
    if (unchanged) {
        if (CoreLog::Enabled())
            CoreDebug("[Cache] skip notify :%s %s", qUtf8Printable(path),
                      qUtf8Printable(GetShellStatusString(status)));
        return true;
    }
    // A stale record during a refill counts as new here too, so it sends the kind 3 notice again.
    if (!present && !rec.isDir && (status == FILE_STATUS_CHECKING || status == FILE_STATUS_WAIT_UP))
        m_host.NotifyUIEvent(info, 3);
    const QString name = info.name.isEmpty() ? GetOnlyFilename(key) : info.name;
    // No update notice goes out for an item waiting to upload whose name MaybeOfficeTemp accepts.
    if (notify && !(status == FILE_STATUS_WAIT_UP && MaybeOfficeTemp(name)))
        m_host.UIEventSendMsg(MakeFileInfo(Entry(key, rec)), false);
    // This is reached whenever the status is 4 and the record is not unchanged, with or without
    // `notify`.
    if (status == FILE_STATUS_ERR)
        m_host.AddToFailedTask(info);
    return present;
}

// Items below the folder get their status, percent and done size set (the full size for synced,
// else 0) but no notices. Only the item itself is announced.
bool QCCache::ChangeFileStatus(const QString& path, FILE_STATUS status, bool selfOnly) {
    const QString key = MakePathIndex(path);
    const quint32 percent = status == FILE_STATUS_SYNCED ? 100 : 0;
    Notice notice{key, QCCacheRecord(), false};
    int changed = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        const auto it = m_index.find(key);
        if (it == m_index.end()) {
            if (CoreLog::Enabled())
                CoreDebug("[Cache] ChangeStatus failed:%s", qUtf8Printable(path));
            return false;
        }
        it->second.status = quint32(status);
        it->second.percent = percent;
        // Items with status IGNORE are left as they are, so a folder marked synced keeps its
        // ignored children ignored.
        if (it->second.isDir && !selfOnly) {
            const QString prefix = SubtreePrefix(key);
            for (auto sub = SubtreeBeginLocked(prefix);
                 sub != m_index.end() && InSubtree(sub->first.path(), prefix); ++sub) {
                QCCacheRecord& e = sub->second;
                if (e.status == FILE_STATUS_IGNORE)
                    continue;
                e.status = quint32(status);
                e.percent = percent;
                e.doneSize = status == FILE_STATUS_SYNCED ? e.size : 0;
                ++changed;
            }
        }
        // A copy taken under the lock; Send maps its path after the lock is released.
        notice.record = it->second;
    }
    if (CoreLog::Enabled())
        CoreDebug("[Cache] ChangeStatus :%s %s, fix sub items %d", qUtf8Printable(path),
                  qUtf8Printable(GetShellStatusString(status)), changed);
    Send({notice});
    return true;
}

// The result is 0 both when the old key is absent and when nothing collided.
int QCCache::Rename(const QString& oldPath, const QString& newPath) {
    if (CoreLog::Enabled())
        CoreDebug("[Cache] Rename :%s->%s", qUtf8Printable(oldPath), qUtf8Printable(newPath));
    const QString oldKey = MakePathIndex(oldPath);
    const QString newKey = MakePathIndex(newPath);
    if (IsRootPath(oldKey) || IsRootPath(newKey))
        return 0; // the sync root is never renamed
    std::vector<Notice> notices;
    int collisions = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        const auto it = m_index.find(oldKey);
        if (it == m_index.end())
            return 0;
        // The only notice is a delete for the old key. Moved records and the new key are not
        // announced.
        notices.push_back(Notice{it->first.path(), it->second, true});
        const bool isDir = it->second.isDir;
        // A file's record is erased and never put back: the next Update stores it under its new
        // key.
        m_index.erase(it);
        if (isDir) {
            // Taken out first, put back after: the new place may lie inside the old one.
            const QString prefix = SubtreePrefix(oldKey);
            std::vector<Entry> moved;
            const auto first = SubtreeBeginLocked(prefix);
            auto last = first;
            for (; last != m_index.end() && InSubtree(last->first.path(), prefix); ++last)
                moved.emplace_back(newKey + last->first.path().mid(oldKey.size()), last->second);
            m_index.erase(first, last);
            for (Entry& entry : moved) {
                // emplace refuses a key equal to one already stored ignoring case. The moved
                // record is then dropped.
                if (m_index.emplace(entry.first, std::move(entry.second)).second)
                    continue;
                // What stands at the new key is newer than what moved there; the engine's next
                // Update of the path settles it.
                ++collisions;
                if (CoreLog::Enabled())
                    CoreDebug("[Cache] Rename kept the entry at %s", qUtf8Printable(entry.first));
            }
        }
    }
    Send(notices);
    return collisions;
}

int QCCache::Delete(const QString& path, bool notify) {
    if (CoreLog::Enabled())
        CoreDebug("[Cache] Delete: %s", qUtf8Printable(path));
    const QString key = MakePathIndex(path);
    {
        // The view table's lock is taken and released before the index lock, never together with
        // it.
        std::lock_guard<std::mutex> lock(m_viewTableLock);
        m_viewTable.erase(key);
    }
    std::vector<Notice> notices;
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        const auto it = m_index.find(key);
        if (it != m_index.end()) {
            // `notify` decides only the item's own notice. Every item removed below it is always
            // announced.
            if (notify)
                notices.push_back(Notice{it->first.path(), it->second, true});
            count = 1;
            m_index.erase(it);
            const QString prefix = SubtreePrefix(key);
            const auto first = SubtreeBeginLocked(prefix);
            auto last = first;
            for (; last != m_index.end() && InSubtree(last->first.path(), prefix); ++last) {
                notices.push_back(Notice{last->first.path(), last->second, true});
                // Example: a folder holding three files, one of them with version 0, returns 1 + 2
                // = 3.
                if (last->second.version != 0)
                    ++count;
            }
            m_index.erase(first, last);
        } else if (notify) {
            // An absent path still gets a delete notice with an empty record, so the view can drop
            // it.
            notices.push_back(Notice{key, QCCacheRecord(), true});
        }
    }
    Send(notices);
    return count;
}

void QCCache::UpdateProgress(const FILE_INFO& info, quint64 doneSize, FILE_STATUS status) {
    if (CoreLog::Enabled())
        CoreDebug("[Cache] UpdateProgress :%s %s", qUtf8Printable(info.path),
                  qUtf8Printable(GetShellStatusString(status)));
    // `info.path` goes through GetDiskPath and then MakePathIndex, so it ends as a key, as any
    // path given to the other operations does. An absent key stores nothing and sends nothing.
    const QString key = MakePathIndex(m_host.GetDiskPath(info.path));
    Notice notice{key, QCCacheRecord(), false};
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return;
        FileInfo ui = base2ui(QString(), info);
        ui.generation = quint32(m_host.PassCounter());
        ui.done_size = doneSize;
        ui.status = quint32(status);
        QCCacheRecord rec = ToCacheRecord(ui, m_texts);
        const QCCacheRecord& old = it->second;
        rec.origStatus = old.origStatus;
        rec.linkFlag = old.linkFlag;
        rec.syncFlag = old.syncFlag;
        rec.nid = old.nid;
        rec.qid = old.qid;
        // The version never goes back: with 5 stored and 4 reported, 5 stays.
        rec.version = std::max(rec.version, old.version);
        // The old stamp is kept, so a progress report does not count as storing a stale record
        // again; only Update does that.
        rec.refill = old.refill;
        it->second = rec;
        notice.record = rec;
    }
    Send({notice});
}

void QCCache::SetError(const QString& path, int errorCode, int errorType) {
    if (CoreLog::Enabled())
        CoreDebug("[Cache] SetError :%d %s", errorCode, qUtf8Printable(GetSyncErrTypeString(errorType)));
    const QString key = MakePathIndex(path);
    // Sends no notice and does not touch the case twins; an absent key does nothing.
    std::lock_guard<std::recursive_mutex> lock(m_indexLock);
    const auto it = m_index.find(key);
    if (it == m_index.end())
        return;
    it->second.errorCode = errorCode;
    it->second.errorType = errorType;
}

void QCCache::ClearAllCache() {
    // The case twins and the view table are kept, and no notices are sent. The text pool is
    // emptied under the same lock as the index.
    std::lock_guard<std::recursive_mutex> lock(m_indexLock);
    m_index.clear();
    m_texts.Clear();
    if (CoreLog::Enabled())
        CoreDebug("[Cache] Clear All");
}

void QCCache::BeginRefill() {
    std::lock_guard<std::recursive_mutex> lock(m_indexLock);
    // Every record now carries the stamp of before: stale until stored again. Outside a refill all
    // records carry the current stamp, so an eight-bit stamp that wraps never meets a stale record.
    ++m_refill;
    m_refilling = true;
}

void QCCache::EndRefill() {
    size_t removed = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        // A second EndRefill, or one without a BeginRefill, returns here and removes nothing.
        if (!m_refilling)
            return;
        m_refilling = false;
        // One pass over the whole map, with no notices. Only records stamped by Update since
        // BeginRefill survive.
        for (auto it = m_index.begin(); it != m_index.end();) {
            if (it->second.refill == m_refill) {
                ++it;
                continue;
            }
            it = m_index.erase(it);
            ++removed;
        }
    }
    if (CoreLog::Enabled())
        CoreDebug("[Cache] refill removed %lu", static_cast<unsigned long>(removed));
}

// Callers pass an iterator whose key equals `key` ignoring case, so the node goes back at the same
// place in the order.
void QCCache::ReplaceLocked(Index::iterator it, const QString& key, const QCCacheRecord& rec) {
    it->second = rec;
    if (it->first.path() == key)
        return;
    // Stored anew in another letter case: the key takes the new one, as an insertion would.
    const auto next = std::next(it);
    auto node = m_index.extract(it);
    node.key() = PathIndex(key);
    m_index.insert(next, std::move(node));
}

// --- Case twins ----------------------------------------------------------------------------------

void QCCache::SetCaseTwin(const QString& path, const FILE_INFO& info, int errorType) {
    const QString key = MakePathIndex(path);
    Notice notice{key, QCCacheRecord(), false};
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        // A twin is always stored with status 4 and the current pass. Its error code stays at what
        // the record is built with.
        QCCacheRecord rec = ToCacheRecord(StoredForm(info, FILE_STATUS_ERR, false, m_host.PassCounter()), m_texts);
        rec.origStatus = quint32(FILE_STATUS_ERR);
        rec.errorType = errorType;
        const auto found = m_twins.find(key);
        // A repeat with the same status, size and mtime stores and sends nothing, even if
        // `errorType` differs.
        if (found != m_twins.end() && found->second.status == rec.status && found->second.size == rec.size &&
            found->second.mtime == rec.mtime)
            return;
        // m_twins orders its keys with case, so "/Docs" and "/docs" are two separate twins.
        m_twins[key] = rec;
        notice.record = rec;
    }
    if (CoreLog::Enabled())
        CoreDebug("[Cache] case twin :%s", qUtf8Printable(path));
    Send({notice});
}

bool QCCache::ClearCaseTwins(const QString& path) {
    const QString key = MakePathIndex(path);
    const QString prefix = SubtreePrefix(key);
    std::vector<Notice> notices;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        for (auto it = m_twins.begin(); it != m_twins.end();) {
            // The comparisons here keep letter case: only the exact key and twins below that exact
            // spelling are removed. Each removed twin gets a delete notice.
            if (it->first == key || it->first.startsWith(prefix)) {
                notices.push_back(Notice{it->first, it->second, true});
                it = m_twins.erase(it);
            } else {
                ++it;
            }
        }
    }
    Send(notices);
    return !notices.empty();
}

bool QCCache::IsCaseTwin(const QString& path) {
    const QString key = MakePathIndex(path);
    std::lock_guard<std::recursive_mutex> lock(m_indexLock);
    for (const auto& twin : m_twins) {
        // Example: twin "/Docs" covers "/Docs" and "/Docs/a" but not "/docs/a"; the comparison
        // keeps case.
        if (twin.first == key || key.startsWith(twin.first + QLatin1Char('/')))
            return true;
    }
    return false;
}

std::vector<QString> QCCache::CaseTwinsOf(const QString& path) {
    const QString key = MakePathIndex(path);
    std::vector<QString> twins;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        for (const auto& twin : m_twins) {
            // Unlike the other twin lookups, this one ignores case, giving every spelling held for
            // the key. Disk paths are made after the lock is released.
            if (twin.first.compare(key, Qt::CaseInsensitive) == 0)
                twins.push_back(twin.first);
        }
    }
    for (QString& twin : twins)
        twin = m_host.GetDiskPath(twin);
    return twins;
}

void QCCache::AppendTwinsLocked(const QString& prefix, bool all, std::vector<Entry>& out) const {
    for (const auto& twin : m_twins) {
        // Example: with prefix "/a/", twin "/a/B" is a direct child and "/a/B/c" is listed only
        // with `all`. The prefix match keeps letter case.
        if (twin.first.startsWith(prefix) && (all || twin.first.indexOf(QLatin1Char('/'), prefix.size()) < 0))
            out.emplace_back(twin.first, twin.second);
    }
}

bool QCCache::TwinLocked(const QString& key, Entry& out) const {
    // Readers look here first, so a twin at the exact key is shown in place of the index record.
    const auto it = m_twins.find(key);
    if (it == m_twins.end())
        return false;
    out = Entry(key, it->second);
    return true;
}

// --- Listings ------------------------------------------------------------------------------------

bool QCCache::Query(const QString& path, std::vector<FileInfo>& out) {
    if (path.isEmpty() || UnknownFile(path))
        return false;
    const QString key = MakePathIndex(path);
    std::vector<Entry> entries;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        // An absent folder lists nothing but still returns true. The root is listed even when not
        // stored.
        if (!IsRootPath(key) && m_index.count(key) == 0)
            return true;
        const QString prefix = SubtreePrefix(key);
        auto it = SubtreeBeginLocked(prefix);
        while (it != m_index.end() && InSubtree(it->first.path(), prefix)) {
            const QString& childKey = it->first.path();
            // Example: with prefix "/a/", key "/a/b/c" has a slash at 4. The child "/a/b" sorted
            // before it and was already handled, so the walk jumps past "/a/b"'s subtree.
            const int slash = childKey.indexOf(QLatin1Char('/'), prefix.size());
            if (slash >= 0) { // deeper: skip the rest of that child's subtree
                it = m_index.lower_bound(PastSubtree(childKey.left(slash)));
                continue;
            }
            QCCacheRecord& child = it->second;
            // This writes percent 0 into the stored record itself, not only into the listed copy.
            if (child.status == FILE_STATUS_NOT_DOWN)
                child.percent = 0;
            if (child.status != FILE_STATUS_IGNORE) {
                Entry entry(childKey, child);
                if (child.isDir) {
                    entry.second.status = QuickStatusLocked(it);
                    if (entry.second.status == FILE_STATUS_NOT_DOWN)
                        entry.second.percent = 0;
                }
                if (entry.second.status != FILE_STATUS_IGNORE)
                    entries.push_back(std::move(entry));
            }
            ++it;
        }
        // Twins are appended after the index entries, so they come last rather than in key order.
        AppendTwinsLocked(prefix, false, entries);
    }
    for (const Entry& entry : entries)
        out.push_back(MakeFileInfo(entry));
    return true;
}

int QCCache::QueryExt(const QString& path, bool all, std::vector<FileInfo>& out) {
    if (path.isEmpty() || UnknownFile(path))
        return -1;
    // Unlike Query, this clears `out` and lists ignored items too.
    out.clear();
    const QString key = MakePathIndex(path);
    std::vector<Entry> entries;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        // An absent non-root folder gives 0, the same as an empty one.
        if (!IsRootPath(key) && m_index.count(key) == 0)
            return 0;
        const QString prefix = SubtreePrefix(key);
        auto it = SubtreeBeginLocked(prefix);
        while (it != m_index.end() && InSubtree(it->first.path(), prefix)) {
            const QString& childKey = it->first.path();
            const int slash = all ? -1 : childKey.indexOf(QLatin1Char('/'), prefix.size());
            if (slash >= 0) {
                it = m_index.lower_bound(PastSubtree(childKey.left(slash)));
                continue;
            }
            Entry entry(childKey, it->second);
            if (entry.second.isDir) {
                entry.second.status = QuickStatusLocked(it);
                if (entry.second.status == FILE_STATUS_NOT_DOWN)
                    entry.second.percent = 0;
            }
            entries.push_back(std::move(entry));
            ++it;
        }
        AppendTwinsLocked(prefix, all, entries);
    }
    out = MakeFileInfos(entries);
    return int(out.size());
}

bool QCCache::ListAll(const QString& path, std::vector<FileInfo>& out) {
    if (path.isEmpty() || UnknownFile(path))
        return false;
    const QString key = MakePathIndex(path);
    std::vector<Entry> entries;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        const auto self = m_index.find(key);
        // A file lists only itself. An absent non-root path lists nothing and still returns true.
        // Twins are not listed, and `out` is appended to, not cleared.
        if (self != m_index.end() && !self->second.isDir) {
            entries.emplace_back(key, self->second);
        } else if (self != m_index.end() || IsRootPath(key)) {
            const QString prefix = SubtreePrefix(key);
            for (auto it = SubtreeBeginLocked(prefix);
                 it != m_index.end() && InSubtree(it->first.path(), prefix); ++it)
                entries.emplace_back(it->first.path(), it->second);
        }
    }
    for (const Entry& entry : entries)
        out.push_back(MakeFileInfo(entry));
    return true;
}

bool QCCache::Search(std::vector<FileInfo>& out, const QCCacheSearchMatch& query) {
    // The settings are read before any lock: a settings read is not allowed under the index lock.
    // A missing "SearchType" counts as searching everywhere.
    const QString searchPath = m_host.ReadUserProfile(QStringLiteral("searchpath"), QString());
    const bool everywhere = m_host.ReadUserProfile(QStringLiteral("SearchType"),
                                                   QStringLiteral("search_al")) == QLatin1String("search_al");
    // Without a matcher nothing is appended and the result is still true.
    if (!query.matches)
        return true;
    int hits = 0;
    QString last; // the last key copied; the next chunk starts after it
    bool started = false;
    bool more = true;
    std::vector<Entry> chunk;
    chunk.reserve(kSearchChunk); // not grown while the lock is held
    while (more) {
        chunk.clear();
        {
            std::lock_guard<std::recursive_mutex> lock(m_indexLock);
            // The next chunk resumes after the last key copied. Keys added before it between
            // chunks are not seen, and a removed `last` still leads to its successor.
            auto it = started ? m_index.upper_bound(last) : m_index.begin();
            // `visited` counts every key, folders left out included, so each hold of the lock
            // takes at most kSearchChunk steps.
            for (int visited = 0; it != m_index.end() && visited < kSearchChunk; ++it, ++visited) {
                last = it->first.path();
                if (!it->second.isDir || query.listFolders)
                    chunk.emplace_back(last, it->second);
            }
            more = it != m_index.end();
            started = true;
        }
        for (const Entry& entry : chunk) {
            // The match runs on the key (the cloud path), while the search-path limit below is
            // tested on the disk path.
            if (!query.matches(entry.first) || InShareFolder(entry.first))
                continue;
            FileInfo hit = MakeFileInfo(entry);
            if (!everywhere && !IsSubPath(searchPath, hit.path, false))
                continue;
            out.push_back(std::move(hit));
            if (query.capHits && ++hits >= kOneCharHits)
                return true;
        }
    }
    return true;
}

bool QCCache::GetFileinfoByNid(const QString& nidText, FileInfo& out) {
    bool ok = false;
    // Text that is not a decimal number returns false before the lock is taken.
    const quint64 nid = nidText.toULongLong(&ok);
    if (!ok)
        return false;
    Entry entry;
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        // A linear scan of the whole map under the lock; the first match in key order wins.
        const auto it = std::find_if(m_index.begin(), m_index.end(),
                                     [nid](const Index::value_type& e) { return e.second.nid == nid; });
        if (it == m_index.end())
            return false;
        entry = Entry(it->first.path(), it->second);
    }
    out = MakeFileInfo(entry);
    return true;
}

bool QCCache::SetFlag(const QString& path, bool linkFlag, bool value) {
    // As in UpdateProgress, the path is mapped to a disk path and then made into a key. The
    // changed flag is announced with an update notice.
    const QString key = MakePathIndex(m_host.GetDiskPath(path));
    Notice notice{key, QCCacheRecord(), false};
    {
        std::lock_guard<std::recursive_mutex> lock(m_indexLock);
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        (linkFlag ? it->second.linkFlag : it->second.syncFlag) = value;
        notice.record = it->second;
    }
    Send({notice});
    return true;
}

bool QCCache::UpdateLink(const QString& path, bool value) {
    return SetFlag(path, true, value);
}

bool QCCache::UpdateSync(const QString& path, bool value) {
    return SetFlag(path, false, value);
}

bool QCCache::ListOwnRootPath(const QString& path, QString& out) {
    if (path.isEmpty() || UnknownFile(path))
        return false;
    // Only the root is listed; any other path returns false.
    if (!IsRootPath(MakePathIndex(path)))
        return false;
    const QString prefix = SubtreePrefix(QString());
    std::lock_guard<std::recursive_mutex> lock(m_indexLock);
    auto it = SubtreeBeginLocked(prefix);
    // The lock is held for the whole walk, and no host call is made inside it. Folders are
    // appended, as in "/a|/b|", and files are skipped. `out` is not cleared.
    while (it != m_index.end() && InSubtree(it->first.path(), prefix)) {
        const QString& childKey = it->first.path();
        const int slash = childKey.indexOf(QLatin1Char('/'), prefix.size());
        if (slash >= 0) {
            it = m_index.lower_bound(PastSubtree(childKey.left(slash)));
            continue;
        }
        if (it->second.isDir)
            out += childKey + QLatin1Char('|');
        ++it;
    }
    return true;
}

bool QCCache::SwitchToViewtable(const QString& path, const FILE_INFO& info, FILE_STATUS status,
                                bool clearBatch) {
    const QString key = MakePathIndex(path);
    // A pool of its own, because m_texts belongs to the index lock, which is never held together
    // with the view table's.
    QCCacheTextPool texts; // the index's pool belongs to the index lock
    const QCCacheRecord rec =
        ToCacheRecord(StoredForm(info, status, clearBatch, m_host.PassCounter()), texts);
    std::lock_guard<std::mutex> lock(m_viewTableLock);
    // emplace leaves an existing key's record untouched, and the result is true either way.
    m_viewTable.emplace(key, rec);
    return true;
}

void QCCache::CleanSearchViewTable() {
    // Only the view table is cleared; the index and its twins stay.
    std::lock_guard<std::mutex> lock(m_viewTableLock);
    m_viewTable.clear();
}
