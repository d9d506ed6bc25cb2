#pragma once
// Which folder the journal synced. A folder the engine syncs carries a random id in
// ".Nimbocache/folder.id"; the journal keeps that id with the folder's path, device and inode (in
// "global"). The configured folder is the journal's own when its file holds the id, or, the file
// gone (the user emptied the private folder), when it still has the device and inode. Missing,
// or anything else in its place (the empty mount point of an unmounted disk, another folder), it
// is gone: the engine neither syncs it nor marks it as its own.
//
// A value used on the engine thread only; Load and Mark call the journal, which must be open.

#include <QString>
#include <QtGlobal>

class SyncFolderMark {
public:
    enum class State {
        New,  // nothing synced here yet (a first start, another folder chosen): it is taken
        Same, // the folder the journal synced
        Gone, // missing, or not that folder
    };

    // Reads what the journal keeps of its folder; false when it cannot be read (nothing known).
    bool Load();
    // What `folder` is for the journal. `sameInode` (when given) tells whether it has the device
    // and inode kept with the mark. A journal of an older build, which kept no mark, takes a folder
    // that holds something; when it holds rows, a missing or empty folder is gone.
    State Check(const QString& folder, bool* sameInode = nullptr) const;
    // Whether Mark would change nothing for `folder` (the same folder, marked as kept).
    bool Current(const QString& folder) const;
    // Makes `folder` the journal's folder: the id (a new one when none is kept), its path, device
    // and inode go into the journal, then the id into the marker file (its private folder must
    // exist); another folder than the one marked forgets that that one was gone. False when the
    // journal could not keep them; a marker file that cannot be written is only logged (the
    // device and inode still tell the folder).
    bool Mark(const QString& folder);
    // Makes `folder` the journal's folder under a new id, as a first start does, whatever was
    // marked before (the user started over: the old folder is given up). False, the mark
    // unchanged, as for Mark.
    bool MarkAnew(const QString& folder);

    // Whether the folder was found gone since it was last in effect (kept in the journal, so that
    // a start after a run that ended while it was gone knows it); SetGone stores it.
    bool WasGone() const { return m_gone; }
    bool SetGone(bool gone);

    // The marker file of `folder`.
    static QString MarkerFile(const QString& folder);
    // Whether nothing of anyone's stands at `folder`: no entry, or an empty folder (an empty mount
    // point, say) that holds at most a private folder. Only such a place takes a start over.
    static bool NothingAt(const QString& folder);

private:
    QString m_id;
    QString m_path;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    bool m_journalHasRows = false;
    bool m_gone = false;
};
