#pragma once
// Helpers of the tests that run the core as `coredrv` in a process of its own and kill it: files
// read and written whole, the login of a driver against the stand-in, and the stand-in's stop
// before its API goes.

#include "support/CloudStandIn.h"
#include "support/StandInApi.h"
#include "support/StandInLogin.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class CoreDriverProcess;

// The bytes of `path`; empty when it cannot be read.
QByteArray ReadFileBytes(const QString& path);
// Writes `bytes` to `path` (its folder made), replacing what was there; fails the test otherwise.
void WriteFileBytes(const QString& path, const QByteArray& bytes);

// A mirror's tree: path below the sync folder ("/a/b") -> bytes, kTreeDir for a folder,
// "<unreadable>" for a file that cannot be read; the private folder left out.
using FileTree = std::map<std::string, std::string>;
inline const std::string kTreeDir = "<dir>";
FileTree MirrorTree(const QString& root);
// The stand-in's cloud tree in the same form.
FileTree CloudTree(StandInApi& api);
// The core run in `workDir` looks at the cloud at its start and when asked, not on a poll of its
// own ("sync.ini" is given a long version-check interval).
void LookOnlyWhenAsked(const QString& workDir);
// The files in the private trash of the sync folder `root` by their cloud paths (below each trash
// folder's time stamp), sorted.
QStringList TrashedFiles(const QString& root);

// Reads the output of `drivers` (so that none blocks on a full pipe) until `done` holds; false when
// `timeoutMs` passed first.
bool WaitReading(const std::vector<CoreDriverProcess*>& drivers, const std::function<bool()>& done,
                 int timeoutMs);

// Waits for the driver's next result line of `command` and gives it; an empty object when none
// came within `timeoutMs`.
QJsonObject WaitForResult(CoreDriverProcess& driver, const char* command, int timeoutMs = 120000);

// Starts `driver` with the stand-in's user "u1" (ServeCoreDriver), maps the enterprise's folder
// below `mirror` as the login window does and logs in; waits for a status event with the user
// interface status `uiStatus` (4: the cloud compared; 6: synchronised; 0: only until the login is
// asked for). `beforeLogin`, when given, is a command sent right before the login. Fails the test
// otherwise.
void LogInDriver(CoreDriverProcess& driver, const QString& home, const QString& work, const QString& mirror,
                 int uiStatus, const QString& beforeLogin = QString());

// Stops the stand-in before its API goes: a killed driver's request may still be answered.
struct StopStandInFirst {
    CloudStandIn& standIn;
    ~StopStandInFirst() { standIn.Stop(); }
};

// A test of coredrv processes against the in-process stand-in: their home and work folders, the
// stand-in serving the driver's user (ServeCoreDriver), and the mirror folder below home. Members
// of a derived fixture (its drivers) go before the stand-in stops.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;

    QTemporaryDir home;
    QTemporaryDir work;
    CloudStandIn standIn;
    StandInApi api{standIn};
    StopStandInFirst stopFirst{standIn};
    QString mirror;
};
