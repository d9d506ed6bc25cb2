#include "ConfigTestEnv.h"

#include "Database/QCGlobalConfig.h"
#include "common/CommonDef.h"
#include "support/Unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUuid>

#include <gtest/gtest.h>

#include <ostream>

namespace {

// The stored text of section/key, read without the code under test; "<absent>" when missing.
QString Stored(const QString& file, const char* section, const char* key) {
    // The settings object is const, so opening the file never writes it back.
    const QSettings settings(file, QSettings::IniFormat);
    const QString name = QString::fromLatin1(section) + QLatin1Char('/') + QString::fromLatin1(key);
    // The "<absent>" marker tells a missing key apart from a key stored with an empty value. Tests
    // such as CredentialsStayOffTheDiskWithoutAutoLogin rely on the difference: they expect an
    // empty string, so the key exists but is blank.
    return settings.contains(name) ? settings.value(name).toString() : QStringLiteral("<absent>");
}

// Fixture with one initialised QCGlobalConfig per test, plus helpers that build the expected paths
// independently of the code under test.
class AccountTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        // Stops here if the base setup failed, so Init never runs against a half-prepared
        // environment.
        if (HasFatalFailure())
            return;
        m_config.Init(CLOUD_DEV_TYPE::Linux, nullptr);
        // An empty appdata_path would make every expected path below relative, so the test stops
        // at once.
        ASSERT_FALSE(m_config.appdata_path.isEmpty());
    }
    QString UserFolder(const QString& qid, const QString& eid) const {
        // The qid and eid are joined with a space inside one folder name, and the result ends with
        // a slash so "config.ini" can be appended directly.
        return ExpectedAppData() +
               ExpectedFolderName(QStringLiteral("USER_") + qid + QStringLiteral(" EID_") + eid) +
               QLatin1Char('/');
    }
    QString LoginFolder(const QString& qid) const {
        return ExpectedAppData() + ExpectedFolderName(QStringLiteral("USER_") + qid) + QLatin1Char('/');
    }
    QString SyncFolder(const QString& name = QStringLiteral("sync")) const { return m_home.filePath(name); }
    // Takes a pointer to member so one helper can read any qint32 setting under the shared
    // settings lock, e.g. Settings(&QCGlobalConfig::tasks_up).
    qint32 Settings(qint32 QCGlobalConfig::*field) const {
        std::shared_lock<std::shared_mutex> lock(m_config.settingsLock);
        return m_config.*field;
    }
    QString Eid() const {
        // eid is guarded by accountLock, not settingsLock.
        std::shared_lock<std::shared_mutex> lock(m_config.accountLock);
        return m_config.eid;
    }

    QCGlobalConfig m_config;
};

TEST_F(AccountTest, ChangeUserAndSaveConfigWriteTheThreeFiles) {
    // One ChangeUser plus three setters must be enough to write the machine, login and user files.
    m_config.ChangeUser(QStringLiteral("UserA"), 1, QStringLiteral("E1"));
    ASSERT_TRUE(m_config.SetAutoLogin(true));
    m_config.SetPwd(QStringLiteral("Q=abc; T=def;"));
    ASSERT_TRUE(m_config.SetSyncPath(SyncFolder()));

    // The machine file remembers the last account for the next start: qid, type and credential.
    const QString machine = ExpectedAppData() + QStringLiteral("config.ini");
    EXPECT_EQ(Stored(machine, "global", "lastqid"), QStringLiteral("UserA"));
    EXPECT_EQ(Stored(machine, "global", "lasttype"), QStringLiteral("1"));
    EXPECT_EQ(Stored(machine, "global", "lastpwd"), QStringLiteral("Q=abc; T=def;"));

    const QString login = LoginFolder(QStringLiteral("UserA")) + QStringLiteral("config.ini");
    EXPECT_EQ(m_config.GetUserQidDataPath(QStringLiteral("UserA")), LoginFolder(QStringLiteral("UserA")));
    EXPECT_EQ(Stored(login, "user", "name"), QStringLiteral("UserA"));
    EXPECT_EQ(Stored(login, "user", "type"), QStringLiteral("1"));
    EXPECT_EQ(Stored(login, "user", "pwd"), QStringLiteral("Q=abc; T=def;"));
    EXPECT_EQ(Stored(login, "user", "lasteid"), QStringLiteral("E1"));

    const QString user =
        UserFolder(QStringLiteral("UserA"), QStringLiteral("E1")) + QStringLiteral("config.ini");
    // Type 7 is passed while the user was set with type 1, and the path is still the same, so the
    // type plays no part in the folder name.
    EXPECT_EQ(m_config.GetUserDataPath(QStringLiteral("UserA"), 7, QStringLiteral("E1")),
              UserFolder(QStringLiteral("UserA"), QStringLiteral("E1")));
    EXPECT_EQ(m_config.user_config_file, user);
    EXPECT_EQ(Stored(user, "user", "eid"), QStringLiteral("E1"));
    EXPECT_EQ(Stored(user, "user", "syncpath"), SyncFolder());

    // A fresh object finds it all again.
    QCGlobalConfig next;
    // A second object reading the same app-data folder stands in for the next program start.
    next.Init(CLOUD_DEV_TYPE::Linux, nullptr);
    QString qid, credential;
    int type = 0;
    ASSERT_TRUE(next.GetLastUser(qid, credential, type));
    EXPECT_EQ(qid, QStringLiteral("UserA"));
    EXPECT_EQ(credential, QStringLiteral("Q=abc; T=def;"));
    // The lowercase qid and empty eid must be resolved from the login file's lasteid, because the
    // stored name "UserA" matches ignoring case.
    next.ChangeUser(QStringLiteral("usera"), 1, QString());
    EXPECT_EQ(next.GetUserName(), QStringLiteral("usera"));
    EXPECT_EQ(next.GetSyncPath(), SyncFolder());
    // The lock is held until the end of the test, so eid and pwd are read consistently.
    std::shared_lock<std::shared_mutex> lock(next.accountLock);
    EXPECT_EQ(next.eid, QStringLiteral("E1")) << "user ids are compared ignoring case";
    EXPECT_EQ(next.pwd, QStringLiteral("Q=abc; T=def;"));
}

TEST_F(AccountTest, CredentialsStayOffTheDiskWithoutAutoLogin) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    // Autologin is off, so the credential keys are written empty instead of holding the password.
    ASSERT_TRUE(m_config.SetAutoLogin(false));
    m_config.SetPwd(QStringLiteral("Q=1; T=2;"));
    // The result is compared with an empty string, not "<absent>", so the key must exist with no
    // value.
    EXPECT_EQ(Stored(ExpectedAppData() + QStringLiteral("config.ini"), "global", "lastpwd"), QString());
    EXPECT_EQ(Stored(LoginFolder(QStringLiteral("u")) + QStringLiteral("config.ini"), "user", "pwd"),
              QString());
}

TEST_F(AccountTest, CredentialFilesAreOwnerOnly) {
    // A login file that an older version left readable to everyone is tightened too.
    const QString login = LoginFolder(QStringLiteral("u")) + QStringLiteral("config.ini");
    // The login file is created ahead of ChangeUser, with modes wider than owner-only, to check
    // that existing files get tightened.
    WriteFile(login, "[user]\nname=u\n");
    ASSERT_TRUE(QFile::setPermissions(login, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    ASSERT_TRUE(QFile::setPermissions(LoginFolder(QStringLiteral("u")),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther));

    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    ASSERT_TRUE(m_config.SetAutoLogin(true));
    m_config.SetPwd(QStringLiteral("Q=1; T=2;"));
    // ModeOf gives octal permission text: 700 for folders and 600 for files, so only the owner can
    // read them.
    EXPECT_EQ(ModeOf(ExpectedAppData()), QStringLiteral("700"));
    EXPECT_EQ(ModeOf(ExpectedAppData() + QStringLiteral("config.ini")), QStringLiteral("600"));
    EXPECT_EQ(ModeOf(LoginFolder(QStringLiteral("u"))), QStringLiteral("700"));
    EXPECT_EQ(ModeOf(login), QStringLiteral("600"));
    EXPECT_EQ(Stored(login, "user", "pwd"), QStringLiteral("Q=1; T=2;"));

    // Writing the credential keys directly through Save*Profile must keep the owner-only mode as
    // well.
    ASSERT_TRUE(m_config.SaveLoginProfile(QStringLiteral("pwd"), QStringLiteral("x")));
    ASSERT_TRUE(m_config.SaveGlobalProfile(QStringLiteral("lastpwd"), QStringLiteral("y")));
    EXPECT_EQ(ModeOf(login), QStringLiteral("600"));
    EXPECT_EQ(ModeOf(ExpectedAppData() + QStringLiteral("config.ini")), QStringLiteral("600"));
}

TEST_F(AccountTest, EmptyEidTakesTheLastOneOnlyFromTheSameUser) {
    const QString login = LoginFolder(QStringLiteral("usera")) + QStringLiteral("config.ini");
    // The stored name differs from the later qid only in letter case, so its lasteid E9 counts as
    // this user's.
    WriteFile(login, "[user]\nname=USERA\nlasteid=E9\n");
    m_config.ChangeUser(QStringLiteral("UserA"), 1, QString());
    EXPECT_EQ(Eid(), QStringLiteral("E9"));
    // The folder is expected under the lowercased qid and eid, as built from "usera" and "e9".
    EXPECT_EQ(m_config.user_config_file,
              UserFolder(QStringLiteral("usera"), QStringLiteral("e9")) + QStringLiteral("config.ini"));
    QString last;
    EXPECT_TRUE(m_config.IsUserConfiged(QStringLiteral("usera"), last));
    EXPECT_EQ(last, QStringLiteral("E9"));

    const QString other = LoginFolder(QStringLiteral("userb")) + QStringLiteral("config.ini");
    // The login file names a different user, so its lasteid E5 must be ignored and the eid stays
    // empty.
    WriteFile(other, "[user]\nname=someone\nlasteid=E5\n");
    m_config.ChangeUser(QStringLiteral("userb"), 1, QString());
    EXPECT_TRUE(Eid().isEmpty());
    // An empty qid is never reported as configured.
    EXPECT_FALSE(m_config.IsUserConfiged(QString(), last));
}

TEST_F(AccountTest, FolderNamesIgnoreOnlyAsciiCase) {
    // Qid and eid differ only in ASCII case and the type differs (1 versus 2), yet the folder is
    // the same.
    const QString a = m_config.GetUserDataPath(QStringLiteral("Alice"), 1, QStringLiteral("Ent"));
    EXPECT_EQ(a, m_config.GetUserDataPath(QStringLiteral("ALICE"), 2, QStringLiteral("ent")));
    EXPECT_NE(a, m_config.GetUserQidDataPath(QStringLiteral("Alice")));
    // Non-ASCII letters keep their case: "Ä" and "ä" get separate folders.
    EXPECT_NE(m_config.GetUserQidDataPath(QStringLiteral("Ä")),
              m_config.GetUserQidDataPath(QStringLiteral("ä")));
    EXPECT_EQ(m_config.GetUserQidDataPath(QStringLiteral("Ä")), LoginFolder(QStringLiteral("Ä")));
    EXPECT_FALSE(QFileInfo::exists(a)) << "computing a folder does not create it";
}

// One row of the SetSyncPath table: label names the test instance, accepted is the expected
// return, and stored is the expected saved path.
struct SyncRootRow {
    const char* label;
    const char* path; // "%1" stands for the temporary home
    bool accepted;
    // Only used when accepted is true; "%1" again stands for the temporary home.
    const char* stored;
};

// Lets gtest print the label, not the raw struct bytes, when a row fails.
void PrintTo(const SyncRootRow& row, std::ostream* os) {
    *os << row.label;
}

// Combines the account fixture with gtest's value parameter, so each row runs on a freshly
// prepared user.
class SyncRootTest : public AccountTest, public ::testing::WithParamInterface<SyncRootRow> {};

TEST_P(SyncRootTest, SetSyncPath) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    // A valid path is set first, so a rejected row can be seen to leave it unchanged.
    const QString before = SyncFolder(QStringLiteral("before"));
    ASSERT_TRUE(m_config.SetSyncPath(before));
    // arg() fills in the home folder. For example, "%1/s//" becomes "<home>/s//" and is expected
    // back as "<home>/s".
    const QString path = QString::fromUtf8(GetParam().path).arg(m_home.path());
    EXPECT_EQ(m_config.SetSyncPath(path), GetParam().accepted);
    const QString expected =
        GetParam().accepted ? QString::fromUtf8(GetParam().stored).arg(m_home.path()) : before;
    EXPECT_EQ(m_config.GetSyncPath(), expected);
    EXPECT_EQ(Stored(m_config.user_config_file, "user", "syncpath"), expected);
    // Setting the path makes no folder: a folder synced before that is missing is waited for.
    EXPECT_FALSE(QFileInfo::exists(expected));
}

// The name generator uses each label as the instance name, so labels must contain only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Rows, SyncRootTest,
                         ::testing::Values(SyncRootRow{"plain", "%1/s", true, "%1/s"},
                                           SyncRootRow{"trailing_slashes", "%1/s//", true, "%1/s"},
                                           SyncRootRow{"trailing_backslash", "%1/s\\", true, "%1/s"},
                                           SyncRootRow{"root", "/", false, ""},
                                           SyncRootRow{"doubled_root", "//", false, ""},
                                           SyncRootRow{"dotted_root", "/.", false, ""},
                                           SyncRootRow{"empty", "", false, ""},
                                           SyncRootRow{"relative", "rel/sync", false, ""}),
                         [](const ::testing::TestParamInfo<SyncRootRow>& info) { return info.param.label; });

TEST_F(AccountTest, FirstEnterpriseMovesTheSyncFolderDown) {
    // The account has no enterprise yet, so its sync path is set before any eid exists.
    m_config.ChangeUser(QStringLiteral("u"), 1, QString());
    ASSERT_TRUE(m_config.SetSyncPath(SyncFolder()));
    // The first eid moves the sync path one level down, to "<sync>/E7". It also moves the user
    // file to the E7 folder and records E7 as the login file's lasteid.
    m_config.FirstSetEidConfig(QStringLiteral("E7"));
    EXPECT_EQ(Eid(), QStringLiteral("E7"));
    EXPECT_EQ(m_config.GetSyncPath(), SyncFolder() + QStringLiteral("/E7"));
    EXPECT_FALSE(QFileInfo::exists(SyncFolder())); // neither the account's folder nor the enterprise's
    const QString user = UserFolder(QStringLiteral("u"), QStringLiteral("E7")) + QStringLiteral("config.ini");
    EXPECT_EQ(m_config.user_config_file, user);
    EXPECT_EQ(Stored(user, "user", "eid"), QStringLiteral("E7"));
    EXPECT_EQ(Stored(user, "user", "syncpath"), SyncFolder() + QStringLiteral("/E7"));
    EXPECT_EQ(Stored(LoginFolder(QStringLiteral("u")) + QStringLiteral("config.ini"), "user", "lasteid"),
              QStringLiteral("E7"));
}

TEST_F(AccountTest, FirstEnterpriseWithoutSyncFolderMakesNothingAtTheRoot) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QString());
    // A random eid ensures that no folder left at the filesystem root or in the working directory
    // by an earlier run can match.
    const QString eid = QStringLiteral("nimbo-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_config.FirstSetEidConfig(eid);
    // With no sync path there is nothing to move into, so the path stays empty.
    EXPECT_TRUE(m_config.GetSyncPath().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/") + eid));
    EXPECT_FALSE(QFileInfo::exists(WorkPath(eid)));
    EXPECT_EQ(Eid(), eid);
}

TEST_F(AccountTest, UserSettingsAreMirroredClampedAndStoredLowerCase) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    const QString user = m_config.user_config_file;

    // Memory holds the clamped value (25 becomes 20), while the file keeps the caller's text.
    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("tasks_up"), QStringLiteral("25")));
    EXPECT_EQ(Settings(&QCGlobalConfig::tasks_up), 20);
    EXPECT_EQ(Stored(user, "user", "tasks_up"), QStringLiteral("25")) << "the caller's text is stored";

    // Known setting keys are stored lowercased, so "TASKS_DOWN" lands in tasks_down and no
    // uppercase key appears.
    ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("TASKS_DOWN"), 7));
    EXPECT_EQ(Settings(&QCGlobalConfig::tasks_down), 7);
    EXPECT_EQ(Stored(user, "user", "tasks_down"), QStringLiteral("7"));
    EXPECT_EQ(Stored(user, "user", "TASKS_DOWN"), QStringLiteral("<absent>"));

    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("Speed_Limit_Up"), QStringLiteral("-4")));
    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("vfolder"), QStringLiteral("0")));
    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("ssl"), QStringLiteral("yes")));
    // speed_limit_up takes a negative value unclamped, while tasks_down below 0 is raised to 0.
    EXPECT_EQ(Settings(&QCGlobalConfig::speed_limit_up), -4);
    EXPECT_EQ(Settings(&QCGlobalConfig::vfolder), 0);
    // "yes" does not parse as a number and becomes 0.
    EXPECT_EQ(Settings(&QCGlobalConfig::ssl), 0) << "a malformed number counts as 0";
    ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("tasks_down"), -2));
    EXPECT_EQ(Settings(&QCGlobalConfig::tasks_down), 0);

    // Loading again: the clamp applies to what the file holds too.
    ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("TASKS_DOWN"), 9));
    // Loading the same user again re-reads the file: the stored "25" is clamped to 20 again, and
    // the 9 written last is taken for tasks_down.
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    EXPECT_EQ(Settings(&QCGlobalConfig::tasks_up), 20);
    EXPECT_EQ(Settings(&QCGlobalConfig::tasks_down), 9);
    EXPECT_EQ(Settings(&QCGlobalConfig::speed_limit_up), -4);
    EXPECT_EQ(Settings(&QCGlobalConfig::vfolder), 0);

    // Other keys keep the caller's letter case.
    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("SearchType"), QStringLiteral("search_al")));
    // Keys that are not known settings keep their letter case.
    EXPECT_EQ(Stored(user, "user", "SearchType"), QStringLiteral("search_al"));
}

TEST_F(AccountTest, ProfileReadsAndWrites) {
    // Without a user, reads return empty or 0 and ignore the default given, and every save returns
    // false.
    EXPECT_TRUE(m_config.ReadUserProfile(QStringLiteral("k"), QStringLiteral("d")).isEmpty())
        << "no user yet";
    EXPECT_EQ(m_config.ReadUserProfileInt(QStringLiteral("k"), 5), 0);
    EXPECT_EQ(m_config.ReadUserProfileInt64(QStringLiteral("k"), 5), 0);
    EXPECT_FALSE(m_config.SaveUserProfile(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_FALSE(m_config.SaveLoginProfileInt(QStringLiteral("k"), 1));
    EXPECT_FALSE(m_config.SaveConfig());
    // SetPwd before any ChangeUser must leave the machine file without a last user.
    m_config.SetPwd(QStringLiteral("x"));
    QString qid, credential;
    int type = 0;
    EXPECT_FALSE(m_config.GetLastUser(qid, credential, type)) << "SetPwd without a user does nothing";

    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    // With a user loaded, a missing key returns the caller's default.
    EXPECT_EQ(m_config.ReadUserProfile(QStringLiteral("searchpath"), QStringLiteral("d")),
              QStringLiteral("d"));
    EXPECT_EQ(m_config.ReadUserProfileInt64(QStringLiteral("total_size"), 17), 17);
    // 5 TiB is 5 × 2^40 = 5,497,558,138,880. That is far above the 32-bit range, so it checks that
    // the 64-bit path keeps all digits.
    const qint64 big = 5LL * 1024 * 1024 * 1024 * 1024;
    ASSERT_TRUE(m_config.SaveUserProfileInt64(QStringLiteral("total_size"), big));
    EXPECT_EQ(m_config.ReadUserProfileInt64(QStringLiteral("total_size"), 0), big);
    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("used_size"), QStringLiteral("lots")));
    // Unparsable text reads as 0 through both numeric readers; the default of 3 is used only when
    // the key is absent.
    EXPECT_EQ(m_config.ReadUserProfileInt64(QStringLiteral("used_size"), 3), 0);
    EXPECT_EQ(m_config.ReadUserProfileInt(QStringLiteral("used_size"), 3), 0);
    EXPECT_EQ(m_config.ReadUserProfile(QStringLiteral("used_size"), QString()), QStringLiteral("lots"));

    ASSERT_TRUE(m_config.SaveLoginProfileInt(QStringLiteral("n"), 4));
    EXPECT_EQ(m_config.ReadLoginProfileInt(QStringLiteral("n"), 0), 4);
    // The login file gets its name key only when SaveConfig runs; ChangeUser alone does not write
    // it.
    EXPECT_EQ(m_config.ReadLoginProfile(QStringLiteral("name"), QStringLiteral("d")), QStringLiteral("d"));
    ASSERT_TRUE(m_config.SaveConfig());
    EXPECT_EQ(m_config.ReadLoginProfile(QStringLiteral("name"), QString()), QStringLiteral("u"));

    ASSERT_TRUE(m_config.SaveGlobalProfileInt(QStringLiteral("window"), 3));
    EXPECT_EQ(m_config.ReadGlobalProfileInt(QStringLiteral("window"), 0), 3);
    EXPECT_EQ(m_config.ReadGlobalProfile(QStringLiteral("missing"), QStringLiteral("d")),
              QStringLiteral("d"));
}

TEST_F(AccountTest, ThumbSwitchesStayInMemory) {
    const QString machine = ExpectedAppData() + QStringLiteral("config.ini");
    // The thumb switches are matched ignoring case and only set flags in memory; neither spelling
    // reaches the machine file.
    EXPECT_TRUE(m_config.SaveGlobalProfileInt(QStringLiteral("THUMB"), 1));
    EXPECT_TRUE(m_config.SaveGlobalProfileInt(QStringLiteral("Thumb_Pul"), 2));
    EXPECT_TRUE(m_config.thumb);
    EXPECT_TRUE(m_config.thumb_pul);
    EXPECT_EQ(Stored(machine, "global", "thumb"), QStringLiteral("<absent>"));
    EXPECT_EQ(Stored(machine, "global", "THUMB"), QStringLiteral("<absent>"));
    // Reads go to the file, where the key is absent, so the default 5 comes back even though the
    // flag is set.
    EXPECT_EQ(m_config.ReadGlobalProfileInt(QStringLiteral("thumb"), 5), 5) << "reads still go to the file";
    // Saving 0 clears the flag again.
    EXPECT_TRUE(m_config.SaveGlobalProfileInt(QStringLiteral("thumb"), 0));
    EXPECT_FALSE(m_config.thumb);
}

TEST_F(AccountTest, CleanUserForgetsAllButTheLastCredential) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("tasks_up"), QStringLiteral("3")));
    m_config.SetPwd(QStringLiteral("Q=1; T=2;"));
    // Uninit drops the user, sync path, user file, lastqid and loaded settings, but keeps lastpwd
    // in memory.
    m_config.Uninit();
    EXPECT_TRUE(m_config.UserNotSet());
    EXPECT_TRUE(m_config.GetSyncPath().isEmpty());
    EXPECT_TRUE(m_config.user_config_file.isEmpty());
    std::shared_lock<std::shared_mutex> lock(m_config.settingsLock);
    EXPECT_TRUE(m_config.lastqid.isEmpty());
    EXPECT_EQ(m_config.tasks_up, 0);
    EXPECT_EQ(m_config.autologin, 0);
    EXPECT_EQ(m_config.lastpwd, QStringLiteral("Q=1; T=2;"));
}

TEST_F(AccountTest, DeleteUserProfileRemovesOnlyThatFile) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    ASSERT_TRUE(m_config.SaveConfig());
    // The delete matches qid and eid ignoring case and ignores the type; a second call finds no
    // file and returns false.
    EXPECT_TRUE(m_config.DeleteUserProfile(QStringLiteral("U"), 0, QStringLiteral("E")));
    EXPECT_FALSE(QFileInfo::exists(m_config.user_config_file));
    EXPECT_FALSE(m_config.DeleteUserProfile(QStringLiteral("u"), 0, QStringLiteral("e")));
}

// --- ReadConfig: the owner check of the sync folder ---

class OwnerCheckTest : public AccountTest {
protected:
    // Prepares the user "u"/"e" with a sync folder, its database with side files and the stored
    // last_sync_ok, then loads the user.
    void Prepare(const QByteArray& owner_mark, bool keep_folder) {
        // First login: the sync path and last_sync_ok=1 are stored so the check has an offline
        // state to trust or distrust.
        m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
        ASSERT_TRUE(m_config.SetSyncPath(SyncFolder()));
        ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("last_sync_ok"), 1));
        // m_folder is kept for DatabaseKept, which checks the four database files after the
        // reload.
        m_folder = UserFolder(QStringLiteral("u"), QStringLiteral("e"));
        for (const char* name :
             {"filecache.db", "filecache.db-journal", "filecache.db-wal", "filecache.db-shm"})
            WriteFile(m_folder + QLatin1String(name), "db");
        // Another enterprise's database must never be touched.
        WriteFile(UserFolder(QStringLiteral("u"), QStringLiteral("other")) + QStringLiteral("filecache.db"),
                  "db");
        // An empty mark means no mark file is written at all.
        if (!owner_mark.isEmpty())
            WriteFile(SyncFolder() + QStringLiteral("/desktop.ini"), owner_mark);
        if (!keep_folder) {
            // Removing the folder also removes any mark written into it.
            ASSERT_TRUE(QDir(SyncFolder()).removeRecursively());
        }
        // As at the next login.
        m_config.Init(CLOUD_DEV_TYPE::Linux, nullptr);
        // Loading the same user again runs the owner check against what is now on disk.
        m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    }
    // True only if every one of the four database files still exists.
    bool DatabaseKept() const {
        for (const char* name :
             {"filecache.db", "filecache.db-journal", "filecache.db-wal", "filecache.db-shm"}) {
            if (!QFileInfo::exists(m_folder + QLatin1String(name)))
                return false;
        }
        return true;
    }
    // Reads the file directly, so a reset to "0" shows up even if memory says otherwise.
    QString LastSyncOk() const { return Stored(m_config.user_config_file, "user", "last_sync_ok"); }
    // offline_delete_ok is guarded by the settings lock, like the other loaded settings.
    bool OfflineDeleteOk() const {
        std::shared_lock<std::shared_mutex> lock(m_config.settingsLock);
        return m_config.offline_delete_ok;
    }

    QString m_folder;
};

TEST_F(OwnerCheckTest, MarkOfTheSameUserInAnyCaseKeepsTheOfflineState) {
    // The mark's qid "U" matches user "u" ignoring case, so last_sync_ok stays 1 and offline
    // deletes stay allowed.
    Prepare("[Nimbocloud]\nqid=U\n", true);
    EXPECT_EQ(LastSyncOk(), QStringLiteral("1"));
    EXPECT_TRUE(OfflineDeleteOk());
    EXPECT_TRUE(DatabaseKept());
    EXPECT_EQ(m_config.GetSyncPath(), SyncFolder());
}

TEST_F(OwnerCheckTest, MissingMarkDistrustsTheOfflineStateButKeepsTheDatabase) {
    // With no mark the offline state is reset to 0, yet neither the database nor the path is
    // removed.
    Prepare(QByteArray(), true);
    EXPECT_EQ(LastSyncOk(), QStringLiteral("0"));
    EXPECT_FALSE(OfflineDeleteOk());
    EXPECT_TRUE(DatabaseKept());
    EXPECT_EQ(m_config.GetSyncPath(), SyncFolder());
}

TEST_F(OwnerCheckTest, MarkOfAnotherUserDistrustsTheOfflineState) {
    // A mark naming another qid is treated like a missing mark.
    Prepare("[Nimbocloud]\nqid=someone\n", true);
    EXPECT_EQ(LastSyncOk(), QStringLiteral("0"));
    EXPECT_TRUE(DatabaseKept());
}

// A folder that is not there may be a disk not mounted yet: the journal that knows what it holds
// and the path to it stay, and only the offline state is not trusted.
TEST_F(OwnerCheckTest, VanishedFolderKeepsTheDatabaseAndThePath) {
    // The folder and its mark are gone before the reload.
    Prepare(QByteArray(), false);
    EXPECT_TRUE(DatabaseKept());
    EXPECT_EQ(m_config.GetSyncPath(), SyncFolder());
    EXPECT_EQ(LastSyncOk(), QStringLiteral("0"));
    // Saving after the reload must write the same sync path back, not drop it.
    ASSERT_TRUE(m_config.SaveConfig());
    EXPECT_EQ(Stored(m_config.user_config_file, "user", "syncpath"), SyncFolder());
}

TEST_F(OwnerCheckTest, EmptyOrRootSyncPathIsNoFolderAtAll) {
    // Both an empty path and the root alone must count as no sync folder.
    for (const char* stored : {"", "/"}) {
        SCOPED_TRACE(stored);
        m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
        m_folder = UserFolder(QStringLiteral("u"), QStringLiteral("e"));
        // The path is written straight into the user file, bypassing SetSyncPath, which rejects
        // these values.
        ASSERT_TRUE(m_config.SaveUserProfile(QStringLiteral("syncpath"), QString::fromLatin1(stored)));
        ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("last_sync_ok"), 1));
        WriteFile(m_folder + QStringLiteral("filecache.db"), "db");
        // The working directory carries a mark of this user: it must not be taken for the folder.
        WriteFile(WorkPath(QStringLiteral("desktop.ini")), "[Nimbocloud]\nqid=u\n");
        // The reload must clear the path and distrust the offline state, while the database stays.
        m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
        EXPECT_TRUE(m_config.GetSyncPath().isEmpty());
        EXPECT_EQ(LastSyncOk(), QStringLiteral("0"));
        EXPECT_TRUE(QFileInfo::exists(m_folder + QStringLiteral("filecache.db")));
    }
}

TEST_F(AccountTest, NotProxySpeedBelowTenFallsBack) {
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    // 9 is just below the lower limit and is replaced by 170 on reload; 10 is the smallest value
    // kept.
    ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("notproxy_speed"), 9));
    m_config.ReadConfig();
    EXPECT_EQ(Settings(&QCGlobalConfig::notproxy_speed), 170);
    ASSERT_TRUE(m_config.SaveUserProfileInt(QStringLiteral("notproxy_speed"), 10));
    m_config.ReadConfig();
    EXPECT_EQ(Settings(&QCGlobalConfig::notproxy_speed), 10);
    // vfolder was never saved for this user, so the loaded default of 1 shows.
    EXPECT_EQ(Settings(&QCGlobalConfig::vfolder), 1) << "default of an absent vfolder";
}

TEST_F(AccountTest, SaveConfigReportsAFolderItCannotWrite) {
    // The permission changes below do not stop root, so the test must not run with root rights.
    RUN_UNPRIVILEGED_IF_ROOT();
    m_config.ChangeUser(QStringLiteral("u"), 1, QStringLiteral("e"));
    ASSERT_TRUE(m_config.SaveConfig());
    const QString folder = UserFolder(QStringLiteral("u"), QStringLiteral("e"));
    // The folder becomes read-and-enter only and the file read-only, so every writing call must
    // report false.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(folder + QStringLiteral("config.ini"), QFile::ReadOwner));
    EXPECT_FALSE(m_config.SaveConfig());
    EXPECT_FALSE(m_config.SaveUserProfile(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_FALSE(m_config.SetSyncPath(SyncFolder()));
    // Write access is restored so the temporary folder can be removed after the test.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// --- The test log ---

TEST_F(ConfigTest, TestLogIsWrittenOnlyInTestMode) {
    // There is no sync.ini with test_mod yet, so the test log is off.
    QCGlobalConfig off;
    off.Init(CLOUD_DEV_TYPE::Linux, nullptr);
    // Both calls still return true while the log is off, but no test.ini is written.
    EXPECT_TRUE(off.TestLogChangedFlag());
    EXPECT_TRUE(off.TestLogStatusChanged(5, QStringLiteral("x")));
    EXPECT_FALSE(QFileInfo::exists(WorkPath(QStringLiteral("test.ini"))));

    // sync.ini in the working directory with test_mod=1 switches the log on for objects
    // initialised afterwards.
    WriteFile(WorkPath(QStringLiteral("sync.ini")), "[test]\ntest_mod=1\n");
    QCGlobalConfig on;
    on.Init(CLOUD_DEV_TYPE::Linux, nullptr);
    EXPECT_TRUE(on.TestLogChangedFlag());
    // The status number and a non-ASCII description must both reach the [test] section of test.ini
    // unchanged.
    EXPECT_TRUE(on.TestLogStatusChanged(6, QStringLiteral("同步完成")));
    const QString log = WorkPath(QStringLiteral("test.ini"));
    EXPECT_EQ(Stored(log, "test", "changed"), QStringLiteral("1"));
    EXPECT_EQ(Stored(log, "test", "status"), QStringLiteral("6"));
    EXPECT_EQ(Stored(log, "test", "status_description"), QStringLiteral("同步完成"));
}

} // namespace
