#pragma once
// Which folder a path names, by device and inode: a folder unmounted, or replaced by another under
// the same path (the empty mount point below it, say), is not the folder that was synced.
//
// A value; the owner guards it.

#include <QString>
#include <QtGlobal>

class FolderIdentity {
public:
    enum class State { Missing, Same, Other };

    // What is at `path` now against the folder first seen there; that folder is taken now when
    // none was known yet (and counts as the same). Missing when no folder is there.
    State Check(const QString& path);
    // Forgets the folder: the next Check takes whatever folder is there then.
    void Reset() { m_known = false; }

private:
    bool m_known = false;
    quint64 m_device = 0;
    quint64 m_inode = 0;
};
