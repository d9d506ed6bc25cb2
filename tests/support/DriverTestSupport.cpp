/*
 * Helpers for driver tests. MirrorTree and CloudTree snapshot a local folder or a StandInApi tree
 * into FileTree maps from relative path to contents, with kTreeDir for folders, so that tests can
 * compare the two sides. Other helpers read and write files under gtest assertions, pump driver
 * output while a condition is polled, and log a driver in through its command protocol in the
 * order Start, Init, SetUser, MapSyncPath, Login. DriverTest::SetUp starts standIn, connects it
 * through ServeCoreDriver using the work folder, and places mirror under home.
 */
#include "support/DriverTestSupport.h"

#include "support/CoreDriverProcess.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

FileTree MirrorTree(const QString& root) {
    FileTree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Keys keep their leading slash: with root "/h/mirror", the file "/h/mirror/a/b.txt"
        // becomes "/a/b.txt", which is why the cache check tests the "/.Nimbocache" prefix.
        const std::string rel = path.mid(root.size()).toStdString();
        if (rel.rfind("/.Nimbocache", 0) == 0)
            continue;
        QFile file(path);
        // A file that cannot be opened is recorded as "<unreadable>" instead of stopping the
        // snapshot.
        tree[rel] = QFileInfo(path).isDir()               ? kTreeDir
                    : file.open(QIODevice::ReadOnly) ? file.readAll().toStdString()
                                                     : "<unreadable>";
    }
    return tree;
}

FileTree CloudTree(StandInApi& api) {
    FileTree tree;
    for (const auto& [path, node] : api.tree().byPath())
        tree[path] = node.isDir ? kTreeDir : node.bytes;
    return tree;
}

void LookOnlyWhenAsked(const QString& workDir) {
    QFile ini(QDir(workDir).filePath(QStringLiteral("sync.ini")));
    // On failure the ASSERT returns from this function and nothing is written.
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("[sync]\ncheck_ver_interva=3600\n");
}

QStringList TrashedFiles(const QString& root) {
    QStringList files;
    const QString trash = root + QStringLiteral("/.Nimbocache/trash");
    for (QDirIterator it(trash, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next().mid(trash.size());
        // Drops the trash prefix and the first folder under it: "/X/a/b.txt" has its second slash
        // at index 2 and yields "/a/b.txt".
        files << path.mid(path.indexOf(QLatin1Char('/'), 1));
    }
    // Sorting makes the result independent of directory iteration order.
    files.sort();
    return files;
}

QByteArray ReadFileBytes(const QString& path) {
    QFile file(path);
    // A missing file and an empty file both give an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteFileBytes(const QString& path, const QByteArray& bytes) {
    // Parent folders are created first, so a path in a new folder can be written.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(file.errorString());
    ASSERT_EQ(file.write(bytes), bytes.size()) << qPrintable(file.errorString());
}

bool WaitReading(const std::vector<CoreDriverProcess*>& drivers, const std::function<bool()>& done,
                 int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // Time is checked only between rounds, so a return can come up to 20 ms per driver after
        // timeoutMs.
        if (timer.elapsed() > timeoutMs)
            return false;
        for (CoreDriverProcess* driver : drivers)
            driver->WaitForLine([](const QJsonObject&) { return false; }, 20);
    }
    return true;
}

QJsonObject WaitForResult(CoreDriverProcess& driver, const char* command, int timeoutMs) {
    QJsonObject found;
    // An empty object is returned when no line with this "cmd" shows up in time.
    driver.WaitForLine(
        [&](const QJsonObject& line) {
            if (line.value(QStringLiteral("cmd")) != QLatin1String(command))
                return false;
            found = line;
            return true;
        },
        timeoutMs);
    return found;
}

void LogInDriver(CoreDriverProcess& driver, const QString& home, const QString& work, const QString& mirror,
                 int uiStatus, const QString& beforeLogin) {
    constexpr int kLongMs = 120000;
    ASSERT_TRUE(driver.Start(home, work));
    driver.Send(QStringLiteral("Init"));
    driver.Send(QStringLiteral("SetUser u1 \"Q=a; T=b;\" 0 \"\""));
    const QJsonObject user = WaitForResult(driver, "SetUser");
    ASSERT_FALSE(user.isEmpty()) << qPrintable(driver.Output());
    // The first login appends the enterprise by itself; later ones are given it.
    const QString eid = user.value(QStringLiteral("result")).toString();
    // SetUser's result decides the mapped folder: empty maps mirror itself, otherwise mirror/eid.
    driver.Send(QStringLiteral("MapSyncPath ") + (eid.isEmpty() ? mirror : QDir(mirror).filePath(eid)));
    if (!beforeLogin.isEmpty())
        driver.Send(beforeLogin);
    driver.Send(QStringLiteral("Login"));
    // With no positive uiStatus, only Login's own result line is awaited.
    if (uiStatus <= 0) {
        ASSERT_FALSE(WaitForResult(driver, "Login").isEmpty()) << qPrintable(driver.Output());
        return;
    }
    driver.Send(QStringLiteral("wait 2205 status=%1 %2").arg(uiStatus).arg(kLongMs));
    // The extra 10000 ms lets the driver's own wait time out and report before the test gives up.
    ASSERT_EQ(WaitForResult(driver, "wait", kLongMs + 10000).value(QStringLiteral("result")).toString(),
              QStringLiteral("ok"))
        << qPrintable(driver.Output());
}

void DriverTest::SetUp() {
    ASSERT_TRUE(home.isValid() && work.isValid());
    ASSERT_TRUE(standIn.Start()) << standIn.errorText();
    ServeCoreDriver(api, standIn, work.path());
    mirror = QDir(home.path()).filePath(QStringLiteral("mirror"));
}
