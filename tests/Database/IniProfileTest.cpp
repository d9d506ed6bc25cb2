/*
 * Checks the INI profile helpers against real files in the per-test work folder that ConfigTest
 * provides. Reads of a missing file give the defaults and create nothing, and integers convert
 * strictly in base ten. Written values read back exactly, failed writes keep the old file on disk
 * and report an error code, and a write gives the same bytes QSettings would. Each test builds its
 * file with WriteFile, the helpers themselves or QSettings, then checks the result through the
 * helpers or the raw bytes. The last test counts file closes with inotify to fix how often one
 * write reads and writes.
 */
#include "ConfigTestEnv.h"

#include "Database/IniProfile.h"
#include "common/CommonDef.h"
#include "support/FileSizeLimit.h"
#include "support/Unprivileged.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRect>
#include <QSettings>
#include <QUrl>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Adds nothing of its own; WorkPath and WriteFile come from ConfigTest.
class IniProfileTest : public ConfigTest {};

TEST_F(IniProfileTest, MissingFileGivesTheDefaults) {
    const QString file = WorkPath(QStringLiteral("sync.ini"));
    // With no file on disk, each getter returns the default it was given.
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("sync"), QStringLiteral("zip_lv"), 6, file), 6);
    EXPECT_EQ(GetPrivateProfileString(QStringLiteral("sync"), QStringLiteral("x"), QStringLiteral("d"), file),
              QStringLiteral("d"));
    // The list starts non-empty, so the empty result shows that MyIniReadSection replaces its
    // contents rather than only appending.
    QStringList list{QStringLiteral("stale")};
    MyIniReadSection(QStringLiteral("sync"), list, file);
    EXPECT_TRUE(list.isEmpty());
    EXPECT_FALSE(QFile::exists(file)) << "reading must not create the file";
}

// One parameter row: the raw text stored under [s] k and the integer the read must give; the label
// names the generated test.
struct IntRow {
    const char* label;
    QByteArray stored;
    int expected;
};

// Lets googletest print a row by its label instead of dumping its bytes.
void PrintTo(const IntRow& row, std::ostream* os) {
    *os << row.label;
}

class IniIntTest : public ConfigTest, public ::testing::WithParamInterface<IntRow> {};

TEST_P(IniIntTest, StoredTextConvertsInBaseTen) {
    const QString file = WorkPath(QStringLiteral("t.ini"));
    WriteFile(file, "[s]\nk=" + GetParam().stored + "\n");
    // The default 77 is never expected, so a key that is present but not a valid base-ten integer
    // reads as 0, not as the default.
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("s"), QStringLiteral("k"), 77, file), GetParam().expected);
}

// For example "12x" gives 0 because the whole text must convert, and "4294967296" is 2^32, too big
// for 32 bits, so it also gives 0. The naming lambda turns each label into the test name, so
// labels must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, IniIntTest,
                         ::testing::Values(IntRow{"plain", "42", 42}, IntRow{"negative", "-5", -5},
                                           IntRow{"letters", "abc", 0}, IntRow{"trailing_junk", "12x", 0},
                                           IntRow{"empty", "", 0}, IntRow{"hex_is_not_base_ten", "0x10", 0},
                                           IntRow{"too_big_for_32_bits", "4294967296", 0}),
                         [](const ::testing::TestParamInfo<IntRow>& info) { return info.param.label; });

TEST_F(IniProfileTest, WrittenValuesReadBack) {
    // Neither a nor b exists yet, so the first write has to create both folders.
    const QString file = WorkPath(QStringLiteral("a/b/config.ini"));
    ASSERT_TRUE(WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("pwd"), QString(), file))
        << "the write must create the missing folders";
    EXPECT_EQ(
        GetPrivateProfileString(QStringLiteral("user"), QStringLiteral("pwd"), QStringLiteral("def"), file),
        QString())
        << "an empty stored value is not an absent one";
    // The same empty value read as an integer gives 0, not the default 9.
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("user"), QStringLiteral("pwd"), 9, file), 0);

    ASSERT_TRUE(WritePrivateProfileInt(QStringLiteral("user"), QStringLiteral("n"), -123, file));
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("user"), QStringLiteral("n"), 0, file), -123);

    // Leading spaces, comma, semicolon, non-ASCII text, a backslash and quotes: characters an INI
    // writer must quote or escape, all of which must come back unchanged.
    const QString odd = QStringLiteral("  lead, comma; 中文 \\ \"q\"");
    ASSERT_TRUE(WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("odd"), odd, file));
    EXPECT_EQ(GetPrivateProfileString(QStringLiteral("user"), QStringLiteral("odd"), QString(), file), odd);
}

TEST_F(IniProfileTest, HandWrittenCommaListReadsAsText) {
    const QString file = WorkPath(QStringLiteral("sync.ini"));
    // A hand-written unquoted comma list; the helper must return it as one text, comma included.
    WriteFile(file, "[server]\nlogin=a.example,b.example\n");
    EXPECT_EQ(GetPrivateProfileString(QStringLiteral("server"), QStringLiteral("login"), QString(), file),
              QStringLiteral("a.example,b.example"));
}

// Writes five keys: "a" with padding, "b" empty, "c", a section "e" holding only an empty value,
// and an unrelated section "other".
TEST_F(IniProfileTest, SectionListingTrimsAndSkipsEmptyValues) {
    const QString file = WorkPath(QStringLiteral("s.ini"));
    ASSERT_TRUE(
        WritePrivateProfileString(QStringLiteral("s"), QStringLiteral("a"), QStringLiteral("  x  "), file));
    ASSERT_TRUE(WritePrivateProfileString(QStringLiteral("s"), QStringLiteral("b"), QString(), file));
    ASSERT_TRUE(
        WritePrivateProfileString(QStringLiteral("s"), QStringLiteral("c"), QStringLiteral("7"), file));
    ASSERT_TRUE(WritePrivateProfileString(QStringLiteral("e"), QStringLiteral("only"), QString(), file));
    ASSERT_TRUE(
        WritePrivateProfileString(QStringLiteral("other"), QStringLiteral("d"), QStringLiteral("1"), file));

    EXPECT_EQ(GetPrivateProfileString(QStringLiteral("s"), QStringLiteral("a"), QString(), file),
              QStringLiteral("  x  "))
        << "the store keeps leading spaces";
    QStringList list;
    // The listing yields "key=value" entries with values trimmed, so "  x  " becomes "x". It skips
    // b because its value is empty and includes nothing from "other".
    MyIniReadSection(QStringLiteral("s"), list, file);
    EXPECT_EQ(list, (QStringList{QStringLiteral("a=x"), QStringLiteral("c=7")}));
    // Section e holds only an empty value, so its listing is empty; reusing the list also shows
    // the call clears earlier results.
    MyIniReadSection(QStringLiteral("e"), list, file);
    EXPECT_TRUE(list.isEmpty());
}

// An empty path is refused: the write reports false and the read falls back to its default 5.
TEST_F(IniProfileTest, EmptyPathIsNeitherReadNorWritten) {
    EXPECT_FALSE(
        WritePrivateProfileString(QStringLiteral("s"), QStringLiteral("k"), QStringLiteral("v"), QString()));
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("s"), QStringLiteral("k"), 5, QString()), 5);
}

TEST_F(IniProfileTest, WriteThatCannotReachTheDiskReportsFailure) {
    // Root ignores file permissions, so the test drops privileges before locking the folder.
    RUN_UNPRIVILEGED_IF_ROOT();
    const QString folder = WorkPath(QStringLiteral("locked"));
    const QString file = folder + QStringLiteral("/config.ini");
    ASSERT_TRUE(
        WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("k"), QStringLiteral("old"), file));
    // Read and execute only, so no new file can be created in the folder; with the file itself
    // read-only, no way of writing the new value remains.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner));

    int failure = 0;
    // The optional last argument receives a SYNC_ERROR code for the failure.
    EXPECT_FALSE(WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("k"), QStringLiteral("new"),
                                           file, &failure));
    EXPECT_EQ(failure, SYNC_ERROR::NoPerm);
    EXPECT_FALSE(WritePrivateProfileInt(QStringLiteral("user"), QStringLiteral("n"), 1, file));
    // A path under a new subfolder fails too, since the locked folder cannot take the subfolder.
    EXPECT_FALSE(WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("k"), QStringLiteral("v"),
                                           folder + QStringLiteral("/new/config.ini")));
    // Reads after the failed writes must still give what is on disk, so failed values may not
    // linger anywhere the reader looks.
    EXPECT_EQ(GetPrivateProfileString(QStringLiteral("user"), QStringLiteral("k"), QString(), file),
              QStringLiteral("old"))
        << "a value that never reached the disk must not be read back";
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("user"), QStringLiteral("n"), -1, file), -1);

    // Nor may a later successful write carry the failed values to the disk.
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(
        WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("z"), QStringLiteral("1"), file));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << written.errorString().toStdString();
    const QByteArray text = written.readAll();
    // The successful write of z keeps k at its old value, and n, whose write failed, is absent.
    EXPECT_TRUE(text.contains("k=old")) << text.toStdString();
    EXPECT_FALSE(text.contains("n=")) << text.toStdString();
}

// The old file stays whole, and the failure is reported as a full disk.
TEST_F(IniProfileTest, AFullDiskKeepsEveryKeyOfTheOldFile) {
    // Three 150-character values give an old file of known size that must survive the failed write
    // unchanged.
    const QString file = WorkPath(QStringLiteral("full/config.ini"));
    for (const char* key : {"eid", "syncpath", "finish_task_count"})
        ASSERT_TRUE(WritePrivateProfileString(QStringLiteral("user"), QLatin1String(key), QString(150, QLatin1Char('v')), file));
    QFile read(file);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    const QByteArray before = read.readAll();
    read.close();
    bool written = true;
    int failure = 0;
    {
        // Limits the size of files the process may write to ten bytes above the old file, held
        // only inside the braces, so the new file with a 1000-character value cannot be written in
        // full.
        FileSizeLimit limit(rlim_t(before.size()) + 10);
        ASSERT_TRUE(limit.ok()) << strerror(errno);
        written = WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("syncpath"),
                                            QString(1000, QLatin1Char('p')), file, &failure);
    }
    EXPECT_FALSE(written);
    // Running out of room under the limit must be reported as DiskFull, not as a generic failure.
    EXPECT_EQ(failure, SYNC_ERROR::DiskFull);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    // The old file's bytes are identical, so every key written before is still there.
    EXPECT_EQ(read.readAll(), before);
    EXPECT_EQ(GetPrivateProfileString(QStringLiteral("user"), QStringLiteral("syncpath"), QString(), file),
              QString(150, QLatin1Char('v')));
    // Hidden files are listed too, so no temporary copy of the new file may remain next to
    // config.ini.
    EXPECT_EQ(QDir(WorkPath(QStringLiteral("full"))).entryList(QDir::Files | QDir::Hidden),
              QStringList(QStringLiteral("config.ini")))
        << "no copy left behind";
}

// A write keeps the files' format: the bytes are those QSettings writes for the same values into a
// new file (as the settings were written until now), whether the file was written by hand or by
// QSettings with values of other types.
struct FormatRow {
    // Names the generated test.
    const char* name;
    // Raw bytes put into the file first, to model a file edited by hand.
    QByteArray handWritten;
    // Values then set through QSettings on top of those bytes, keyed "section/key", to model a
    // file QSettings wrote with non-string types.
    QVariantMap byQSettings;
    // Section, key and value of the single write under test.
    const char* section;
    const char* key;
    QByteArray value; // UTF-8
};

void PrintTo(const FormatRow& row, std::ostream* os) {
    *os << row.name;
}

class IniFormatTest : public ConfigTest, public ::testing::WithParamInterface<FormatRow> {};

TEST_P(IniFormatTest, AWriteGivesTheBytesQSettingsWrites) {
    const FormatRow& row = GetParam();
    const QString file = WorkPath(QStringLiteral("config.ini"));
    // The start file is built in two steps: the raw bytes, then the QSettings values, which
    // QSettings writes out when it is destroyed at the closing brace.
    WriteFile(file, row.handWritten);
    {
        QSettings settings(file, QSettings::IniFormat);
        for (auto it = row.byQSettings.cbegin(); it != row.byQSettings.cend(); ++it)
            settings.setValue(it.key(), it.value());
    }
    const QString start = WorkPath(QStringLiteral("start.ini"));
    // Keeps the starting state, from which the expected bytes are built.
    ASSERT_TRUE(QFile::copy(file, start));
    const QString section = QString::fromUtf8(row.section), key = QString::fromUtf8(row.key),
                  value = QString::fromUtf8(row.value);
    ASSERT_TRUE(WritePrivateProfileString(section, key, value, file));

    // The expected file is produced by QSettings into a new file: every key of the starting file
    // copied, then the one written value set. The helper's output must match it byte for byte.
    const QString expected = WorkPath(QStringLiteral("expected.ini"));
    {
        const QSettings before(start, QSettings::IniFormat);
        QSettings after(expected, QSettings::IniFormat);
        for (const QString& key : before.allKeys())
            after.setValue(key, before.value(key));
        after.setValue(section + QLatin1Char('/') + key, value);
    }
    QFile written(file);
    QFile wanted(expected);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly) && wanted.open(QIODevice::ReadOnly));
    // Compared as std::string so a failure prints both texts.
    EXPECT_EQ(written.readAll().toStdString(), wanted.readAll().toStdString());
}

// The rows cover a new file, escaping, control and null characters, a leading @, non-ASCII names,
// an empty section with slashes in the key, and a mix of top-level keys, a [General] section and a
// [%General] section. They also cover a hand-edited file with spaces and a ;note, and values of
// many QVariant types. In every case the other keys must keep the form QSettings gives them.
INSTANTIATE_TEST_SUITE_P(
    Files, IniFormatTest,
    ::testing::Values(
        FormatRow{"NewFile", "", {}, "user", "pwd", ""},
        FormatRow{"QuotedAndEscaped", "[user]\nb=x\n", {}, "user", "A", "  lead, comma; 中文 \\ \"q\" = x "},
        FormatRow{"ControlCharacters", "", {}, "s", "k", "\t\0011a\177b\r\n\a\013f"},
        FormatRow{"NullCharacter", "", {}, "s", "k", QByteArray("a\0009z", 4)},
        FormatRow{"AtSign", "", {}, "s", "k", "@foo"},
        FormatRow{"ChineseNames", "", {}, "中文", "键 名", "值😀z"},
        FormatRow{"Slashes", "", {}, "", "/a//b/", "v"},
        FormatRow{"GeneralSections", "top=t\n[General]\nk=v\n[%General]\nx=1\n", {}, "General", "y", "2"},
        FormatRow{"HandWritten", "[s]\nlist=a, b\nz = 1\na=2 ;note\n[a]\nk=v\n", {}, "b", "k", "v"},
        FormatRow{"OtherTypes",
                  "",
                  {{QStringLiteral("s/bytes"), QByteArray("b\xff\x01y")},
                   {QStringLiteral("s/rect"), QRect(1, 2, 3, 4)},
                   {QStringLiteral("s/size"), QSize(5, 6)},
                   {QStringLiteral("s/point"), QPoint(-7, 8)},
                   {QStringLiteral("s/none"), QVariant()},
                   {QStringLiteral("s/empty"), QStringList()},
                   {QStringLiteral("s/list"),
                    QStringList{QStringLiteral("a"), QStringLiteral(" b"), QStringLiteral("c,d")}},
                   {QStringLiteral("s/one"), QVariantList{1}},
                   {QStringLiteral("s/date"), QDateTime(QDate(2020, 1, 2), QTime(3, 4, 5), Qt::UTC)},
                   {QStringLiteral("s/map"), QVariantMap{{QStringLiteral("k"), 1}}},
                   {QStringLiteral("s/url"), QUrl(QStringLiteral("https://example.invalid/a b"))},
                   {QStringLiteral("s/number"), 42}},
                  "s",
                  "z",
                  "last"}),
    [](const ::testing::TestParamInfo<FormatRow>& info) { return std::string(info.param.name); });

// One write of a setting reads the file once and writes one file (synced before it replaces the
// old one), however often the settings are saved.
TEST_F(IniProfileTest, AWriteReadsTheFileOnceAndWritesOneFile) {
    const QString folder = WorkPath(QStringLiteral("count"));
    const QString file = folder + QStringLiteral("/config.ini");
    ASSERT_TRUE(
        WritePrivateProfileString(QStringLiteral("user"), QStringLiteral("eid"), QStringLiteral("1"), file));
    // Non-blocking, so the draining loop below ends when no events are left instead of waiting for
    // more.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << strerror(errno);
    // Watches the folder, not the file, so closes of any file created in it for the write are seen
    // too. Each close after writing counts as a write, each other close as a read.
    ASSERT_GE(
        inotify_add_watch(watch, QFile::encodeName(folder).constData(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0)
        << strerror(errno);
    constexpr int kWrites = 5;
    for (int i = 0; i < kWrites; ++i)
        ASSERT_TRUE(
            WritePrivateProfileInt(QStringLiteral("user"), QStringLiteral("finish_task_count"), i, file));
    int reads = 0;
    int writes = 0;
    alignas(inotify_event) char buffer[65536];
    // A non-blocking read returns -1 once the queue is empty, which ends the loop.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            // Events have variable length: a fixed header followed by len bytes of file name.
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->len > 0) // not the folder itself, whose sync opens it
                ++(event->mask & IN_CLOSE_WRITE ? writes : reads);
            // Steps past the header and the name to the next event in the buffer.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // Five calls give five read-only closes and five write closes: one read of the old file and
    // one written file per call.
    EXPECT_EQ(reads, kWrites);
    EXPECT_EQ(writes, kWrites);
    // The last write stored i = 4, which is kWrites - 1.
    EXPECT_EQ(GetPrivateProfileInt(QStringLiteral("user"), QStringLiteral("finish_task_count"), -1, file),
              kWrites - 1);
}

} // namespace
