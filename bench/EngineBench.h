#pragma once
// The engine tests' fixture as the benches of the engine at scale use it: the fixture's user logged
// in and settled against the in-process stand-in, and the core's clock (manual in the fixture)
// moved on with real time while the engine works.

#include "support/EngineTestSupport.h"

#include "common/CoreLog.h"
#include "common/QCClock.h"
#include "sync/QCLocalStoreMgr.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <functional>
#include <string>

inline std::string LoadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readLine().trimmed().toStdString() : std::string("?");
}

class EngineBench : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        LogInAndSettle();
        // The login's capture turned the debug lines off again: NIMBO_DEBUG=1 shows the run's.
        CoreLog::SetEnabled(qEnvironmentVariableIntValue("NIMBO_DEBUG") != 0);
        folder = g_LocalStoreMgr.GetRootPath();
        ASSERT_FALSE(folder.isEmpty());
    }

    // Moves the core's clock on with real time and lets the engine work until `held` holds and
    // nothing waits or runs in status 7, `each` run before every look: the seconds it took, -1 when
    // it did not end within half an hour.
    double RunUntilIdle(const std::function<bool()>& held, const std::function<void()>& each = {}) {
        QElapsedTimer timer;
        timer.start();
        qint64 clocked = 0;
        for (;;) {
            const qint64 now = timer.elapsed();
            if (now > 30 * 60 * 1000)
                return -1;
            QCClock::AdvanceForTests(now - clocked);
            clocked = now;
            if (each)
                each();
            Pass();
            if (held() && g_LocalStoreMgr.UploadCount() == 0 &&
                g_LocalStoreMgr.LocalStatus() == LOCAL_STATUS_OK) {
                size_t pending = 1;
                g_LocalStoreMgr.CallForTests([&] { pending = g_LocalStoreMgr.PendingForTests().size(); });
                if (pending == 0)
                    return double(timer.nsecsElapsed()) / 1e9;
            }
            QThread::msleep(20); // a bench, not a test: the looks cost little beside the work
        }
    }

    QString folder;
};
