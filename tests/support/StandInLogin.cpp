#include "support/StandInLogin.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

StandInUser TestStandInUser() {
    StandInUser user;
    user.qid = "u1";
    user.q = "a";
    user.t = "b";
    user.name = "User One";
    return user;
}

void AddStandInUser(StandInApi& api, bool member) {
    api.accounts().add(TestStandInUser());
    api.accounts().addEnterprise("u1", EnterpriseKind::Owner, {"E1", "Ent One", false});
    if (member)
        api.accounts().addEnterprise("u1", EnterpriseKind::Member, {"E2", "Ent Two", true});
}

void WriteSyncIni(const CloudStandIn& standIn, const QString& workDir) {
    QFile ini(QDir(workDir).filePath(QStringLiteral("sync.ini")));
    // ASSERT_TRUE returns from this void function when the open fails, so nothing is written and
    // the test is marked failed.
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly)) << qPrintable(ini.errorString());
    ini.write(QStringLiteral("[server]\nlogin=127.0.0.1:%1\n").arg(standIn.port(Listener::Primary)).toUtf8());
}

void ServeCoreDriver(StandInApi& api, const CloudStandIn& standIn, const QString& workDir) {
    AddStandInUser(api, false);
    WriteSyncIni(standIn, workDir);
}
