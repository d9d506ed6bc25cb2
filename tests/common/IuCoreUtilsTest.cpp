/*
 * Checks the IuCoreUtils helpers: UTF-8, wide and locale text conversion, file operations on UTF-8
 * paths under the plain C locale, copies and whole-file writes that leave the target intact on
 * failure, writes through symbolic links, folder creation, byte order marks, MIME detection
 * through the external "file" command, path splitting, number formatting and zstrtoll parsing. The
 * helpers U and Q move between QString and UTF-8 std::string. WriteFile and ReadFile use Qt, so
 * expected contents are set up and checked without the code under test. ScopedEnv and CLocale
 * change process-wide state and undo it in their destructors, so they must be created and
 * destroyed on the test's own thread.
 */
#include "common/IuCoreUtils.h"
#include "support/FileSizeLimit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>

using namespace IuCoreUtils;

namespace {

// Gives the UTF-8 bytes of a QString, the path form the functions under test accept.
std::string U(const QString& text) {
    return text.toUtf8().toStdString();
}

// Passes the length explicitly, so the conversion reads every byte, including embedded NULs, and
// does not stop at the first zero.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), int(text.size()));
}

// A fatal assertion in a void helper returns only from the helper; the failure is still recorded,
// but the calling test keeps running.
void WriteFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly))
        << path.toStdString() << ": " << file.errorString().toStdString();
    ASSERT_EQ(file.write(content), content.size()) << file.errorString().toStdString();
}

// A file that cannot be opened gives a marker, not an empty array, so it never matches an expected
// empty or short content by accident.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Sets an environment variable for the lifetime of the object (the test process is single-threaded
// while it runs) and restores the old value.
class ScopedEnv {
public:
    // Remembers whether the variable existed at all, so the destructor can tell "unset" apart from
    // "set to an empty string".
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old)
            m_old = old;
        setenv(name, value, 1);
    }
    // Restores the old value, or removes a variable that did not exist before.
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; every caller passes a string
    // literal.
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

// The process runs under the plain "C" locale, as under LANG=C, until the object ends.
class CLocale {
public:
    // The members are built in declaration order: both variables are set first, then the current
    // locale name is copied, because the pointer setlocale returns may be overwritten by the next
    // call. On destruction the locale is restored first, then LANG, then LC_ALL.
    CLocale() : m_lcAll("LC_ALL", "C"), m_lang("LANG", "C"), m_saved(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, "C");
    }
    ~CLocale() { std::setlocale(LC_ALL, m_saved.c_str()); }

private:
    ScopedEnv m_lcAll;
    ScopedEnv m_lang;
    std::string m_saved;
};

// Text conversions ------------------------------------------------------------------------------

TEST(IuCoreUtilsTest, Utf8AndWideStringsRoundTrip) {
    // Five code points: 'a', two three-byte characters, one four-byte character and 'z'. The size
    // check of 5 and the value 0x1F600 in one element both require a 32-bit wchar_t.
    const std::string text = "a报告\xF0\x9F\x98\x80z"; // a BMP character and one above U+FFFF
    const std::wstring wide = Utf8ToWstring(text);
    ASSERT_EQ(wide.size(), 5u);
    EXPECT_EQ(uint32_t(wide[1]), 0x62A5u);
    EXPECT_EQ(uint32_t(wide[3]), 0x1F600u);
    EXPECT_EQ(WstringToUtf8(wide), text);
}

// Conversion stops at the first invalid byte, so "cd" after 0xFF is lost while "ab" survives.
TEST(IuCoreUtilsTest, InvalidInputEndsTheConversionKeepingThePrefix) {
    EXPECT_EQ(Utf8ToWstring("ab\xFF"
                            "cd"),
              L"ab");
    // A two-byte overlong encoding is rejected, so nothing is produced.
    EXPECT_EQ(Utf8ToWstring("a\xE6\x8A"), L"a"); // cut in the middle of a character
    EXPECT_EQ(Utf8ToWstring("\xC0\xAF"), L"");   // overlong form of "/"
    std::wstring wide = L"ab";
    // A lone high surrogate cannot be encoded, so the wide-to-UTF-8 direction also keeps only the
    // prefix.
    wide.push_back(wchar_t(0xD800));
    wide += L"cd";
    EXPECT_EQ(WstringToUtf8(wide), "ab");
    // 0x110000 is one past the largest Unicode code point, so the result is empty.
    EXPECT_EQ(WstringToUtf8(std::wstring(1, wchar_t(0x110000))), "");
}

TEST(IuCoreUtilsTest, LocaleConversionCutsChineseShortUnderTheCLocale) {
    // Why paths never go through the locale: under LANG=C the Chinese name would end early.
    CLocale c;
    // Under the C locale the first non-ASCII byte ends the conversion, so only "dir/" is left of
    // the path.
    EXPECT_EQ(Utf8ToSystemLocale("dir/报告.txt"), "dir/");
    EXPECT_EQ(Utf8ToSystemLocale("plain.txt"), "plain.txt");
    EXPECT_EQ(SystemLocaleToUtf8("ab\xE6\x8A\xA5"), "ab");
}

TEST(IuCoreUtilsTest, LocaleConversionKeepsTextUnderAUtf8Locale) {
    // The probe makes a missing C.UTF-8 locale show up as a skipped test rather than a failure;
    // the probe handle is freed at once.
    ScopedEnv lcAll("LC_ALL", "C.UTF-8");
    const locale_t probe = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (!probe)
        GTEST_SKIP() << "the locale C.UTF-8 is not installed";
    freelocale(probe);
    EXPECT_EQ(Utf8ToSystemLocale("报告.txt"), "报告.txt");
    EXPECT_EQ(SystemLocaleToUtf8("报告.txt"), "报告.txt");
}

TEST(IuCoreUtilsTest, ConvertToUtf8IgnoresTheCodePage) {
    // The code page argument has no effect: even the byte 0xFF, which is invalid UTF-8, comes back
    // unchanged.
    EXPECT_EQ(ConvertToUtf8("abc\xFF", "cp1251"), "abc\xFF");
}

// Files by UTF-8 path ---------------------------------------------------------------------------

TEST(IuCoreUtilsTest, ChineseNamesOpenTheSameFileUnderTheCLocale) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString name = dir.filePath(QStringLiteral("报告 2024.txt"));
    WriteFile(name, "hello");

    // CLocale starts only after the file is written, so only the calls under test run in the C
    // locale.
    CLocale c;
    const std::string path = U(name);
    std::FILE* file = fopen_utf8(path.c_str(), "rb");
    ASSERT_NE(file, nullptr) << strerror(errno);
    // The zero-filled buffer is larger than the five bytes read, so it stays NUL-terminated for
    // EXPECT_STREQ.
    char buffer[16] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer, file), 5u);
    std::fclose(file);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(getFileSize(path), 5);
    EXPECT_TRUE(FileExists(path));

    std::string text;
    ASSERT_TRUE(ReadUtf8TextFile(path, text));
    EXPECT_EQ(text, "hello");

    const QString copy = dir.filePath(QStringLiteral("副本.txt"));
    // The false third argument refuses to overwrite; the destination is new here, so the copy must
    // succeed.
    ASSERT_TRUE(copyFile(path, U(copy), false));
    EXPECT_EQ(ReadFile(copy), QByteArray("hello"));

    const QString put = dir.filePath(QStringLiteral("新建.txt"));
    ASSERT_TRUE(PutFileContents(U(put), "new"));
    EXPECT_EQ(ReadFile(put), QByteArray("new"));

    const QString folder = dir.filePath(QStringLiteral("文件夹/子文件夹"));
    // Neither folder exists yet, so createDirectory has to make the missing parent as well.
    ASSERT_TRUE(createDirectory(U(folder), 0755)) << strerror(errno);
    EXPECT_TRUE(QFileInfo(folder).isDir());

    const QString moved = dir.filePath(QStringLiteral("移动.txt"));
    ASSERT_TRUE(MoveFileOrFolder(U(copy), U(moved)));
    EXPECT_EQ(ReadFile(moved), QByteArray("hello"));
    ASSERT_TRUE(RemoveFile(U(moved)));
    EXPECT_FALSE(QFile::exists(moved));

    EXPECT_EQ(GetFileMimeType(path), "text/plain");
}

TEST(IuCoreUtilsTest, MissingPaths) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string missing = U(dir.filePath(QStringLiteral("missing")));
    // A missing file reports size -1, not 0.
    EXPECT_EQ(getFileSize(missing), -1);
    EXPECT_FALSE(FileExists(missing));
    EXPECT_EQ(fopen_utf8(missing.c_str(), "rb"), nullptr);
    EXPECT_EQ(fopen_utf8(nullptr, "rb"), nullptr);
    std::string text = "untouched";
    // On failure the output string keeps its old content.
    EXPECT_FALSE(ReadUtf8TextFile(missing, text));
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(RemoveFile(missing));
    EXPECT_FALSE(MoveFileOrFolder(missing, missing + "2"));
}

TEST(IuCoreUtilsTest, CopyFileRules) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string src = U(dir.filePath(QStringLiteral("src")));
    const QString dst = dir.filePath(QStringLiteral("dst"));
    // 200000 bytes with a different last byte, so a copy cut short at any piece boundary is
    // caught.
    QByteArray content(200000, 'x'); // several pieces
    content[199999] = 'y';
    WriteFile(Q(src), content);

    // A missing source must not leave an empty destination behind.
    EXPECT_FALSE(copyFile(U(dir.filePath(QStringLiteral("missing"))), U(dst), true));
    EXPECT_FALSE(QFile::exists(dst));

    ASSERT_TRUE(copyFile(src, U(dst), false));
    EXPECT_EQ(ReadFile(dst), content);

    WriteFile(dst, "old");
    // With overwrite false, an existing destination makes the copy fail and keeps its old content.
    EXPECT_FALSE(copyFile(src, U(dst), false));
    EXPECT_EQ(ReadFile(dst), QByteArray("old"));
    EXPECT_TRUE(copyFile(src, U(dst), true));
    EXPECT_EQ(ReadFile(dst), content);

    EXPECT_FALSE(copyFile(src, U(dir.filePath(QStringLiteral("no/such/folder"))), true));
    // A folder as the source fails the copy.
    EXPECT_FALSE(copyFile(U(dir.path()), U(dir.filePath(QStringLiteral("fromdir"))), true));
    // Exactly two files remain, src and dst, so no temporary file from the failed copies is left.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "temporary files left behind";
}

// Lowers the file size limit of the process so that every write past `bytes` fails with EFBIG, as
// a full disk makes writes fail; restores the limit afterwards.
TEST(IuCoreUtilsTest, FailedWritesAreReportedAndLeaveTheTargetAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString src = dir.filePath(QStringLiteral("big"));
    const QString dst = dir.filePath(QStringLiteral("target"));
    WriteFile(src, QByteArray(300000, 'b'));
    WriteFile(dst, "previous");

    bool copied = true;
    bool put = true;
    int error = 0;
    {
        // Lowers the process file size limit to 100000 bytes, so writing 300000 bytes must fail
        // partway.
        FileSizeLimit limit(100000);
        ASSERT_TRUE(limit.ok()) << strerror(errno);
        copied = copyFile(U(src), U(dst), true);
        put = PutFileContents(U(dst), std::string(300000, 'p'));
        // errno is read right after the failing call and before the limit object is destroyed.
        error = errno;
    }
    EXPECT_FALSE(copied);
    EXPECT_FALSE(put);
    EXPECT_EQ(error, EFBIG) << "the caller reports a full disk by it";
    // Both calls failed after writing partway, and the target still holds its old content, so
    // neither may write into it in place.
    EXPECT_EQ(ReadFile(dst), QByteArray("previous"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "temporary files left behind";
}

TEST(IuCoreUtilsTest, PutFileContentsReplacesTheWholeFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file"));
    WriteFile(path, "a much longer previous content");
    // A private file stays private; and a reader that caches by size and time sees the change.
    ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
    const QDateTime before = QFileInfo(path).lastModified();
    // The content holds a NUL byte; the explicit length 4 checks that the write does not stop
    // there.
    ASSERT_TRUE(PutFileContents(U(path), std::string("ab\0c", 4)));
    EXPECT_EQ(ReadFile(path), QByteArray("ab\0c", 4));
    // In QFile::Permissions, 0x7000 holds the owner bits, 0x70 the group bits and 0x7 the other
    // bits; the 0x700 user bits are masked out. The result must be exactly ReadOwner|WriteOwner.
    EXPECT_EQ(int(QFileInfo(path).permissions() & 0x7077), int(QFile::ReadOwner | QFile::WriteOwner)); // owner, group, other
    EXPECT_GT(QFileInfo(path).lastModified(), before);
    // A missing parent folder makes the write fail; it is not created.
    EXPECT_FALSE(PutFileContents(U(dir.filePath(QStringLiteral("no/folder/file"))), "x"));
}

// A private file the user made a link (config.ini kept in a dotfiles folder) is written through
// the link: the link stays, its target gets the content, and a target not there yet is made.
struct LinkRow {
    const char* name;
    // A target starting with '/' is taken relative to the temporary folder, so absolute links stay
    // inside it.
    std::vector<std::pair<const char*, const char*>> links; // link, what it points to
    // Path relative to the temporary folder of the file that must receive the content.
    const char* target;                                     // nullptr: the write must fail
    // When false, the link dangles until the write creates its target.
    bool targetExists;
};

// Lets gtest print a row by its name in failure messages, not as raw bytes.
void PrintTo(const LinkRow& row, std::ostream* os) {
    *os << row.name;
}

class PutFileContentsLinkTest : public ::testing::TestWithParam<LinkRow> {};

TEST_P(PutFileContentsLinkTest, WritesThroughTheLink) {
    const LinkRow& row = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid() && QDir(dir.path()).mkpath(QStringLiteral("app")) &&
                QDir(dir.path()).mkpath(QStringLiteral("dotfiles")));
    if (row.targetExists)
        WriteFile(dir.filePath(QLatin1String(row.target)), "old");
    for (const auto& link : row.links) {
        // Rebases absolute targets onto the temporary folder; relative targets are kept as written
        // and resolve from the link's own folder.
        const QString pointsTo = QLatin1String(link.second).startsWith(QLatin1Char('/'))
                                     ? dir.path() + QLatin1String(link.second)
                                     : QLatin1String(link.second);
        ASSERT_EQ(::symlink(qPrintable(pointsTo), qPrintable(dir.filePath(QLatin1String(link.first)))), 0)
            << strerror(errno);
    }
    const QString file = dir.filePath(QStringLiteral("app/config.ini"));
    const bool written = PutFileContents(U(file), "new");
    // Saved at once, before later Qt calls can change errno.
    const int error = errno;
    EXPECT_EQ(written, row.target != nullptr);
    for (const auto& link : row.links)
        EXPECT_TRUE(QFileInfo(dir.filePath(QLatin1String(link.first))).isSymLink()) << link.first;
    if (row.target)
        EXPECT_EQ(ReadFile(dir.filePath(QLatin1String(row.target))), QByteArray("new"));
    else
        EXPECT_EQ(error, ELOOP);
    const auto names = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    const QStringList left = QDir(dir.filePath(QStringLiteral("app"))).entryList(names) +
                             QDir(dir.filePath(QStringLiteral("dotfiles"))).entryList(names);
    // QStringList::filter matches substrings, so any leftover name containing ".tmp" in either
    // folder is reported.
    EXPECT_EQ(left.filter(QStringLiteral(".tmp")), QStringList()) << "temporary files left behind";
}

// In LinkToALink, app/config.ini leads to dotfiles/current.ini, which leads to config.ini in the
// same folder. In Loop, app/config.ini points to itself.
INSTANTIATE_TEST_SUITE_P(
    Links, PutFileContentsLinkTest,
    ::testing::Values(
        LinkRow{"Relative", {{"app/config.ini", "../dotfiles/config.ini"}}, "dotfiles/config.ini", true},
        LinkRow{"Absolute", {{"app/config.ini", "/dotfiles/config.ini"}}, "dotfiles/config.ini", true},
        LinkRow{"Dangling", {{"app/config.ini", "../dotfiles/config.ini"}}, "dotfiles/config.ini", false},
        LinkRow{"LinkToALink",
                {{"dotfiles/current.ini", "config.ini"}, {"app/config.ini", "../dotfiles/current.ini"}},
                "dotfiles/config.ini",
                true},
        LinkRow{"Loop", {{"app/config.ini", "config.ini"}}, nullptr, false}),
    [](const ::testing::TestParamInfo<LinkRow>& info) { return std::string(info.param.name); });

TEST(IuCoreUtilsTest, CreateDirectory) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Doubled and trailing slashes must not make any step fail.
    const QString deep = dir.filePath(QStringLiteral("a/b//c/"));
    ASSERT_TRUE(createDirectory(U(deep), 0700)) << strerror(errno);
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("a/b/c"))).isDir());
    EXPECT_TRUE(createDirectory(U(dir.filePath(QStringLiteral("a/b"))), 0700))
        << "an existing folder is success";

    WriteFile(dir.filePath(QStringLiteral("file")), "x");
    // errno is cleared first, so a leftover ENOTDIR cannot pass the check.
    errno = 0;
    EXPECT_FALSE(createDirectory(U(dir.filePath(QStringLiteral("file/sub"))), 0700));
    EXPECT_EQ(errno, ENOTDIR);
    errno = 0;
    // A regular file already at the path gives ENOTDIR, not success.
    EXPECT_FALSE(createDirectory(U(dir.filePath(QStringLiteral("file"))), 0700));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(createDirectory("", 0700));
}

TEST(IuCoreUtilsTest, ReadUtf8TextFileHandlesByteOrderMarks) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("text"));
    std::string text;

    // The three-byte UTF-8 mark is dropped.
    WriteFile(path, "\xEF\xBB\xBFhi");
    ASSERT_TRUE(ReadUtf8TextFile(U(path), text));
    EXPECT_EQ(text, "hi");

    // UTF-16 little-endian: the text begins right after the two-byte mark.
    WriteFile(path, QByteArray("\xFF\xFEh\0i\0\xA5\x62\x3D\xD8\x00\xDE", 12));
    ASSERT_TRUE(ReadUtf8TextFile(U(path), text));
    // The last four input bytes form a surrogate pair, which must become one four-byte UTF-8
    // sequence.
    EXPECT_EQ(text, "hi报\xF0\x9F\x98\x80");

    // A file holding only the mark is read as empty text and still succeeds.
    WriteFile(path, QByteArray("\xFF\xFE", 2));
    ASSERT_TRUE(ReadUtf8TextFile(U(path), text));
    EXPECT_EQ(text, "");

    // Without a mark the bytes pass through unchanged.
    WriteFile(path, "plain\nlines");
    ASSERT_TRUE(ReadUtf8TextFile(U(path), text));
    EXPECT_EQ(text, "plain\nlines");
}

// MIME type through the external command ---------------------------------------------------------

class MimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // A folder would be reported as inode/directory; the octet-stream fallback means the
        // command is unavailable, and skipping in SetUp skips the test body.
        if (GetFileMimeType(U(m_dir.path())) == "application/octet-stream")
            GTEST_SKIP() << "the command \"file\" is not installed";
    }
    QTemporaryDir m_dir;
};

TEST_F(MimeTest, ReportsTheType) {
    const QString text = m_dir.filePath(QStringLiteral("notes.txt"));
    WriteFile(text, "just some words\n");
    EXPECT_EQ(GetFileMimeType(U(text)), "text/plain");
    const QString png = m_dir.filePath(QStringLiteral("image"));
    // The file has no extension, so the command must recognise these 29 bytes as image/png by
    // content alone.
    WriteFile(png, QByteArray("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29));
    EXPECT_EQ(GetFileMimeType(U(png)), "image/png");
    EXPECT_EQ(GetFileMimeType(U(m_dir.path())), "inode/directory");
    // A missing file yields an empty string, unlike the fallback when the command itself is
    // missing.
    EXPECT_EQ(GetFileMimeType(U(m_dir.filePath(QStringLiteral("missing")))), "") << "no type for no file";
}

TEST_F(MimeTest, NamesCannotInjectCommandsOrOptions) {
    const QString previous = QDir::currentPath();
    // The working folder is changed so each name can be passed as a bare relative path, exactly as
    // written.
    ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
    const char* const names[] = {"a'; touch injected1; echo '.txt", "$(touch injected2).txt",
                                 "`touch injected3`", "-v", "--version"};
    for (const char* name : names) {
        WriteFile(m_dir.filePath(QString::fromUtf8(name)), "plain words\n");
        // If a name were read as shell code or as a command-line option, the result would not be
        // text/plain.
        EXPECT_EQ(GetFileMimeType(name), "text/plain") << name;
    }
    QDir::setCurrent(previous);
    for (const char* marker : {"injected1", "injected2", "injected3"})
        EXPECT_FALSE(QFile::exists(m_dir.filePath(QLatin1String(marker)))) << marker;
}

TEST(MimeFallbackTest, WithoutTheCommandTheTypeIsOctetStream) {
    QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // PATH points at an empty folder, so the command cannot be found.
    ScopedEnv path("PATH", empty.path().toUtf8().constData());
    EXPECT_EQ(GetFileMimeType("/etc/hostname"), "application/octet-stream");
}

TEST(IuCoreUtilsTest, DefaultExtensionForMimeType) {
    EXPECT_EQ(GetDefaultExtensionForMimeType("image/gif"), "gif");
    EXPECT_EQ(GetDefaultExtensionForMimeType("image/png"), "png");
    EXPECT_EQ(GetDefaultExtensionForMimeType("image/jpeg"), "jpg");
    // Matching is case-sensitive, and unknown types give an empty extension.
    EXPECT_EQ(GetDefaultExtensionForMimeType("IMAGE/JPEG"), "");
    EXPECT_EQ(GetDefaultExtensionForMimeType("text/plain"), "");
}

// Names and texts -------------------------------------------------------------------------------

TEST(IuCoreUtilsTest, PathPieces) {
    // A "?" query part is dropped, and backslashes count as separators.
    EXPECT_EQ(ExtractFileName("a/b.txt?x=1"), "b.txt");
    EXPECT_EQ(ExtractFileName("c:\\dir\\name.doc"), "name.doc");
    EXPECT_EQ(ExtractFileName("plain"), "plain");
    // A dot in a folder name is not an extension.
    EXPECT_EQ(ExtractFileExt("a.b/c"), "");
    EXPECT_EQ(ExtractFileExt("dir/archive.tar.gz"), "gz");
    EXPECT_EQ(ExtractFilePath("name.txt"), "");
    EXPECT_EQ(ExtractFilePath("/a/b/name.txt"), "/a/b/");
    EXPECT_EQ(ExtractFilePath("a\\b"), "a\\");
    EXPECT_EQ(ExtractFileNameNoExt("/x/report.final.pdf"), "report.final");
    EXPECT_EQ(ExtractFileNameNoExt("/x/README"), "README");
}

TEST(IuCoreUtilsTest, StrReplace) {
    EXPECT_EQ(StrReplace("a-b-c", "-", "--"), "a--b--c");
    // Replaced text is not searched again, so "aaa" grows to six letters and does not loop.
    EXPECT_EQ(StrReplace("aaa", "a", "aa"), "aaaaaa") << "inserted text is not searched again";
    // An empty search string leaves the text unchanged.
    EXPECT_EQ(StrReplace("abc", "", "x"), "abc");
    EXPECT_EQ(StrReplace("abcabc", "bc", ""), "aa");
}

TEST(IuCoreUtilsTest, NumbersAsText) {
    EXPECT_EQ(int64_tToString(0), "0");
    EXPECT_EQ(int64_tToString(-42), "-42");
    // The one int64 value whose negation does not fit in int64.
    EXPECT_EQ(int64_tToString(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(toString(4294967295u), "4294967295");
    EXPECT_EQ(toString(-7), "-7");
    EXPECT_EQ(toString(2.25, 1), "2.2"); // printf rounds half to even on exact halves
    EXPECT_EQ(toString(1.0 / 3.0, 3), "0.333");
    // Precision 0 gives no decimal point.
    EXPECT_EQ(toString(5.0, 0), "5");
}

TEST(IuCoreUtilsTest, FileSizeToString) {
    EXPECT_EQ(fileSizeToString(-1), "n/a");
    // Below 1024 the count is shown in bytes; a whole kilobyte is shown with no decimals.
    EXPECT_EQ(fileSizeToString(0), "0 bytes");
    EXPECT_EQ(fileSizeToString(1023), "1023 bytes");
    EXPECT_EQ(fileSizeToString(1024), "1 KB");
    EXPECT_EQ(fileSizeToString(1048576), "1.0 MB");
    EXPECT_EQ(fileSizeToString(1572864), "1.5 MB");
    // 1073741823 is one byte short of 1 GB, about 1023.9999 MB, which rounds to 1024.0 MB because
    // the switch to GB happens only at 1073741824.
    EXPECT_EQ(fileSizeToString(1073741823), "1024.0 MB");
    EXPECT_EQ(fileSizeToString(1073741824), "1.0 GB");
}

TEST(IuCoreUtilsTest, TimeStampInLocalTime) {
    {
        // TZ=UTC and tzset make local time equal to UTC, so the day.month.year output is fixed.
        ScopedEnv tz("TZ", "UTC");
        tzset();
        EXPECT_EQ(timeStampToString(0), "01.01.1970 00:00:00");
        EXPECT_EQ(timeStampToString(1700000000), "14.11.2023 22:13:20");
    }
    // ScopedEnv has already restored TZ here, and tzset applies that restored zone.
    tzset(); // back to the zone of the environment
}

// Text to integer ------------------------------------------------------------------------------

struct ParseCase {
    const char* label;
    const char* text;
    int base;
    int64_t value;
    bool ok;
    // -1 and 0 both mean end equals the start; see the check below.
    int used; // characters consumed, -1 for "end is the start"
};

void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.label;
}

class ZstrtollTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ZstrtollTest, Parses) {
    const ParseCase& c = GetParam();
    const char* end = nullptr;
    // ok starts as the opposite of the expected value, so a function that never writes ok fails
    // the check.
    bool ok = !c.ok;
    EXPECT_EQ(zstrtoll(c.text, &end, c.base, &ok), c.value);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(end - c.text, c.used < 0 ? 0 : c.used);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZstrtollTest,
    ::testing::Values(ParseCase{"Decimal", "123", 10, 123, true, 3},
                      ParseCase{"BlankAndNegativeHexWithBaseZero", " -0x1A", 0, -26, true, 6},
                      ParseCase{"OctalWithBaseZero", "017z", 0, 15, true, 3},
                      ParseCase{"PlusSign", "+9 rest", 10, 9, true, 2},
                      ParseCase{"LettersInBaseTen", "abc", 10, 0, false, -1},
                      ParseCase{"Empty", "", 10, 0, false, -1},
                      ParseCase{"HexPrefixWithoutDigits", "0x", 0, 0, true, 1},
                      ParseCase{"Base36", "zz", 36, 36 * 35 + 35, true, 2},
                      ParseCase{"Largest", "9223372036854775807", 10, INT64_MAX, true, 19},
                      ParseCase{"Smallest", "-9223372036854775808", 10, INT64_MIN, true, 20},
                      ParseCase{"OnePastLargestFails", "9223372036854775808", 10, INT64_MIN, false, -1},
                      ParseCase{"OnePastSmallestFails", "-9223372036854775809", 10, INT64_MIN, false, -1},
                      ParseCase{"TwentyNinesFail", "99999999999999999999", 10, INT64_MIN, false, -1},
                      ParseCase{"BeyondTwoToThe64Fails", "18446744073709551617", 10, INT64_MIN, false, -1},
                      ParseCase{"LongHexFails", "0x10000000000000000", 0, INT64_MIN, false, -1},
                      ParseCase{"BadBase", "12", 37, 0, false, -1}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.label); });

TEST(IuCoreUtilsTest, StringToInt64ReportsFailure) {
    bool ok = false;
    EXPECT_EQ(stringToint64_t("-42", &ok), -42);
    EXPECT_TRUE(ok);
    EXPECT_EQ(stringToint64_t("9223372036854775808", &ok), INT64_MIN);
    EXPECT_FALSE(ok);
    // Base 10 parses only the leading "0" and stops at 'x'.
    EXPECT_EQ(stringToint64_t("0x10"), 0) << "base 10 only";
    // A null text returns 0, and null end and ok pointers are accepted.
    EXPECT_EQ(zstrtoll(nullptr, nullptr, 10, nullptr), 0);
}

} // namespace
