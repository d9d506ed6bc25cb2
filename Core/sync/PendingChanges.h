#pragma once
// The pending list of the change pipeline: CHANGE_ITEMs in intake order (oldest first), with
// indexes so that the scheduler never rescans the list for a choice: by cloud path (letter case
// ignored, oldest first), by the id of the running work, by the due time of waiting items, by the
// path keys that block later items, and the set of waiting items that nothing ahead holds back.
//
// Blocking. An item holds back every later item at or below its path or its old path (the keys
// of those paths: 64-bit hashes of the lower-cased path): a folder's creation the uploads into it,
// a rename or delete of a folder the work below it, earlier work on a path the later work on the
// same path. WaitsAhead and EarlierSamePath answer this for an item against every item before it.
//
// Free items. A waiting mod (create folder or upload) is free unless an item ahead is at a folder
// above it while none ahead is at its own path (then the scheduler has nothing to decide for it
// before the item ahead goes). NextFree walks the free items in list order, so that a scan skips
// the thousands of files that wait for their folders' creations.
//
// Invariant: the indexes describe the items as they were at their last Append, PushFront or
// Touch. Whoever changes an item's type, local.path, local.is_dir, old_path, sync_id, tick or fast
// calls Touch(it) before the next lookup. Items never move inside the list; erasing one leaves the
// others' iterators valid.
//
// Threads: the engine thread alone (no lock).

#include "sync/SyncRecords.h"

#include <QHash>
#include <QString>

#include <list>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

class PendingChanges {
public:
    using iterator = std::list<CHANGE_ITEM>::iterator;

    iterator begin() { return m_items.begin(); }
    iterator end() { return m_items.end(); }
    std::list<CHANGE_ITEM>::const_iterator begin() const { return m_items.begin(); }
    std::list<CHANGE_ITEM>::const_iterator end() const { return m_items.end(); }
    bool empty() const { return m_items.empty(); }
    size_t size() const { return m_items.size(); }

    iterator Append(CHANGE_ITEM item);
    iterator PushFront(CHANGE_ITEM item);
    // Returns the item after the erased one.
    iterator Erase(iterator it);
    void Clear();
    // Brings the indexes up to date with the item's fields.
    void Touch(iterator it);

    // The oldest item whose local path is `cloudPath` (letter case ignored), or end().
    iterator FindPath(const QString& cloudPath);
    // Every item of that path, oldest first.
    std::vector<iterator> ItemsOfPath(const QString& cloudPath);
    // The item whose running work has the id `id` (not 0), or end().
    iterator FindId(quint32 id);
    // The earliest tick of a waiting item; INT64_MAX when none waits.
    qint64 EarliestWaitingTick() const;
    // Running items (sync_id not 0).
    size_t RunningCount() const { return m_ids.size(); }
    // Items marked fast.
    size_t FastCount() const { return m_fastCount; }
    // Counts every change of the list or of an item's indexed fields.
    quint64 Version() const { return m_version; }
    // Whether a rename or delete lies after / before `it` in the list.
    bool RenameOrDeleteAfter(iterator it) const;
    bool RenameOrDeleteBefore(iterator it) const;
    // Whether any rename or delete is in the list.
    bool HasRenameOrDelete() const { return !m_structural.empty(); }
    // Whether a rename or move of the list takes its item away from `cloudPath` (one whose old
    // path is its new path, spelled alike, does not).
    bool RenamedAwayFrom(const QString& cloudPath) const;
    // Whether a delete of the list takes away a folder that holds both `cloudPath` and `other`.
    bool DeletedWith(const QString& cloudPath, const QString& other) const;
    // Whether a rename later in the list than `it` takes an item away from its local path (the
    // same spelling: two spellings are two files on disk).
    bool RenamedAwayAfter(iterator it) const;
    // Whether a rename later in the list than `it` takes an item away from `localPath` (the same
    // spelling).
    bool RenamedAwayAfter(iterator it, const QString& localPath) const;
    // Whether a rename of the list takes an item away from `localPath` (the same spelling).
    bool RenamesAwayExactly(const QString& localPath) const;
    // Where the item at `cloudPath` stands on disk after the renames and moves of the list (of it
    // or of a folder above it), in list order; `cloudPath` itself when none took it away.
    QString AfterRenames(const QString& cloudPath) const;
    // The other way: where the item that stands at `cloudPath` on disk was before the renames and
    // moves of the list, that is where the journal and the cloud still have it.
    QString BeforeRenames(const QString& cloudPath) const;

    // Whether an item before `it` is at its path or at a folder above it (by path or old path).
    bool WaitsAhead(iterator it) const;
    // Whether an item before `it` is at its own path (by path or old path).
    bool EarlierSamePath(iterator it) const;
    // The list order of an item: larger is later.
    quint64 Seq(iterator it) const;
    // The first free item (see above) after list order `after` (0: from the head), folders only
    // when `folders`, files only when `files`; end() when none.
    iterator NextFree(quint64 after, bool folders, bool files);
    static quint64 KeyOf(const QString& lowerPath);

private:
    struct Keys {
        QString path;               // lower-cased local path
        quint64 oldKey = 0;         // key of the old path, 0: none
        std::vector<quint64> above; // keys of the local path and of every folder above it
        quint64 seq = 0;            // the list's order
        bool structural = false;    // a rename or delete
        bool mod = false;
        bool dir = false;
        bool fast = false;
        quint32 id = 0;
        qint64 tick = 0;
        bool waiting = false;
        bool free = false; // in m_freeFiles or m_freeDirs
    };
    using BySeq = std::map<quint64, iterator>;
    struct TextHash {
        size_t operator()(const QString& text) const { return qHash(text); }
    };
    void Index(iterator it);
    void Unindex(iterator it);
    // The entries of the item's own fields (kind, running id, tick, fast mark), not its paths.
    void IndexOwn(iterator it, Keys& keys);
    void UnindexOwn(iterator it, Keys& keys);
    // Whether an item before `seq` has the path or old path `key`.
    bool HeldBefore(quint64 key, quint64 seq) const;
    // Whether a rename after list order `after` takes an item away from `localPath`.
    bool RenamesAway(const QString& localPath, quint64 after) const;
    // Removes the item of `keys` from the free items, if it is one.
    void Unfree(Keys& keys);
    // Enters or removes `it` as a free item.
    void Refree(iterator it);
    // Refrees the items after `seq` at or below the paths of `keys`.
    void RefreeBelow(const std::vector<quint64>& keys, quint64 seq);

    std::list<CHANGE_ITEM> m_items;
    std::unordered_map<const CHANGE_ITEM*, Keys> m_keys;
    std::unordered_map<QString, BySeq, TextHash> m_paths;
    std::unordered_map<quint32, iterator> m_ids;
    std::multiset<qint64> m_waitingTicks;
    std::set<quint64> m_structural;             // seqs of renames and deletes
    std::unordered_map<quint64, BySeq> m_byKey; // items by the key of their path and old path
    std::unordered_map<quint64, BySeq> m_under; // items by the keys of their path and the folders above
    BySeq m_freeFiles;
    BySeq m_freeDirs;
    size_t m_fastCount = 0;
    quint64 m_version = 0;
    quint64 m_backSeq = quint64(1) << 62; // appended items count up from here, pushed ones down
    quint64 m_frontSeq = quint64(1) << 62;
};

// The scheduler's scan of the pending list, resumed by its next look in the same loop of its
// pass: the items before the one chosen were looked at already.
struct TodoScan {
    bool valid = false;
    bool listOrder = false;        // resumed at `next`, else at the free item after chosenSeq
    PendingChanges::iterator next; // the item after the one chosen
    quint64 chosenSeq = 0;
    bool fastSeen = false;
    bool onlyDeletes = true;
    bool onlyHeld = true; // every item so far is a delete held for the user's answer
    bool folderOpsHeld = false;
};

// What the last whole scan that started nothing saw: while none of it changes and no waiting
// item it passed has settled, another scan would start nothing either.
struct IdleScan {
    bool valid = false;
    quint64 version = 0;
    double weight = 0;
    double budget = 0;
    quint64 bytes = 0;
    qint64 delay = 0;
    int tasksUp = 0;
    size_t folderOps = 0;
    quint32 errorKind = 0;
    bool hold = false;   // items waiting for a fetch were passed
    qint64 settleMs = 0; // when the first waiting item it passed settles
};
