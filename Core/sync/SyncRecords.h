#pragma once
// Records of the sync engine that the lock-guarded lists carry between threads. Plain values:
// copying copies every field and nothing else.

#include "common/SharedTypes.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

// An upload of a file from outside the mirror folder.
struct OUT_UPLOAD_FILE {
    QString source;     // local path of the outside file
    QString cloud_path; // target in the cloud tree, "/" separated
    quint64 size = 0;   // bytes of the mirror copy as the index knew it when queued, 0 unknown
    quint32 mtime = 0;  // its modification time, Unix seconds
};

// One change of the mirror folder reported by the folder watcher or the facade.
struct SYNC_CHANGE_INFO {
    QString path;     // disk path as it is now; for a rename the new path
    QString old_path; // for a rename, the path before it
    QString src_path; // an outside file whose content is uploaded under `path`
    SYNC_CHANGE_TYPE type = SYNC_CHANGE_ADD;
    qint32 user_op = 0; // 1: made by a command of the user, 0: seen by the watcher
};

// A batch of changes; the engine keeps a list of these that nothing fills yet.
struct SYNC_BATCH_CHANGE_INFO {
    QStringList paths;
    QString path;
};

// One pending piece of local work made from a change report. The change pipeline keeps these on
// its pending list (PendingChanges) on the engine thread.
struct CHANGE_ITEM {
    QString path;                            // disk path
    QString src_path;                        // an outside file whose content is uploaded under `path`
    QString old_path;                        // for a rename, the cloud path of the old name
    SYNC_CHANGE_TYPE type = SYNC_CHANGE_MOD; // never add: an add is taken in as a mod
    qint64 tick = 0;              // core clock (ms): made or last refreshed; delays and retries move it
    int exec_type = 0;            // 1 create folder, 2 rename or move, 3 delete, 4 upload; 0 until chosen
    FILE_INFO local;              // the item's record; local.path is its cloud path
    quint32 sync_id = 0;          // 0 waiting; else the request or upload task id of its running work
    bool had_index_entry = false; // a delete: the index held the path when it was taken in
    FILE_INFO rollback;           // the index record an upload replaces; version 0: none saved
    bool fast = false;
    bool user_op = false;
    int tries = 0; // runs that failed and were put off (the backoff counts them)
    bool cloud_checked = false; // a delete, rename or move: what the cloud holds there now was looked at
    int error = 0; // the SYNC_ERROR kind a failed run found, shown with the item when it is dropped
    // A file's delete or upload: the journal row of what this device last synced at its path, taken
    // when the item was taken in (version 0: none; a delete of a file never synced then holds the
    // content its own upload sent, if any). A delete of a file not down: the tree's node. Another
    // device's newer version is never recycled, nor replaced by an upload unseen.
    FILE_INFO synced;
    // A folder's delete: the sync point of the cloud tree this device held when the delete was
    // taken in. What changed in the cloud after it was never seen here, whatever the tree learnt
    // since.
    QString seen_gsp;
    bool gone_checked = false; // a delete met "not found" and the cloud was looked at again
    // An upload refused because its folder is no longer in the cloud at its path, or a rename or
    // move refused for its source or target folder: it waits for the fetch of the cloud's changes
    // (which moves it along with a rename) instead of a pause.
    bool fetch_first = false;
    // A rename or move whose node another device moved again after that fetch: fetches since.
    int refetches = 0;
    // A delete and the hold of mass deletions: counted in the hold the user is asked about; the
    // user's confirmation covers it (it is sent without being counted again).
    bool held = false;
    bool confirmed = false;
    // A folder's delete: the journal's files below it at every depth, which the hold counts; -1
    // until counted.
    qint64 files_below = -1;
    // A held folder delete: the cloud paths where another device moved items out of the folder
    // while the user was asked (a keep brings them back there).
    QStringList moved_out;
    // A move whose name was taken in the folder it goes to: renamed where it is first, then moved.
    bool rename_first = false;
    // A rename of a new file that never went up (nor was on its way): whatever the journal holds
    // at the old name by its turn is another item's, so it goes up as a new file.
    bool new_source = false;
};

// Two paths of the pipeline name one item: the service ignores letter case.
inline bool SamePath(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A path without its trailing slashes ("/" stays).
inline QString WithoutSlash(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

inline bool Running(const CHANGE_ITEM& item) {
    return item.sync_id != 0;
}

// Takes the disk's stat of an item (size, times, kind, attributes) into `to`.
inline void CopyStat(const FILE_INFO& from, FILE_INFO& to) {
    to.size = from.size;
    to.mtime = from.mtime;
    to.ctime = from.ctime;
    to.is_dir = from.is_dir;
    to.attrs = from.attrs;
    to.mtime_ns = from.mtime_ns;
    to.ctime_ns = from.ctime_ns;
    to.inode = from.inode;
}

