#include "support/Unprivileged.h"

#include "support/SpawnedProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <unistd.h>

bool RunningAsRoot() {
    return geteuid() == 0;
}

namespace {

// The sanitizer's suppression file named in `options` ("a=1:suppressions=/path:b=2"), copied into
// `dir` as "<name>.supp": the checkout may lie in a folder the child cannot enter, and a sanitizer
// that cannot read its suppressions ends the child at once. False when the copy failed.
bool PublicSuppressions(QString& options, const QString& dir, const QString& name) {
    QStringList parts = options.split(QLatin1Char(':'));
    for (QString& part : parts) {
        const QLatin1String key("suppressions=");
        if (!part.startsWith(key))
            continue;
        const QString source = part.mid(key.size());
        const QString copy = dir + QLatin1Char('/') + name + QStringLiteral(".supp");
        if (!QFile::copy(source, copy) || !QFile::setPermissions(copy, QFile::ReadOwner | QFile::ReadOther))
            return false;
        part = key + copy;
    }
    options = parts.join(QLatin1Char(':'));
    return true;
}

} // namespace

UnprivilegedRun RunCurrentTestUnprivileged() {
    UnprivilegedRun run;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty()) {
        run.output =
            QStringLiteral("running as root and setpriv is not installed: permissions cannot be observed");
        return run;
    }
    // The build tree may lie in a folder that "nobody" cannot enter: run a copy from a public one.
    QTemporaryDir dir(QStringLiteral("/tmp/unpriv-XXXXXX"));
    const QString copy = dir.path() + QStringLiteral("/test");
    if (!dir.isValid() || !QFile::copy(QCoreApplication::applicationFilePath(), copy) ||
        !QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadOther | QFile::ExeOther) ||
        !QFile::setPermissions(copy,
                               QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther)) {
        run.output = QStringLiteral("cannot place a copy of the test binary in /tmp");
        return run;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter =
        QStringLiteral("--gtest_filter=%1.%2")
            .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    for (const QString& name : {QStringLiteral("ASAN_OPTIONS"), QStringLiteral("LSAN_OPTIONS"),
                                QStringLiteral("TSAN_OPTIONS"), QStringLiteral("UBSAN_OPTIONS")}) {
        QString options = env.value(name);
        if (!PublicSuppressions(options, dir.path(), name)) {
            run.output = QStringLiteral("cannot place a copy of the suppressions of %1 in /tmp").arg(name);
            return run;
        }
        if (!options.isEmpty())
            env.insert(name, options);
    }
    // Started from a test whose engine threads run: see SpawnedProcess for why not QProcess.
    SpawnedProcess child;
    run.available = true;
    if (!child.Start(setpriv,
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                      QStringLiteral("--clear-groups"), copy, filter},
                     env, QString(), true)) {
        run.output = QStringLiteral("unprivileged child could not be started: ") + child.ErrorText();
        return run;
    }
    if (!child.WaitForExit(120000)) {
        child.Kill();
        run.output = QStringLiteral("unprivileged child did not finish within 120 s: ") +
                     QString::fromLocal8Bit(child.Output());
        return run;
    }
    run.output = QString::fromLocal8Bit(child.Output());
    // The child must really have run and passed the one test, not skipped it.
    run.passed = child.ExitCode() == 0 && run.output.contains(QLatin1String("[  PASSED  ] 1 test")) &&
                 !run.output.contains(QLatin1String("[  SKIPPED ]"));
    return run;
}
