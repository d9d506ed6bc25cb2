/*
 * Supports the sync database tests with a fixture and helpers. RawDb keeps its own sqlite3 handle,
 * opened read-write and created if absent, and Exec, Column and Number store SQLite's message in
 * m_error when they fail. SyncDBTest's SetUp points g_Config.db_path at "filecache.db" in its
 * temporary folder and sets auto_save_db to 0. TearDown clears the step-failure setting, closes
 * QCSyncDB and restores both values, so Open must run after SetUp. MakeRecord and Journalled build
 * a record from one seed and flatten it for comparison.
 */
#include "SyncDBTestEnv.h"

#include "Database/QCGlobalConfig.h"
#include "Database/QCSyncDB.h"

#include <sqlite3.h>

RawDb::RawDb(const QString& path) {
    const QByteArray file = path.toUtf8();
    // When the open fails, the error message is read from the returned handle before it is closed.
    // m_db is then nulled, so ok() reports the failure.
    if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

RawDb::~RawDb() {
    // sqlite3_close accepts a null handle, so an object whose open failed needs no check here.
    sqlite3_close(m_db);
}

bool RawDb::Exec(const QString& sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    m_error = QString::fromUtf8(message);
    sqlite3_free(message);
    return false;
}

QStringList RawDb::Column(const QString& sql) {
    QStringList values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        return values;
    }
    // Stepping stops at the first result that is not a row, so a failing step returns only the
    // rows read so far.
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        values << (text ? QString::fromUtf8(text) : QStringLiteral("<null>"));
    }
    sqlite3_finalize(statement);
    return values;
}

qint64 RawDb::Number(const QString& sql) {
    qint64 value = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &statement, nullptr) != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        return value;
    }
    // Only the first row is read. A query with no rows leaves the value at -1.
    if (sqlite3_step(statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

void SyncDBTest::SetUp() {
    // A failed assertion ends SetUp before g_Config is touched.
    ASSERT_TRUE(m_dir.isValid()) << m_dir.errorString().toStdString();
    m_oldDbPath = g_Config.db_path;
    m_oldAutoSave = g_Config.auto_save_db;
    // QCSyncDB takes its file from g_Config, so the path must be redirected before Open calls
    // Init.
    g_Config.db_path = DbPath();
    g_Config.auto_save_db = 0;
}

void SyncDBTest::TearDown() {
    // The step-failure setting is cleared before Close, so it carries over neither into Close nor
    // into the next test.
    QCSyncDB::FailStepForTests(0);
    QCSyncDB::Close();
    g_Config.db_path = m_oldDbPath;
    g_Config.auto_save_db = m_oldAutoSave;
}

void SyncDBTest::Open() {
    ASSERT_TRUE(QCSyncDB::Init()) << "cannot open " << DbPath().toStdString();
}

QString SyncDBTest::DbPath() const {
    return m_dir.filePath(QStringLiteral("filecache.db"));
}

qint64 SyncDBTest::JournalRows() {
    // Each call opens a fresh connection that closes when it leaves scope, so it counts what is on
    // disk. If the table is missing, the count comes back as -1.
    RawDb raw(DbPath());
    return raw.Number(QStringLiteral("select count(*) from file_journal"));
}

FILE_INFO MakeRecord(const QString& path, quint32 seed) {
    FILE_INFO info;
    info.path = path;
    // lastIndexOf gives -1 when there is no slash, so mid(0) makes the whole path the name.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    info.name = path.mid(slash + 1);
    // Each field is derived from the seed. With seed 1: size 1007, mtime 1600000001, hash "0…01"
    // padded to 40 hex digits, nid "1001", and is_download false because the seed is odd.
    info.size = 1000ULL * seed + 7;
    info.mtime = 1600000000U + seed;
    info.ctime = 1500000000U + seed;
    info.attrs = FILE_ATTR_NORMAL;
    info.version = seed;
    info.file_hash = QStringLiteral("%1").arg(seed, 40, 16, QLatin1Char('0'));
    info.local_path = QStringLiteral("/home/user/Sync") + path;
    info.is_download = (seed % 2) == 0;
    info.nid = QString::number(seed + 1000);
    // Seed 1 gives 1600000001123456790, a value well beyond 32 bits.
    info.mtime_ns = qint64(info.mtime) * 1000000000 + 123456789 + seed;
    info.ctime_ns = qint64(info.ctime) * 1000000000 + 987654321 - seed;
    info.inode = 4000000000ULL + seed;
    return info;
}

std::string Journalled(const FILE_INFO& i) {
    // The lambda takes quint64, so the signed ns fields are cast explicitly below.
    const auto n = [](quint64 value) { return QString::number(value); };
    const QStringList fields = {
        QStringLiteral("path=") + i.path,
        QStringLiteral("name=") + i.name,
        QStringLiteral("file_hash=") + i.file_hash,
        QStringLiteral("local_path=") + i.local_path,
        QStringLiteral("nid=") + i.nid,
        QStringLiteral("size=") + n(i.size),
        QStringLiteral("mtime=") + n(i.mtime),
        QStringLiteral("ctime=") + n(i.ctime),
        QStringLiteral("attrs=") + n(i.attrs),
        QStringLiteral("version=") + n(i.version),
        QStringLiteral("is_dir=") + n(i.is_dir),
        QStringLiteral("is_download=") + n(i.is_download),
        QStringLiteral("mtime_ns=") + n(quint64(i.mtime_ns)),
        QStringLiteral("ctime_ns=") + n(quint64(i.ctime_ns)),
        QStringLiteral("inode=") + n(i.inode),
    };
    // One field per line lets a failed string comparison point at the field that differs.
    return fields.join(QLatin1Char('\n')).toStdString();
}
