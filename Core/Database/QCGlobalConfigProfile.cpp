// The account side of the configuration object: which user and enterprise the core works for,
// where that user's files lie, the machine's, the login's and the user's "config.ini", the owner
// mark of the sync folder, the profile API and the test log.
//
// Files: the machine's file (appdata + "config.ini", section "global") and the login's file
// (login folder + "config.ini", section "user") may hold a credential text; they are kept at mode
// 0600 inside folders of mode 0700 before anything is written to them. Data folders are named by
// the MD5 of "USER_<qid> EID_<eid>" (the login folder: "USER_<qid>") with ASCII letters lowered,
// so ids that differ only in ASCII case share their folders.

#include "Database/QCGlobalConfig.h"

#include "common/CommonDef.h"
#include "common/CoreLog.h"
#include "common/Hash.h"
#include "common/PathUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// kUser names the section of both the login's file and the user's file; kGlobal names the section
// of the machine's file. Every profile call below goes through these three texts.
const QString kUser = QStringLiteral("user");
const QString kGlobal = QStringLiteral("global");
const QString kConfigIni = QStringLiteral("config.ini");

// Lower-case hex MD5 of the text's UTF-8 bytes after only "A".."Z" are lowered.
QString FolderName(const QString& text) {
    QByteArray bytes = text.toUtf8();
    // Only the bytes "A".."Z" are lowered. The bytes of multi-byte UTF-8 characters are at least
    // 0x80, so they never fall in that range and stay as they are. For example "USER_Bob" and
    // "user_BOB" both hash the bytes "user_bob", while non-ASCII letters that differ in case still
    // give different folders.
    for (char& c : bytes) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    // The digest text is the folder name that DataFolder appends to appdata_path.
    return QString::fromLatin1(HashBuffer(bytes.constData(), bytes.size(), HASH_MD5));
}

// A sync folder as stored: trailing separators dropped. Empty for what must never be a sync
// folder: nothing, the file-system root, or a relative path (which would follow the working
// directory).
QString SyncRootOf(QString path) {
    // Both separators are stripped, so "C:\Sync\" and "/home/a/Sync/" are stored without a
    // trailing one. Input made only of separators, such as "/" or "///", ends up empty and is
    // refused below.
    while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    // cleanPath also catches roots spelled with extra parts: "/." and "/a/.." both clean to "/". A
    // relative text such as "Sync" fails isAbsolutePath, so it can never follow the working
    // directory.
    if (path.isEmpty() || !QDir::isAbsolutePath(path) || QDir::cleanPath(path) == QStringLiteral("/"))
        return QString();
    return path;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Identity and folders

bool QCGlobalConfig::UserNotSet() const {
    // No user means an empty qid. CleanUserLocked empties it, and only ChangeUserLocked fills it
    // again, so this stays true from CleanUser until the next ChangeUser with a non-empty id.
    std::shared_lock<std::shared_mutex> lock(accountLock);
    return qid.isEmpty();
}

QString QCGlobalConfig::GetUserName() const {
    std::shared_lock<std::shared_mutex> lock(accountLock);
    return qid;
}

// ReadConfigLocked, FirstSetEidConfig and DeleteUserDB call this while holding accountLock shared,
// which is the one allowed nesting. appdata_path already ends in "/", so the result is appdata +
// digest + "/".
QString QCGlobalConfig::DataFolder(const QString& name) const {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    if (appdata_path.isEmpty())
        return QString();
    return appdata_path + name + QLatin1Char('/');
}

// The type argument is unnamed and never reaches the digest. For example qid "Bob" with eid ""
// hashes "user_bob eid_", and the same folder results for every type.
QString QCGlobalConfig::GetUserDataPath(const QString& user_qid, int, const QString& user_eid) const {
    return DataFolder(FolderName(QStringLiteral("USER_") + user_qid + QStringLiteral(" EID_") + user_eid));
}

// The login folder depends on the qid alone, so every enterprise of one login shares it; that is
// why it can hold lasteid.
QString QCGlobalConfig::GetUserQidDataPath(const QString& user_qid) const {
    return DataFolder(FolderName(QStringLiteral("USER_") + user_qid));
}

QString QCGlobalConfig::GetSyncPath() const {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return syncpath;
}

// On false the three outputs are left as the caller passed them.
bool QCGlobalConfig::GetLastUser(QString& last_qid, QString& credential, int& last_type) const {
    std::shared_lock<std::shared_mutex> lock(settingsLock);
    if (lastqid.isEmpty())
        return false;
    last_qid = lastqid;
    credential = lastpwd;
    last_type = lasttype;
    return true;
}

// ---------------------------------------------------------------------------------------------
// User switches

void QCGlobalConfig::CleanUser() {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    CleanUserLocked();
}

// The three locks are taken one after another, never together. lastpwd, the tuning values,
// appdata_path and machine_config_file are left alone, so the machine's last credential survives a
// clean.
void QCGlobalConfig::CleanUserLocked() {
    {
        std::unique_lock<std::shared_mutex> lock(pathsLock);
        syncpath.clear();
        user_config_file.clear();
        login_config_file.clear();
    }
    {
        std::unique_lock<std::shared_mutex> lock(accountLock);
        qid.clear();
        eid.clear();
        pwd.clear();
        type = 0;
    }
    // notproxy_speed becomes 0 here, below the allowed range; ReadConfigLocked puts back a value
    // of at least 10.
    std::unique_lock<std::shared_mutex> lock(settingsLock);
    autologin = 0;
    lastqid.clear();
    lasteid.clear();
    lasttype = 0;
    speed_limit_up = 0;
    speed_limit_down = 0;
    tasks_up = 0;
    tasks_down = 0;
    ssl = 0;
    notproxy_speed = 0;
    vfolder = 0;
    deny_proxy = false;
    client_ip.clear();
}

void QCGlobalConfig::ChangeUser(const QString& user_qid, int user_type, const QString& user_eid) {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    ChangeUserLocked(user_qid, user_type, user_eid);
}

void QCGlobalConfig::ChangeUserLocked(const QString& user_qid, int user_type, const QString& user_eid) {
    // Clearing first means no setting or file path of the previous user survives, even when the
    // new user has no files yet.
    CleanUserLocked();
    {
        std::unique_lock<std::shared_mutex> lock(accountLock);
        qid = user_qid;
        eid = user_eid;
        type = user_type;
    }
    // effective_eid is what becomes lasteid, so SaveConfig later writes the found id rather than
    // an empty one.
    QString effective_eid = user_eid;
    QString found;
    // Only an empty eid triggers the lookup. The lookup also points login_config_file at the new
    // qid's file. When that file names another user or nobody, eid stays empty. A non-empty eid is
    // used as given.
    if (user_eid.isEmpty() && !user_qid.isEmpty() && IsUserConfigedLocked(user_qid, found)) {
        std::unique_lock<std::shared_mutex> lock(accountLock);
        eid = found;
        effective_eid = found;
    }
    {
        std::unique_lock<std::shared_mutex> lock(settingsLock);
        lastqid = user_qid;
        lasteid = effective_eid;
        lasttype = user_type;
    }
    // The line shows the eid that was passed in, not one found in the login file.
    CoreDebug("%s-%s", qUtf8Printable(user_qid), qUtf8Printable(user_eid));
    // This recomputes user_config_file and login_config_file from qid and the eid now in memory,
    // overwriting the path set by the lookup.
    ReadConfigLocked();
}

bool QCGlobalConfig::IsUserConfiged(const QString& user_qid, QString& lasteid_out) {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    return IsUserConfigedLocked(user_qid, lasteid_out);
}

// lasteid_out is filled even when the result is false. For example, a login file with name=bob and
// lasteid=E1, asked for "Bob", gives true and "E1".
bool QCGlobalConfig::IsUserConfigedLocked(const QString& user_qid, QString& lasteid_out) {
    const QString folder = GetUserQidDataPath(user_qid);
    const QString file = folder.isEmpty() ? QString() : folder + kConfigIni;
    QString name;
    {
        // Exclusive only for the assignment; the lock is dropped and taken shared again for the
        // two file reads.
        std::unique_lock<std::shared_mutex> lock(pathsLock);
        login_config_file = file;
    }
    {
        std::shared_lock<std::shared_mutex> lock(pathsLock);
        name = GetPrivateProfileString(kUser, QStringLiteral("name"), QString(), login_config_file);
        lasteid_out = GetPrivateProfileString(kUser, QStringLiteral("lasteid"), QString(), login_config_file);
    }
    // An empty qid never counts as configured, even when the stored name is empty too.
    if (!user_qid.isEmpty() && name.compare(user_qid, Qt::CaseInsensitive) == 0)
        return true;
    CoreDebug("uid=%s, lastied=%s, \n", qUtf8Printable(user_qid), qUtf8Printable(lasteid_out));
    return false;
}

void QCGlobalConfig::ReadConfig() {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    ReadConfigLocked();
}

// accountLock is held only while the identity is copied. The folder names are built inside it
// through DataFolder, which nests pathsLock shared.
void QCGlobalConfig::ReadConfigLocked() {
    QString user_qid;
    QString user_folder;
    QString login_folder;
    {
        std::shared_lock<std::shared_mutex> lock(accountLock);
        if (qid.isEmpty())
            return;
        user_qid = qid;
        user_folder = GetUserDataPath(qid, type, eid);
        login_folder = GetUserQidDataPath(qid);
    }
    const QString user_file = user_folder.isEmpty() ? QString() : user_folder + kConfigIni;
    const QString login_file = login_folder.isEmpty() ? QString() : login_folder + kConfigIni;
    {
        std::unique_lock<std::shared_mutex> lock(pathsLock);
        user_config_file = user_file;
        login_config_file = login_file;
        // The stored text passes through SyncRootOf, so a file holding "/" or a relative path
        // loads as no sync folder.
        syncpath = SyncRootOf(GetPrivateProfileString(kUser, CLOUD_CFG_USER::syncpath, QString(), user_file));
    }
    {
        // The file is read before accountLock is taken, so the lock covers only the copy of the
        // text.
        const QString stored_pwd =
            GetPrivateProfileString(kUser, QStringLiteral("pwd"), QString(), login_file);
        std::unique_lock<std::shared_mutex> lock(accountLock);
        pwd = stored_pwd;
    }

    // Owner check: the offline state is trusted only for a sync folder marked as this user's. A
    // folder that is not there keeps its journal and its path: it may be a disk not mounted yet,
    // and the engine waits for it rather than taking another folder for it.
    bool mismatch = true;
    // GetSyncPath takes pathsLock shared again and returns the value just loaded.
    const QString root = GetSyncPath();
    // An empty path, or a folder that is not there, leaves mismatch true, so a missing disk also
    // withholds the offline state.
    if (!root.isEmpty() && QFileInfo(root).isDir()) {
        const QString owner = GetPrivateProfileString(QStringLiteral("Nimbocloud"), QStringLiteral("qid"),
                                                      QString(), MyCombinePath(root, QStringLiteral("desktop.ini")));
        // For example desktop.ini holding [Nimbocloud] qid=BOB matches user "bob". A missing file
        // or key reads as empty text and counts as a mismatch.
        mismatch = owner.compare(user_qid, Qt::CaseInsensitive) != 0;
    }

    const QString last_sync_ok = QStringLiteral("last_sync_ok");
    const int last_ok = GetPrivateProfileInt(kUser, last_sync_ok, 0, user_file);
    const int stored_vfolder = GetPrivateProfileInt(kUser, CLOUD_CFG_USER::vfolder, 1, user_file);
    const int up = GetPrivateProfileInt(kUser, CLOUD_CFG_USER::speed_limit_up, 0, user_file);
    const int down = GetPrivateProfileInt(kUser, CLOUD_CFG_USER::speed_limit_down, 0, user_file);
    const int stored_tasks_up = GetPrivateProfileInt(kUser, CLOUD_CFG_USER::tasks_up, 0, user_file);
    const int stored_tasks_down = GetPrivateProfileInt(kUser, CLOUD_CFG_USER::tasks_down, 0, user_file);
    const int stored_ssl = GetPrivateProfileInt(kUser, CLOUD_CFG_USER::ssl, 0, user_file);
    const int stored_deny_proxy = GetPrivateProfileInt(kUser, QStringLiteral("deny_proxy"), 0, user_file);
    const int stored_notproxy = GetPrivateProfileInt(kUser, QStringLiteral("notproxy_speed"), 170, user_file);
    const QString stored_client_ip =
        GetPrivateProfileString(kUser, QStringLiteral("client_ip"), QString(), user_file);

    std::unique_lock<std::shared_mutex> lock(settingsLock);
    // Any one of the three conditions clears offline_delete_ok and writes last_sync_ok=0. A later
    // load therefore fails the same check until that key holds a non-zero number again.
    if (mismatch || last_ok == 0 || !offline_delete) {
        offline_delete_ok = false;
        if (!WritePrivateProfileInt(kUser, last_sync_ok, 0, user_file))
            CoreDebug("[config] cannot reset %s in %s", qUtf8Printable(last_sync_ok),
                      qUtf8Printable(user_file));
    }
    vfolder = stored_vfolder;
    speed_limit_up = up;
    speed_limit_down = down;
    // A hand-edited or older file may hold any number; the engine relies on 0..20.
    tasks_up = qBound(0, stored_tasks_up, 20);
    tasks_down = qBound(0, stored_tasks_down, 20);
    ssl = stored_ssl;
    deny_proxy = stored_deny_proxy != 0;
    // A missing key reads as 170. A stored 5 also becomes 170, while 10 stays 10.
    notproxy_speed = stored_notproxy <= 9 ? 170 : stored_notproxy;
    client_ip = stored_client_ip;
}

bool QCGlobalConfig::SaveConfig() {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    return SaveConfigLocked();
}

// Each group is copied under its own lock, one at a time. All the writes then run with no lock
// held, so disk access never blocks readers of these fields.
bool QCGlobalConfig::SaveConfigLocked() {
    QString last_qid, last_eid, last_pwd;
    int last_type = 0;
    bool remember = false;
    {
        std::shared_lock<std::shared_mutex> lock(settingsLock);
        last_qid = lastqid;
        last_eid = lasteid;
        last_pwd = lastpwd;
        last_type = lasttype;
        remember = autologin != 0;
    }
    QString user_qid, user_eid, user_pwd;
    int user_type = 0;
    {
        std::shared_lock<std::shared_mutex> lock(accountLock);
        // The settings copied above are discarded when no user is set; nothing is written.
        if (qid.isEmpty())
            return false;
        user_qid = qid;
        user_eid = eid;
        user_pwd = pwd;
        user_type = type;
    }
    QString machine, login, user, root;
    {
        std::shared_lock<std::shared_mutex> lock(pathsLock);
        machine = machine_config_file;
        login = login_config_file;
        user = user_config_file;
        root = syncpath;
    }
    // Every key is attempted; the result says whether all of them reached the disk.
    bool ok = WritePrivateIni(kGlobal, QStringLiteral("lastqid"), last_qid, machine);
    ok &= WritePrivateIni(kUser, QStringLiteral("lasteid"), last_eid, login);
    ok &= WritePrivateIni(kGlobal, QStringLiteral("lasttype"), QString::number(last_type), machine);
    // With autologin off an empty text is written in place of each credential, so turning it off
    // erases a stored credential at the next save.
    ok &= WritePrivateIni(kGlobal, QStringLiteral("lastpwd"), remember ? last_pwd : QString(), machine);
    ok &= WritePrivateIni(kUser, QStringLiteral("name"), user_qid, login);
    ok &= WritePrivateIni(kUser, QStringLiteral("type"), QString::number(user_type), login);
    ok &= WritePrivateIni(kUser, QStringLiteral("pwd"), remember ? user_pwd : QString(), login);
    // Using &= on bool evaluates every write, unlike &&, so one failure does not skip the keys
    // after it.
    ok &= WritePrivateProfileString(kUser, CLOUD_CFG_USER::eid, user_eid, user);
    ok &= WritePrivateProfileString(kUser, CLOUD_CFG_USER::syncpath, root, user);
    if (!ok)
        CoreDebug("[config] saving the settings of %s failed", qUtf8Printable(user_qid));
    return ok;
}

// Without a user neither pwd nor lastpwd changes. The result of the save is not reported.
void QCGlobalConfig::SetPwd(const QString& text) {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    {
        std::unique_lock<std::shared_mutex> lock(accountLock);
        if (qid.isEmpty())
            return;
        pwd = text;
    }
    {
        std::unique_lock<std::shared_mutex> lock(settingsLock);
        lastpwd = text;
    }
    SaveConfigLocked();
}

void QCGlobalConfig::SetEid(const QString& new_eid) {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    {
        std::unique_lock<std::shared_mutex> lock(accountLock);
        if (qid.isEmpty())
            return;
        eid = new_eid;
    }
    {
        std::unique_lock<std::shared_mutex> lock(settingsLock);
        lasteid = new_eid;
    }
    SaveConfigLocked();
}

// The switch changes in memory even without a user; the save then returns false. CleanUserLocked
// resets autologin, so this must come after ChangeUser to last.
bool QCGlobalConfig::SetAutoLogin(bool on) {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    {
        std::unique_lock<std::shared_mutex> lock(settingsLock);
        autologin = on ? 1 : 0;
    }
    return SaveConfigLocked();
}

bool QCGlobalConfig::SetSyncPath(const QString& path) {
    // Validation runs before the switch mutex is taken, so a refused path never waits on a user
    // switch.
    const QString root = SyncRootOf(path);
    if (root.isEmpty()) {
        CoreDebug("[config] refused as sync folder: \"%s\"", qUtf8Printable(path));
        return false;
    }
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    {
        std::unique_lock<std::shared_mutex> lock(pathsLock);
        // No user check here: without a user the path stays in memory and the save returns false.
        syncpath = root;
    }
    return SaveConfigLocked();
}

// Each call adds one more folder level to syncpath, so it belongs to the first login of an
// enterprise only.
void QCGlobalConfig::FirstSetEidConfig(const QString& new_eid) {
    std::lock_guard<std::mutex> switching(m_userSwitchMutex);
    {
        std::unique_lock<std::shared_mutex> lock(accountLock);
        eid = new_eid;
    }
    {
        std::unique_lock<std::shared_mutex> lock(settingsLock);
        lasteid = new_eid;
    }
    // The enterprise's folder goes below the account's sync folder; without one there is no
    // place for it (never the file-system root or the working directory). The engine makes it.
    {
        std::unique_lock<std::shared_mutex> lock(pathsLock);
        // For example syncpath "/home/a/Sync" with eid "E1" becomes MyCombinePath("/home/a/Sync",
        // "E1"). An empty eid leaves the path as it was.
        if (!syncpath.isEmpty() && !new_eid.isEmpty())
            syncpath = MyCombinePath(syncpath, new_eid);
    }
    QString user_folder;
    {
        std::shared_lock<std::shared_mutex> lock(accountLock);
        // The new eid is passed directly, so the folder matches the id just stored even if another
        // lock holder has read eid since.
        user_folder = GetUserDataPath(qid, type, new_eid);
    }
    if (!user_folder.isEmpty()) {
        // mkpath also returns true for a folder that already exists, so the debug line marks only
        // real failures.
        if (!QDir().mkpath(user_folder))
            CoreDebug("[config] cannot create %s", qUtf8Printable(user_folder));
        std::unique_lock<std::shared_mutex> lock(pathsLock);
        // Only the user's file moves to the new folder; login_config_file keeps pointing at the
        // qid folder, which holds lasteid.
        user_config_file = user_folder + kConfigIni;
    }
    SaveConfigLocked();
}

void QCGlobalConfig::DeleteUserDB() {
    QString folder;
    {
        std::shared_lock<std::shared_mutex> lock(accountLock);
        if (qid.isEmpty())
            return;
        folder = GetUserDataPath(qid, type, eid);
    }
    if (folder.isEmpty())
        return;
    // A journal left beside a new database of the same name would be applied to it.
    const QString db = folder + QStringLiteral("filecache.db");
    // The empty suffix is the database itself. Missing files are skipped silently; only a failed
    // removal logs.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const QString file = db + QLatin1String(suffix);
        if (QFile::exists(file) && !QFile::remove(file))
            CoreDebug("[db] cannot delete %s", qUtf8Printable(file));
    }
}

// ---------------------------------------------------------------------------------------------
// Profile

QString QCGlobalConfig::ReadUserProfile(const QString& key, const QString& def) const {
    // Without a user the result is empty text, not def.
    if (UserNotSet())
        return QString();
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return GetPrivateProfileString(kUser, key, def, user_config_file);
}

int QCGlobalConfig::ReadUserProfileInt(const QString& key, int def) const {
    if (UserNotSet())
        return 0;
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return GetPrivateProfileInt(kUser, key, def, user_config_file);
}

qint64 QCGlobalConfig::ReadUserProfileInt64(const QString& key, qint64 def) const {
    if (UserNotSet())
        return 0;
    QString text;
    {
        std::shared_lock<std::shared_mutex> lock(pathsLock);
        // def is passed as its decimal text, so a missing key parses back to def. A stored "12ab"
        // fails the parse and gives 0.
        text = GetPrivateProfileString(kUser, key, QString::number(def), user_config_file);
    }
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : 0;
}

bool QCGlobalConfig::SaveUserProfile(const QString& key, const QString& value, int* failure) {
    if (UserNotSet()) {
        if (failure)
            *failure = SYNC_ERROR::DiskWrite;
        return false;
    }
    bool ok = false;
    // A non-numeric value sets the field to 0 in memory while the text itself is written
    // unchanged. For example "on" for ssl gives ssl=0 and a file holding "on".
    int number = value.toInt(&ok, 10);
    if (!ok)
        number = 0;

    struct Setting {
        const QString& name;
        // A pointer to member lets one loop update whichever field the key names.
        qint32 QCGlobalConfig::*field;
        bool task_count;
    };
    const Setting settings[] = {
        {CLOUD_CFG_USER::ssl, &QCGlobalConfig::ssl, false},
        {CLOUD_CFG_USER::tasks_up, &QCGlobalConfig::tasks_up, true},
        {CLOUD_CFG_USER::tasks_down, &QCGlobalConfig::tasks_down, true},
        {CLOUD_CFG_USER::speed_limit_up, &QCGlobalConfig::speed_limit_up, false},
        {CLOUD_CFG_USER::speed_limit_down, &QCGlobalConfig::speed_limit_down, false},
        {CLOUD_CFG_USER::vfolder, &QCGlobalConfig::vfolder, false},
    };
    QString stored_key = key;
    for (const Setting& setting : settings) {
        if (key.compare(setting.name, Qt::CaseInsensitive) != 0)
            continue;
        {
            std::unique_lock<std::shared_mutex> lock(settingsLock);
            // For example ("Tasks_Up", "25") sets tasks_up to 20 and writes "25" under "tasks_up";
            // ReadConfig clamps it again on the next load.
            this->*setting.field = setting.task_count ? qBound(0, number, 20) : number;
        }
        // ReadConfig reads the lower-case name only.
        stored_key = setting.name;
        break;
    }
    // Writers of user_config_file take pathsLock exclusive, so the file name cannot be replaced
    // while this write runs.
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return WritePrivateProfileString(kUser, stored_key, value, user_config_file, failure);
}

bool QCGlobalConfig::SaveUserProfileInt(const QString& key, int value, int* failure) {
    return SaveUserProfile(key, QString::number(value), failure);
}

bool QCGlobalConfig::SaveUserProfileInt64(const QString& key, qint64 value, int* failure) {
    return SaveUserProfile(key, QString::number(value), failure);
}

QString QCGlobalConfig::ReadGlobalProfile(const QString& key, const QString& def) const {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return GetPrivateProfileString(kGlobal, key, def, machine_config_file);
}

int QCGlobalConfig::ReadGlobalProfileInt(const QString& key, int def) const {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return GetPrivateProfileInt(kGlobal, key, def, machine_config_file);
}

bool QCGlobalConfig::SaveGlobalProfile(const QString& key, const QString& value) {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return WritePrivateIni(kGlobal, key, value, machine_config_file);
}

bool QCGlobalConfig::SaveGlobalProfileInt(const QString& key, int value) {
    // The thumb keys never reach the file, and the result is always true for them.
    if (key.compare(QLatin1String("thumb"), Qt::CaseInsensitive) == 0) {
        thumb = value != 0;
        return true;
    }
    if (key.compare(QLatin1String("thumb_pul"), Qt::CaseInsensitive) == 0) {
        thumb_pul = value != 0;
        return true;
    }
    return SaveGlobalProfile(key, QString::number(value));
}

QString QCGlobalConfig::ReadLoginProfile(const QString& key, const QString& def) const {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return GetPrivateProfileString(kUser, key, def, login_config_file);
}

int QCGlobalConfig::ReadLoginProfileInt(const QString& key, int def) const {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return GetPrivateProfileInt(kUser, key, def, login_config_file);
}

bool QCGlobalConfig::SaveLoginProfile(const QString& key, const QString& value) {
    std::shared_lock<std::shared_mutex> lock(pathsLock);
    return WritePrivateIni(kUser, key, value, login_config_file);
}

// The user check happens before the write; SaveLoginProfile on its own writes to whatever
// login_config_file holds.
bool QCGlobalConfig::SaveLoginProfileInt(const QString& key, int value) {
    if (UserNotSet())
        return false;
    return SaveLoginProfile(key, QString::number(value));
}

// The switch mutex is not taken, and any (qid, eid) pair may be named, not only the current
// user's.
bool QCGlobalConfig::DeleteUserProfile(const QString& user_qid, int user_type, const QString& user_eid) {
    const QString folder = GetUserDataPath(user_qid, user_type, user_eid);
    // QFile::remove also fails for an absent file, so false covers "nothing was there" as well.
    return !folder.isEmpty() && QFile::remove(folder + kConfigIni);
}

// ---------------------------------------------------------------------------------------------
// Test log

namespace {

QString TestLogFile() {
    // The path is resolved at each call, so it follows any change of the working directory.
    return QDir::current().absoluteFilePath(QStringLiteral("test.ini"));
}

} // namespace

bool QCGlobalConfig::TestLogChangedFlag() {
    {
        std::shared_lock<std::shared_mutex> lock(settingsLock);
        if (test_mod == 0)
            return true;
    }
    return WritePrivateProfileString(QStringLiteral("test"), QStringLiteral("changed"), QStringLiteral("1"),
                                     TestLogFile());
}

bool QCGlobalConfig::TestLogStatusChanged(int status, const QString& description) {
    {
        std::shared_lock<std::shared_mutex> lock(settingsLock);
        if (test_mod == 0)
            return true;
    }
    const QString file = TestLogFile();
    const QString section = QStringLiteral("test");
    // && stops at the first failure: the description is not written when writing the status
    // failed.
    return WritePrivateProfileInt(section, QStringLiteral("status"), status, file) &&
           WritePrivateProfileString(section, QStringLiteral("status_description"), description, file);
}
