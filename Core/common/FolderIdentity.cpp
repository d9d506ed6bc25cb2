/*
 * Compares the folder now at a path, by device and inode, with the folder first seen there.
 */
#include "common/FolderIdentity.h"

#include <QFile>

#include <sys/stat.h>

FolderIdentity::State FolderIdentity::Check(const QString& path) {
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return State::Missing;
    // The first folder found becomes the reference, so the first successful check returns Same.
    if (!m_known) {
        m_known = true;
        m_device = quint64(st.st_dev);
        m_inode = quint64(st.st_ino);
    }
    return quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode ? State::Same : State::Other;
}
