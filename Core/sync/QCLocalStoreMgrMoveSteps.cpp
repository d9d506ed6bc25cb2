// Following the cloud's moves on disk in steps that a kill cannot tear apart.
//
// Following the moves of one cycle takes several disk steps: an item put aside under a parked name
// while names are swapped, another moved into its place, the first moved on; what stands at a
// target put aside first. The comparison's journal writes stay in its transaction until it ends and
// a kill loses them, while the disk keeps every step made: the journal would then hold the items
// where they were, and the next start would read a moved file as another item's edit (and upload
// it over that item), or a parked folder as a new one.
//
// So every step that moves or drops journal rows is written to the journal before it is made: its
// record (the item's node, its stat's inode, from, to) goes to "global" under "move_step" and is
// committed together with everything written before it, the journal part of the step before
// included. The next step's record takes its place; the end of the moves clears it, in the
// comparison's commit. So a kill leaves at most one step whose journal part may be missing, and
// its record. The next comparison (FinishMoveStep, before it reads the journal or the disk; the
// offline comparison of a start comes after it) looks at the disk: the recorded item has left
// `from` (and stands at `to`, by its inode): the step was made, and its journal part is applied;
// otherwise it was not, and the record is dropped. Either way the journal matches the disk again,
// and the comparison goes on from there (an item left under a parked name is found there by its
// row).
//
// A rename of the user's that waits to go up (in memory, on the pending list) while the cloud moves
// its item has its rows moved to the cloud's new name, for the rename to take them on from there.
// A kill or a quit would lose the rename and leave those rows at a name that nothing on disk
// stands at: the item "not down", its copy sent up as new. So the rename goes to "global" under
// "waiting_renames" (old cloud path -> new path) in the transaction that moves the rows, and
// leaves it once its reply is stored; the first comparison of a start puts it back on the list
// while the disk and the journal still show it waiting (TakeBackWaitingRenames).
//
// Never: a row moved for a step the disk does not show made; a record cleared before the journal
// part of its step is committed with it; a step made whose record could not be committed; a
// waiting rename's rows moved without its record in the same commit.
//
// Threads: the engine thread only.
#include "sync/QCLocalStoreMgr.h"

#include "Database/QCSyncDB.h"
#include "common/CoreLog.h"
#include "common/PathUtils.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString kMoveStep = QStringLiteral("move_step");
const QString kWaitingRenames = QStringLiteral("waiting_renames");

// The recorded renames: old cloud path -> new one.
QJsonObject WaitingRenames() {
    std::map<QString, QString> globals;
    if (!QCSyncDB::GetGlobals(globals))
        return QJsonObject();
    return QJsonDocument::fromJson(globals[kWaitingRenames].toUtf8()).object();
}

bool SetWaitingRenames(const QJsonObject& renames) {
    const QString text = renames.isEmpty()
                             ? QString()
                             : QString::fromUtf8(QJsonDocument(renames).toJson(QJsonDocument::Compact));
    return QCSyncDB::SetGlobals({{kWaitingRenames, text}});
}

// Takes the record of `oldPath` (letter case ignored) out of `renames`: its new path, or empty.
QString TakeRename(QJsonObject& renames, const QString& oldPath) {
    for (auto it = renames.begin(); it != renames.end(); ++it) {
        if (SamePath(it.key(), oldPath)) {
            const QString to = it.value().toString();
            renames.erase(it);
            return to;
        }
    }
    return QString();
}

} // namespace

bool QCLocalStoreMgr::RecordMoveStep(const QString& nid, const QString& from, const QString& to, bool isDir,
                                     const LocalStat& item) {
    const QJsonObject step{{QStringLiteral("nid"), nid},
                           {QStringLiteral("from"), from},
                           {QStringLiteral("to"), to},
                           {QStringLiteral("dir"), isDir},
                           {QStringLiteral("inode"), QString::number(item.inode)}};
    const QString text = QString::fromUtf8(QJsonDocument(step).toJson(QJsonDocument::Compact));
    if (!QCSyncDB::SetGlobals({{kMoveStep, text}}) || !QCSyncDB::Commit()) {
        CoreDebug("[compare] %s -> %s: its step could not be recorded, not made", qUtf8Printable(from),
                  qUtf8Printable(to));
        return false;
    }
    QCSyncDB::BeginTransaction();
    m_moveStepRecorded = true;
    TestStep("move recorded");
    return true;
}

void QCLocalStoreMgr::ClearMoveStep() {
    if (m_moveStepRecorded && QCSyncDB::SetGlobals({{kMoveStep, QString()}}))
        m_moveStepRecorded = false;
}

void QCLocalStoreMgr::FinishMoveStep() {
    std::map<QString, QString> globals;
    if (GetRootPath().isEmpty() || !QCSyncDB::GetGlobals(globals) || globals[kMoveStep].isEmpty())
        return; // (the disk is looked at only while the sync folder is there)
    const QJsonObject step = QJsonDocument::fromJson(globals[kMoveStep].toUtf8()).object();
    const QString nid = step.value(QStringLiteral("nid")).toString();
    const QString from = step.value(QStringLiteral("from")).toString();
    const QString to = step.value(QStringLiteral("to")).toString();
    const bool isDir = step.value(QStringLiteral("dir")).toBool();
    const quint64 inode = step.value(QStringLiteral("inode")).toString().toULongLong();
    QString fromLocal;
    QString toLocal;
    const bool known =
        inode != 0 && SafeDiskPath(from, fromLocal) && (to.isEmpty() || SafeDiskPath(to, toLocal));
    const LocalStat here = known ? StampOf(fromLocal) : LocalStat();
    const LocalStat there = known && !to.isEmpty() ? StampOf(toLocal) : LocalStat();
    const bool left = !(here.exists && here.inode == inode) && !here.denied;
    const bool made = known && left && (to.isEmpty() || (there.exists && there.inode == inode));
    CoreDebug("[compare] a step of following the cloud was cut short: %s -> %s %s", qUtf8Printable(from),
              qUtf8Printable(to), made ? "made, its rows follow" : "not made");
    QCSyncDB::BeginTransaction();
    if (made)
        MoveJournalRows(nid, from, to, isDir);
    QCSyncDB::SetGlobals({{kMoveStep, QString()}});
    QCSyncDB::Commit();
}

void QCLocalStoreMgr::RecordWaitingRename(const QString& from, const QString& to) {
    const auto waiting = std::find_if(m_pending.begin(), m_pending.end(), [&](const CHANGE_ITEM& item) {
        return item.type == SYNC_CHANGE_REN && !Running(item) && SamePath(item.old_path, to);
    });
    if (waiting == m_pending.end())
        return;
    QJsonObject renames = WaitingRenames();
    TakeRename(renames, from);
    renames.insert(to, waiting->local.path);
    m_waitingRenamesKept = true;
    if (!SetWaitingRenames(renames))
        CoreDebug("[compare] the rename %s -> %s could not be recorded", qUtf8Printable(to),
                  qUtf8Printable(waiting->local.path));
}

void QCLocalStoreMgr::SettleWaitingRename(const QString& oldPath, const QString& between) {
    if (!m_waitingRenamesKept)
        return;
    QJsonObject renames = WaitingRenames();
    const QString to = TakeRename(renames, oldPath);
    if (to.isEmpty())
        return;
    if (!between.isEmpty())
        renames.insert(between, to);
    m_waitingRenamesKept = !renames.isEmpty();
    SetWaitingRenames(renames);
}

void QCLocalStoreMgr::TakeBackWaitingRenames() {
    if (m_waitingRenamesTaken || GetRootPath().isEmpty())
        return;
    m_waitingRenamesTaken = true;
    QJsonObject renames = WaitingRenames();
    m_waitingRenamesKept = !renames.isEmpty();
    if (renames.isEmpty())
        return;
    for (auto it = renames.begin(); it != renames.end();) {
        const QString from = it.key();
        const QString to = it.value().toString();
        QString fromLocal;
        QString toLocal;
        FILE_INFO row;
        FILE_INFO atTarget;
        const bool paths = SafeDiskPath(from, fromLocal) && SafeDiskPath(to, toLocal);
        const LocalStat there = paths ? StampOf(toLocal) : LocalStat();
        const bool waits = paths && there.Synced() && !StampOf(fromLocal).exists &&
                           QCSyncDB::GetFileInfo(from, row) && row.is_dir == there.is_dir &&
                           !QCSyncDB::GetFileInfo(to, atTarget);
        CoreDebug("[compare] %s -> %s, renamed here before the engine stopped: %s", qUtf8Printable(from),
                  qUtf8Printable(to), waits ? "sent again" : "settled");
        if (waits) {
            NotifyFileChange(toLocal, SYNC_CHANGE_REN, fromLocal, false);
            ++it;
        } else {
            it = renames.erase(it);
        }
    }
    m_waitingRenamesKept = !renames.isEmpty();
    SetWaitingRenames(renames);
}

void QCLocalStoreMgr::MoveJournalRows(const QString& nid, const QString& from, const QString& to,
                                      bool isDir) {
    FILE_INFO row;
    const bool hasRow = QCSyncDB::GetFileInfo(from, row);
    if (hasRow && !nid.isEmpty() && !row.nid.isEmpty() && row.nid != nid)
        return; // another item's row: this one's went along already
    if (isDir) {
        std::vector<QString> below;
        if (!hasRow && (!QCSyncDB::GetAllPath(below, from) || below.empty()))
            return;
        if (to.isEmpty())
            QCSyncDB::DeleteFolder(from);
        else
            QCSyncDB::RenameFolder(from, to, GetDiskPath(from), GetDiskPath(to));
        return;
    }
    if (!hasRow)
        return;
    // One key holds both names of a change of letter case.
    if (to.isEmpty() || from.compare(to, Qt::CaseInsensitive) != 0)
        QCSyncDB::DeleteByPath(from);
    if (to.isEmpty())
        return;
    row.path = to;
    row.name = GetOnlyFilename(to);
    row.local_path = GetDiskPath(to);
    QCSyncDB::UpdateFileInfo(row);
}
