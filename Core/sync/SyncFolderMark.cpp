/*
 * Remembers which folder is the sync folder by a random id, its path, and its device and inode
 * numbers, all stored as journal globals. The id is also written to a marker file inside the
 * folder's .Nimbocache directory. Load reads the globals and must run before Check or Current,
 * which compare a folder on disk against them. Mark records a folder, writing the journal before
 * the marker, and SetGone keeps the flag that says the folder went missing.
 */
#include "sync/SyncFolderMark.h"

#include "Database/QCSyncDB.h"
#include "common/CoreLog.h"
#include "common/IuCoreUtils.h"
#include "common/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <map>

#include <sys/stat.h>

namespace {

const QString kId = QStringLiteral("folder_id");
const QString kPath = QStringLiteral("folder_path");
const QString kDevice = QStringLiteral("folder_device");
const QString kInode = QStringLiteral("folder_inode");
const QString kGone = QStringLiteral("folder_gone");

bool StatFolder(const QString& folder, struct stat& st) {
    return !folder.isEmpty() && ::stat(QFile::encodeName(folder).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// The id in the folder's marker file; empty when there is none.
QString ReadMarker(const QString& folder) {
    QFile file(SyncFolderMark::MarkerFile(folder));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    // Reads at most 128 bytes, enough for the id that Mark writes, and trims the newline Mark adds
    // after it.
    return QString::fromUtf8(file.read(128)).trimmed();
}

bool Empty(const QString& folder) {
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

bool SyncFolderMark::NothingAt(const QString& folder) {
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // Also true when the only entry is .Nimbocache, so a folder holding nothing but the marker
    // directory counts as having nothing in it.
    return names.isEmpty() || names == QStringList{QStringLiteral(".Nimbocache")};
}

QString SyncFolderMark::MarkerFile(const QString& folder) {
    return MyCombinePath(MyCombinePath(folder, QStringLiteral(".Nimbocache")), QStringLiteral("folder.id"));
}

bool SyncFolderMark::Load() {
    *this = SyncFolderMark();
    std::map<QString, QString> values;
    const qint64 rows = QCSyncDB::RowCount();
    if (rows < 0 || !QCSyncDB::GetGlobals(values))
        return false;
    m_journalHasRows = rows > 0;
    m_id = values[kId];
    m_path = values[kPath];
    // A key absent from the globals reads as an empty string, which gives 0 for device and inode
    // and false for gone.
    m_device = values[kDevice].toULongLong();
    m_inode = values[kInode].toULongLong();
    m_gone = values[kGone] == QLatin1String("1");
    return true;
}

bool SyncFolderMark::SetGone(bool gone) {
    if (gone == m_gone)
        return true;
    if (!QCSyncDB::SetGlobals({{kGone, gone ? QStringLiteral("1") : QStringLiteral("0")}}))
        return false;
    m_gone = gone;
    return true;
}

SyncFolderMark::State SyncFolderMark::Check(const QString& folder, bool* sameInode) const {
    struct stat st {};
    const bool exists = StatFolder(folder, st);
    const bool inode =
        exists && !m_id.isEmpty() && quint64(st.st_dev) == m_device && quint64(st.st_ino) == m_inode;
    if (sameInode)
        *sameInode = inode;
    // A mark without an id, or one for another path, gives New. The exception: when there is no id
    // yet but the journal has rows, a missing or empty folder counts as Gone.
    if (m_id.isEmpty() || m_path != folder) {
        if (m_id.isEmpty() && m_journalHasRows && (!exists || Empty(folder)))
            return State::Gone;
        return State::New;
    }
    if (!exists)
        return State::Gone;
    const QString marker = ReadMarker(folder);
    // The folder at the recorded path is Same when its marker holds the id, or when it has no
    // marker but the same device and inode; a marker with another id gives Gone even when the
    // inode matches.
    return marker == m_id || (marker.isEmpty() && inode) ? State::Same : State::Gone;
}

bool SyncFolderMark::Current(const QString& folder) const {
    struct stat st {};
    // Stricter than Check, because the path, device, inode and marker must all match.
    return !m_id.isEmpty() && m_path == folder && StatFolder(folder, st) && quint64(st.st_dev) == m_device &&
           quint64(st.st_ino) == m_inode && ReadMarker(folder) == m_id;
}

bool SyncFolderMark::Mark(const QString& folder) {
    struct stat st {};
    if (!StatFolder(folder, st))
        return false;
    // An existing id is kept, so marking again updates the path, device and inode without making
    // an existing marker stale.
    const QString id = m_id.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : m_id;
    std::map<QString, QString> values{{kId, id},
                                      {kPath, folder},
                                      {kDevice, QString::number(quint64(st.st_dev))},
                                      {kInode, QString::number(quint64(st.st_ino))}};
    // A folder taken anew owes nothing to the one that was gone: what it lacks was never in it.
    const bool taken = folder != m_path;
    if (taken)
        values[kGone] = QStringLiteral("0");
    // The journal first: a marker file never names an id the journal does not know.
    if (!QCSyncDB::SetGlobals(values))
        return false;
    if (taken)
        m_gone = false;
    m_id = id;
    m_path = folder;
    m_device = quint64(st.st_dev);
    m_inode = quint64(st.st_ino);
    // A marker that already holds the id is not rewritten. A failed write is only logged, and Mark
    // still returns true because the journal already holds the mark.
    if (ReadMarker(folder) == id)
        return true;
    const QByteArray text = (id + QLatin1Char('\n')).toUtf8();
    if (!IuCoreUtils::PutFileContents(QFile::encodeName(MarkerFile(folder)).toStdString(), text.constData(),
                                      size_t(text.size())))
        CoreDebug("[engine] the sync folder's marker file could not be written: %s", std::strerror(errno));
    return true;
}

bool SyncFolderMark::MarkAnew(const QString& folder) {
    // A mark of nothing: Mark takes a new id and forgets that a folder was gone.
    SyncFolderMark fresh;
    // On failure this object stays as it was; only a successful mark replaces it.
    if (!fresh.Mark(folder))
        return false;
    *this = fresh;
    return true;
}
