// The login manager against both stand-ins and the real core: a login's outcomes at the sink,
// what it keeps in the store, the core it starts, stops and switches, and what it never does
// (block the user-interface thread, act on a stale or unusable reply, write secrets to debug lines).
#include "support/DebugCapture.h"
#include "support/SignedInCore.h"
#include "support/UiWait.h"

#include "common/CommonDef.h"
#include "common/Hash.h"
#include "common/QCEventBase.h"
#include "login/AccountProtocol.h"
#include "login/LoginStore.h"
#include "network/NetworkClient.h"
#include "sync/QCLocalStoreMgr.h"
#include "sync/VUZeroz.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QThread>
#include <QUrl>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the login manager (CLoginMgr) through the SignedInCore fixture and checks what comes of
// each login: the codes and texts at the sink, what LoginStore keeps, the requests the identity
// server and the cloud record, and how often the core is started, mapped and stopped. CallThreads
// hooks the manager's single static call probe to log every blocking call with its thread, so
// tests can count calls and prove none ran on the user-interface thread. The small helpers build
// XML replies for the identity server and read the account folder, files and request log. Tests
// call SettleManager before counting or asserting on the sink, so that work still running on
// worker threads has finished. kNoConnection is the exact text the sink must receive along with
// CLoginMgr::kNoConnection.
const QString kNoConnection = QStringLiteral("网络无连接，请检查您的网络");

// The threads on which the manager made its blocking calls.
class CallThreads {
public:
    // The probe runs on whichever thread made the call, so every access to the list takes the
    // mutex. It captures this, which is why the destructor must unhook it before the object goes
    // away.
    CallThreads() {
        CLoginMgr::setCallProbeForTests([this](const char* call) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.emplace_back(call, QThread::currentThread());
        });
    }
    ~CallThreads() { CLoginMgr::setCallProbeForTests(nullptr); }
    // Counts the recorded calls with exactly this name; after one sign-in, "Init" counts 1.
    int Count(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        return int(std::count_if(m_calls.begin(), m_calls.end(), [&](const auto& c) { return c.first == call; }));
    }
    // Counts calls made on the thread that owns the application object, which is the
    // user-interface thread; every test expects 0.
    int OnUiThread() {
        std::lock_guard<std::mutex> lock(m_lock);
        QThread* ui = QCoreApplication::instance()->thread();
        return int(std::count_if(m_calls.begin(), m_calls.end(), [ui](const auto& c) { return c.second == ui; }));
    }

private:
    std::mutex m_lock;
    // Each entry pairs the probe's call name with the thread it ran on, in the order the calls
    // arrived.
    std::vector<std::pair<std::string, QThread*>> m_calls;
};

// The pictures in an account's folder of the store (its settings file aside).
QStringList Pictures(const QString& folder) {
    // Hidden files are listed too, so a leftover file with a leading dot still shows. Sorting by
    // name keeps comparisons with a fixed QStringList stable.
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(QStringLiteral("UserConfig.ini"));
    return files;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened, or does not exist, reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // True only when the file opened and every byte was written; a short write returns false.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The position of the first "/intf.php" request of `method` in the cloud's log; -1 when none.
int FirstCall(const CloudStandIn& cloud, const std::string& method) {
    // The index is the request's place in arrival order. With a log of getConfig then login,
    // looking up "User.login" gives 1.
    const std::vector<RecordedRequest> requests = cloud.requests();
    for (size_t i = 0; i < requests.size(); ++i) {
        if (requests[i].path == "/intf.php" && requests[i].queryArg("method") == method)
            return int(i);
    }
    return -1;
}

StandInReply Xml(const std::string& body) {
    StandInReply reply;
    reply.contentType = "text/xml; charset=utf-8";
    // Prepends the XML declaration that the manager's replies carry; the charset in the content
    // type matches it.
    reply.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n" + body;
    return reply;
}

// A successful password login reply of alice with another face address and account id.
StandInReply LoginReply(const std::string& qid, const std::string& headPic) {
    // qid and headPic go into the XML as given, which lets the tests put a path such as "../x"
    // into the account id. q and t are fixed values.
    return Xml("<userintf_login_response><errno>0</errno><errmsg></errmsg><user><qid>" + qid +
               "</qid><username>alice</username><nickname>Alice</nickname><head_pic>" + headPic +
               "</head_pic><q>qx</q><t>tx</t></user></userintf_login_response>");
}

using LoginManagerTest = SignedInCore;

TEST_F(LoginManagerTest, APasswordLoginHandsTheAccountToTheCore) {
    CallThreads threads;
    ASSERT_NO_FATAL_FAILURE(SignIn());

    // The face picture came, though the core started meanwhile.
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kFaceReady));
    // The picture is saved as face.jpg in the account's folder of the store, and it must decode as
    // a JPEG.
    const QString face = pair.Store() + QStringLiteral("/10001/face.jpg");
    EXPECT_FALSE(QImage(face, "JPG").isNull());
    EXPECT_EQ(manager->getFaceIconPath(), face);
    EXPECT_EQ(LoginStore::getLastLoginQID(), QStringLiteral("10001"));
    EXPECT_EQ(manager->getQID(), QStringLiteral("10001"));

    // The cloud saw the configuration asked for, then a login with the pair just issued.
    const int config = FirstCall(pair.cloud, "User.getConfig");
    // A missing call gives -1. With config asserted to be 0 or more, login > config also proves
    // that the login was sent, and that it came after the configuration.
    const int login = FirstCall(pair.cloud, "User.login");
    ASSERT_GE(config, 0);
    EXPECT_GT(login, config);
    const std::vector<RecordedRequest> logins = pair.api->calls("User.login");
    ASSERT_FALSE(logins.empty());
    // The cookies of the cloud login must be the pair that the identity server issued for account
    // 10001.
    EXPECT_EQ(logins[0].cookie("q"), pair.identity->q("10001"));
    EXPECT_EQ(logins[0].cookie("t"), pair.identity->t("10001"));
    EXPECT_EQ(manager->getQ().toStdString(), pair.identity->q("10001"));

    // No enterprise was configured: the login's own one names the mirror from then on.
    ASSERT_TRUE(recorder.WaitFor(QCEventBase::DefaultEntLogin, 30000));
    // Take drains every recorded event; only the DefaultEntLogin ones are checked for the
    // enterprise id.
    for (const RecordedEvent& event : recorder.Take()) {
        if (event.type == QCEventBase::DefaultEntLogin) {
            EXPECT_EQ(event.text, QStringLiteral("20001"));
        }
    }
    // cleanPath removes doubled or trailing separators before comparing the stored sync path with
    // the fixture's mirror path.
    EXPECT_EQ(QDir::cleanPath(VUZeroz::GetInstance()->GetUserString(CLOUD_CFG_USER::syncpath, QString())), Mirror());
    EXPECT_TRUE(QFileInfo(Mirror()).isDir());

    // Settling first lets the worker threads finish, so the counts below are final.
    ASSERT_TRUE(SettleManager());
    EXPECT_EQ(threads.Count("Init"), 1);
    EXPECT_EQ(threads.Count("MapSyncPath"), 1);
    EXPECT_GE(threads.Count("exchange"), 2); // the login and the face picture
    EXPECT_EQ(threads.OnUiThread(), 0);
}

TEST_F(LoginManagerTest, AChangeOfEnterpriseRestartsTheCoreOffTheUserInterfaceThread) {
    CallThreads threads;
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(recorder.WaitFor(QCEventBase::DefaultEntLogin, 30000));
    const size_t loginsBefore = pair.api->calls("User.login").size();

    // Stopping the core resets the manager, so the next start counts as a first login again.
    EXPECT_TRUE(manager->UnloginCore());
    EXPECT_TRUE(manager->isFirstLogin());
    ASSERT_TRUE(SettleManager());
    TakeEvents(); // the first core's last words
    EXPECT_TRUE(manager->ChangeEnterPrise(QStringLiteral("20002")));
    ASSERT_TRUE(WaitStatus(5));

    const std::vector<RecordedRequest> logins = pair.api->calls("User.login");
    // The change of enterprise sent a new cloud login, and its eid argument names the new
    // enterprise.
    ASSERT_GT(logins.size(), loginsBefore);
    EXPECT_EQ(logins.back().queryArg("eid"), "20002");
    EXPECT_EQ(QDir::cleanPath(VUZeroz::GetInstance()->GetCachePath(QStringLiteral("/"))), Mirror(QStringLiteral("20002")));
    ASSERT_TRUE(SettleManager());
    // One stop and a second start and mapping, all made off the user-interface thread.
    EXPECT_EQ(threads.Count("Uninit"), 1);
    EXPECT_EQ(threads.Count("Init"), 2);
    EXPECT_EQ(threads.Count("MapSyncPath"), 2);
    EXPECT_EQ(threads.OnUiThread(), 0);
}

// Uninit gives up after 5 s; Init would then wait for the engine without limit. The manager stops
// the engine again before the next start and reports 9999 while that fails.
TEST_F(LoginManagerTest, AnEngineThatDidNotEndIsStoppedAgainBeforeTheNextStart) {
    CallThreads threads;
    ASSERT_NO_FATAL_FAILURE(SignIn());
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The blocker runs a call through the local store manager that signals entry and then waits
    // until released. While it waits, the engine stays busy and the stop below cannot finish.
    std::thread blocker([&entered, released] {
        g_LocalStoreMgr.CallForTests(
            [&entered, released] {
                entered.set_value();
                released.wait();
            },
            120000, true);
    });
    // Waiting for entry makes sure the stop really meets a busy engine and not one that is about
    // to be held.
    entered.get_future().wait();
    manager->UnloginCore();
    ASSERT_TRUE(SettleManager());
    // Clearing first leaves only this start's report at the sink.
    sink.calls.clear();
    manager->ChangeEnterPrise(QStringLiteral("20001"));
    // The long wait covers the stop's own time-out before the failure is reported.
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kNoConnection, 60000));
    EXPECT_EQ(sink.calls.back().second, QStringLiteral("同步引擎未能停止，请重新启动程序"));
    ASSERT_TRUE(SettleManager());
    // Two stops: one from UnloginCore and one tried again before the start; Init still counts only
    // the sign-in's call.
    EXPECT_EQ(threads.Count("Uninit"), 2);
    EXPECT_EQ(threads.Count("Init"), 1); // the sign-in's only

    // Once released, the held call returns and the thread can be joined; the engine can now stop.
    release.set_value();
    blocker.join();
    TakeEvents();
    // This start stops the engine a third time, then starts it. The successful start adds nothing
    // to the sink, so the single failure report is still all there is.
    manager->ChangeEnterPrise(QStringLiteral("20001"));
    ASSERT_TRUE(WaitStatus(5));
    ASSERT_TRUE(SettleManager());
    EXPECT_EQ(threads.Count("Uninit"), 3);
    EXPECT_EQ(threads.Count("Init"), 2);
    EXPECT_EQ(sink.calls.size(), 1u);
}

// An enterprise id becomes a folder name: one that could leave the account's folder starts nothing.
TEST_F(LoginManagerTest, AnEnterpriseIdThatIsNoPlainNameIsRefused) {
    CallThreads threads;
    // The refusal is returned at once, reported to the sink with its own text, and sends nothing
    // to the cloud.
    EXPECT_FALSE(manager->ChangeEnterPrise(QStringLiteral("../20001")));
    ASSERT_TRUE(SettleManager());
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].first, CLoginMgr::kNoConnection);
    EXPECT_EQ(sink.calls[0].second, QStringLiteral("企业编号无效，无法启动同步"));
    EXPECT_EQ(threads.Count("Init"), 0);
    EXPECT_EQ(pair.cloud.requestCount(), 0);
}

// The login makes nothing of the mirror's path: a folder that cannot be made there (a file in its
// place) is the core's to report, naming the path.
TEST_F(LoginManagerTest, AMirrorFolderThatCannotBeMadeIsReportedByTheCore) {
    ASSERT_NO_FATAL_FAILURE(SignIn());
    manager->UnloginCore();
    ASSERT_TRUE(SettleManager());
    TakeEvents();
    // The folder for enterprise 20002 under the account's cache folder, where the mirror would go;
    // a file is put in its place.
    const QString blocked = AppData() + QStringLiteral("/Cache/10001/20002");
    ASSERT_TRUE(WriteAll(blocked, "a file where the folder should be"));
    CallThreads threads;
    sink.calls.clear();
    manager->ChangeEnterPrise(QStringLiteral("20002"));
    // The failure must come as a core status with a DiskDir error that names exactly the blocked
    // path.
    ASSERT_TRUE(recorder.WaitFor(
        QCEventBase::StatusChanged,
        [&](const RecordedEvent& e) {
            return e.info.error_type == SYNC_ERROR::DiskDir && e.info.error_item == blocked;
        },
        60000));
    // The file is untouched: the login neither removed nor overwrote it.
    EXPECT_EQ(ReadAll(blocked), "a file where the folder should be");
    ASSERT_TRUE(SettleManager());
    // The error reaches the user only through the core's status, never through the login sink.
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(threads.Count("MapSyncPath"), 1);
}

// A start while the synced mirror is gone (moved away with its account's folder, as an unmounted
// disk takes both) makes nothing of its path: the core says that the folder is gone and waits, and
// the folder moved back with a plain rename is synced again by itself.
TEST_F(LoginManagerTest, AStartWhileTheMirrorIsGoneMakesNothingAndWaitsForIt) {
    ASSERT_NO_FATAL_FAILURE(SignIn(true));
    manager->UnloginCore();
    ASSERT_TRUE(SettleManager());
    TakeEvents();
    const QString account = AppData() + QStringLiteral("/Cache/10001");
    const QString away = AppData() + QStringLiteral("/away");
    // Moving the whole account folder takes the mirror inside it along with it.
    ASSERT_TRUE(QDir().rename(account, away));
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    ASSERT_TRUE(recorder.WaitFor(
        QCEventBase::StatusChanged,
        [](const RecordedEvent& e) { return e.info.error_type == SYNC_ERROR::FolderGone; }, 60000));
    ASSERT_TRUE(SettleManager());
    // Neither the account's folder nor its mirror was made again by the start.
    EXPECT_FALSE(QFileInfo::exists(account));
    EXPECT_FALSE(QFileInfo::exists(AppData() + QStringLiteral("/Cache/10001/20001")));
    // A plain rename back is enough: the core picks the folder up again, and its error type
    // returns to 0.
    ASSERT_TRUE(QDir().rename(away, account));
    ASSERT_TRUE(WaitStatus(6));
    EXPECT_EQ(VUZeroz::GetInstance()->Status().error_type, 0);
}

// --- The account service's answers ----------------------------------------------------------------

enum class Outcome { WrongPassword, CaptchaAfterRefusals, CookieLoginWithStoredPair, CookieLoginWithoutPair };

// name becomes the test's name suffix; outcome selects the branch of the switch.
struct OutcomeRow {
    const char* name;
    Outcome outcome;
};

class AccountOutcomeTest : public SignedInCore, public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(AccountOutcomeTest, ReachesTheSink) {
    const QString alice = QStringLiteral("alice");
    switch (GetParam().outcome) {
    case Outcome::WrongPassword:
        // A wrong password gives code 5002 with its text, and no account is remembered as the last
        // login.
        manager->LoginIAccount(alice, QStringLiteral("wrong"), QString());
        ASSERT_TRUE(sink.WaitFor(5002));
        ASSERT_TRUE(SettleManager());
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(sink.calls[0].second, QStringLiteral("帐号或密码错误"));
        EXPECT_TRUE(LoginStore::getLastLoginQID().isEmpty());
        break;
    case Outcome::CaptchaAfterRefusals: {
        // Two refused logins before the right password make the service ask for a captcha.
        for (int i = 0; i < 2; ++i) {
            manager->LoginIAccount(alice, QStringLiteral("wrong"), QString());
            ASSERT_TRUE(SettleManager());
        }
        sink.calls.clear();
        manager->LoginIAccount(alice, QStringLiteral("secret"), QString());
        ASSERT_TRUE(sink.WaitFor(CLoginMgr::kCaptchaReady));
        ASSERT_TRUE(SettleManager());
        ASSERT_EQ(sink.calls.size(), 2u);
        // The sink first gets 5010 with the captcha prompt, then kCaptchaReady once the picture is
        // saved.
        EXPECT_EQ(sink.calls[0], std::make_pair(5010, QStringLiteral("请输入验证码")));
        EXPECT_EQ(sink.calls[1].first, CLoginMgr::kCaptchaReady);
        std::vector<IdentityRecord> records = pair.identity->records();
        ASSERT_GE(records.size(), 2u);
        // The last two identity requests are the refused login and the captcha fetch, in that
        // order.
        EXPECT_EQ(records[records.size() - 2].method, "UserIntf.login");
        EXPECT_EQ(records.back().method, "UserIntf.getCaptcha");
        EXPECT_FALSE(QImage(manager->getCaptchaFilePath()).isNull());
        EXPECT_EQ(manager->getSC().toStdString(), pair.identity->captchaToken());

        // The token is kept to compare it with the sc parameter that the answering login sends.
        const std::string token = pair.identity->captchaToken();
        manager->LoginIAccount(alice, QStringLiteral("secret"), QString::fromStdString(pair.identity->captchaText()));
        ASSERT_TRUE(sink.WaitFor(CLoginMgr::kFaceReady));
        records = pair.identity->records();
        // The search runs from the end, so it finds the latest login, the one that carried the
        // captcha answer.
        const auto login = std::find_if(records.rbegin(), records.rend(),
                                        [](const IdentityRecord& r) { return r.method == "UserIntf.login"; });
        ASSERT_NE(login, records.rend());
        EXPECT_EQ(login->param("sc"), token);
        EXPECT_EQ(LoginStore::getLastLoginQID(), QStringLiteral("10001"));
        break;
    }
    case Outcome::CookieLoginWithStoredPair: {
        manager->LoginIAccount(alice, QStringLiteral("secret"), QString());
        ASSERT_TRUE(sink.WaitFor(CLoginMgr::kFaceReady));
        ASSERT_TRUE(SettleManager());
        ASSERT_TRUE(manager->SaveLoginStatus(alice, QStringLiteral("10001"), manager->getQ(), manager->getT(), true, true));
        // The cookie the automatic login must send: the stored pair in the form Q=...;T=...;.
        const std::string cookie = "Q=" + pair.identity->q("10001") + ";T=" + pair.identity->t("10001") + ";";
        sink.calls.clear();
        manager->AutoLoginIAccount(alice, QStringLiteral("10001"), true, true);
        ASSERT_TRUE(SettleManager());
        const std::vector<IdentityRecord> records = pair.identity->records();
        // The automatic login asks for the user info with the stored pair instead of sending a
        // password.
        EXPECT_EQ(records.back().method, "CommonAccount.getUserInfo");
        EXPECT_EQ(records.back().cookie, cookie);
        // The stored picture is the current one: told at once, not fetched again.
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(sink.calls[0].first, CLoginMgr::kFaceReady);
        EXPECT_EQ(manager->getQ().toStdString(), pair.identity->q("10001"));
        break;
    }
    case Outcome::CookieLoginWithoutPair:
        // Nothing was saved for carol, so the cookie carries an empty pair. The single request is
        // refused with 5020 and its text.
        manager->AutoLoginIAccount(QStringLiteral("carol"), QStringLiteral("10009"), true, true);
        ASSERT_TRUE(sink.WaitFor(5020));
        ASSERT_TRUE(SettleManager());
        ASSERT_EQ(pair.identity->records().size(), 1u);
        EXPECT_EQ(pair.identity->records()[0].cookie, "Q=;T=;");
        ASSERT_EQ(sink.calls.size(), 1u);
        EXPECT_EQ(sink.calls[0].second, QStringLiteral("登录已失效，请重新登录"));
        break;
    }
}

// The name lambda gives readable test names, such as
// Rows/AccountOutcomeTest.ReachesTheSink/WrongPassword.
INSTANTIATE_TEST_SUITE_P(Rows, AccountOutcomeTest,
                         ::testing::Values(OutcomeRow{"WrongPassword", Outcome::WrongPassword},
                                           OutcomeRow{"CaptchaAfterRefusals", Outcome::CaptchaAfterRefusals},
                                           OutcomeRow{"CookieLoginWithStoredPair", Outcome::CookieLoginWithStoredPair},
                                           OutcomeRow{"CookieLoginWithoutPair", Outcome::CookieLoginWithoutPair}),
                         [](const ::testing::TestParamInfo<OutcomeRow>& info) { return info.param.name; });

// --- No usable reply -------------------------------------------------------------------------------

enum class Unusable { StandInStopped, Status500, HtmlBody, WrongRoot, PathInQid, SelfSignedCertificate };

struct UnusableRow {
    const char* name;
    Unusable kind;
};

class UnusableReplyTest : public SignedInCore, public ::testing::WithParamInterface<UnusableRow> {
protected:
    // Only the SelfSignedCertificate row serves the identity server with a self-signed
    // certificate; the others use the test CA.
    TlsMode IdentityTls() const override {
        return GetParam().kind == Unusable::SelfSignedCertificate ? TlsMode::SelfSigned : TlsMode::TestCa;
    }
    // The back-off is static, so it is restored to 500 and 30000 before the base teardown, or
    // later tests would inherit the short values.
    void TearDown() override {
        NetworkClient::SetRetryBackoff(500, 30000);
        SignedInCore::TearDown();
    }
};

TEST_P(UnusableReplyTest, IsNoConnectionAndStartsNothing) {
    CallThreads threads;
    // The short back-off lets the retries of a failing request run out within the wait below.
    NetworkClient::SetRetryBackoff(5, 20); // the failing walks end quickly
    // The rule's path only matters for the rows that add it as a fault.
    FaultRule rule;
    rule.path = "/api.php";
    switch (GetParam().kind) {
    case Unusable::StandInStopped:
        pair.identityServer.Stop();
        break;
    case Unusable::Status500:
        rule.fault.kind = FaultKind::Status;
        rule.fault.status = 500;
        pair.identityServer.addFault(rule);
        break;
    case Unusable::HtmlBody:
        rule.fault.kind = FaultKind::NotJson;
        pair.identityServer.addFault(rule);
        break;
    // The reply is well formed, but its root element is a user-info response, not a login
    // response.
    case Unusable::WrongRoot:
        pair.identity->setScript("UserIntf.login", [](const IdentityRecord&) {
            return Xml("<commonaccount_getuserinfo_response><errno>0</errno><data><qid>10001</qid></data>"
                       "</commonaccount_getuserinfo_response>");
        });
        break;
    case Unusable::PathInQid:
        // The account id "../x" would name a folder outside the store.
        pair.identity->setScript("UserIntf.login", [this](const IdentityRecord&) {
            return LoginReply("../x", pair.identity->faceUrl("10001"));
        });
        break;
    case Unusable::SelfSignedCertificate:
        // No fault is added: the certificate alone has to make the reply unusable.
        break;
    }
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kNoConnection, 60000));
    ASSERT_TRUE(SettleManager());
    // Each way of failing ends the same: one kNoConnection call with the standard text, no core
    // start, no cloud request, nothing remembered and no file written outside the store.
    ASSERT_EQ(sink.calls.size(), 1u);
    EXPECT_EQ(sink.calls[0].second, kNoConnection);
    EXPECT_EQ(threads.Count("Init"), 0);
    EXPECT_EQ(pair.cloud.requestCount(), 0);
    EXPECT_TRUE(LoginStore::getLastLoginQID().isEmpty());
    EXPECT_EQ(pair.FilesOutsideStore(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Rows, UnusableReplyTest,
                         ::testing::Values(UnusableRow{"StandInStopped", Unusable::StandInStopped},
                                           UnusableRow{"Status500", Unusable::Status500},
                                           UnusableRow{"HtmlBody", Unusable::HtmlBody},
                                           UnusableRow{"WrongRoot", Unusable::WrongRoot},
                                           UnusableRow{"PathInQid", Unusable::PathInQid},
                                           UnusableRow{"SelfSignedCertificate", Unusable::SelfSignedCertificate}),
                         [](const ::testing::TestParamInfo<UnusableRow>& info) { return info.param.name; });

// --- Stale replies ---------------------------------------------------------------------------------

TEST_F(LoginManagerTest, ACancelEndsTheExchangeAndDropsItsReply) {
    FaultRule hold;
    hold.path = "/api.php";
    hold.fault.kind = FaultKind::Hold;
    pair.identityServer.addFault(hold);
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    // Waiting until the request is held makes sure the cancel comes while the exchange is in
    // flight.
    ASSERT_TRUE(pair.identityServer.waitForHeld(1, 30000));
    manager->abortConnect();
    // The exchange ends while the service still holds the request (its first attempt alone would
    // wait 30 s).
    ASSERT_TRUE(SettleManager(10000));
    EXPECT_EQ(pair.identityServer.requestCount(), 1); // the login was sent once ...
    // The held request is released only after settling, so any reply now comes too late and must
    // be dropped.
    pair.identityServer.releaseHeld();
    EXPECT_TRUE(sink.calls.empty()); // ... and nothing came of it
    EXPECT_TRUE(LoginStore::getLastLoginQID().isEmpty());
    EXPECT_TRUE(pair.api->calls("User.login").empty());
    EXPECT_EQ(pair.cloud.requestCount(), 0);
}

// A service that accepts and never answers: the login ends at its deadline as no connection (on
// a slow machine the deadline may even pass before the request is through).
TEST_F(LoginManagerTest, AnUnansweredLoginEndsAtItsDeadline) {
    struct ShortDeadline {
        // The destructor resets the deadline to 0 even when an assertion leaves the test early.
        ShortDeadline() { CLoginMgr::setExchangeDeadlineForTests(1500); }
        ~ShortDeadline() { CLoginMgr::setExchangeDeadlineForTests(0); }
    } deadline;
    pair.identityServer.addFault(FaultRule{"/api.php", "", true, Listener::Primary, 1, -1, Fault{FaultKind::Hold}});
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kNoConnection, 20000));
    EXPECT_EQ(sink.calls.back().second, kNoConnection);
    ASSERT_TRUE(SettleManager());
    // The count is 0 when the deadline passed before the request arrived, and never more than 1.
    EXPECT_LE(pair.identityServer.requestCount(), 1); // no retry past the deadline
    // Releasing the held request leaves no open connection behind for the teardown.
    pair.identityServer.releaseHeld();
}

TEST_F(LoginManagerTest, ANewerLoginMakesTheEarlierReplyStale) {
    FaultRule hold;
    hold.path = "/api.php";
    // Only the first request is held, so the second login gets through at once.
    hold.times = 1;
    hold.fault.kind = FaultKind::Hold;
    pair.identityServer.addFault(hold);
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("wrong"), QString());
    ASSERT_TRUE(pair.identityServer.waitForHeld(1, 30000));
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kFaceReady));
    pair.identityServer.releaseHeld();
    // Both logins are in the identity server's records, so the late reply of the wrong password
    // has been sent by now.
    ASSERT_TRUE(UiWaitFor([this] { return pair.identity->records().size() >= 2; })); // both logins
    ASSERT_TRUE(SettleManager());
    // The stale reply is dropped: no 5002 reaches the sink, and the newer login's account is kept.
    EXPECT_FALSE(sink.Has(5002));
    EXPECT_EQ(LoginStore::getLastLoginQID(), QStringLiteral("10001"));
}

// --- The face picture ------------------------------------------------------------------------------

TEST_F(LoginManagerTest, AFaceReplyThatIsNoImageLeavesTheEarlierFile) {
    const QString folder = pair.Store() + QStringLiteral("/10001");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString face = folder + QStringLiteral("/face.jpg");
    // 13 bytes of text and 300 of padding give a 313-byte file that must survive byte for byte.
    const QByteArray earlier = QByteArray("earlier face ") + QByteArray(300, 'x');
    ASSERT_TRUE(WriteAll(face, earlier));
    // The reply claims to be a JPEG but its body is HTML, so only decoding the body can reject it.
    pair.identityServer.route("GET", "/face/10001.jpg", [](const RecordedRequest&) {
        StandInReply reply;
        reply.contentType = "image/jpeg";
        reply.body = "<html>not a picture</html>";
        return reply;
    });
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    // Waiting for the picture's request shows that the download was tried before the file is
    // checked.
    ASSERT_TRUE(UiWaitFor([this] {
        for (const RecordedRequest& request : pair.identityServer.requests()) {
            if (request.path == "/face/10001.jpg")
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(SettleManager());
    EXPECT_EQ(ReadAll(face), earlier);
    EXPECT_FALSE(sink.Has(CLoginMgr::kFaceReady));
    // No partial or temporary file is left next to the earlier picture.
    EXPECT_EQ(Pictures(folder), QStringList(QStringLiteral("face.jpg")));
}

struct FaceRow {
    const char* name;
    const char* suffix; // after "https://127.0.0.1:<port>/face/10001.jpg"; "file" for a local address
    const char* file;   // the saved file's name (the client's own); "" when nothing is fetched
};

class FaceNameTest : public SignedInCore, public ::testing::WithParamInterface<FaceRow> {};

TEST_P(FaceNameTest, NamesOnlyAFileOfTheAccountsFolder) {
    const std::string url = pair.identity->faceUrl("10001");
    // The "file" row points the face address at x.jpg in the sandbox's work folder; the others add
    // the suffix to the server's face address.
    const std::string headPic = std::string(GetParam().suffix) == "file"
                                    ? "file://" + QDir(pair.sandbox.work.path()).filePath(QStringLiteral("x.jpg")).toStdString()
                                    : url + GetParam().suffix;
    pair.identity->setScript("UserIntf.login", [headPic](const IdentityRecord&) { return LoginReply("10001", headPic); });
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    // The login's record shows the reply was served; settling then lets any picture download
    // finish.
    ASSERT_TRUE(UiWaitFor([this] { return pair.identity->records().size() >= 1; }));
    ASSERT_TRUE(SettleManager());
    const QStringList files = Pictures(pair.Store() + QStringLiteral("/10001"));
    const QString expected = QString::fromLatin1(GetParam().file);
    if (expected.isEmpty()) {
        EXPECT_EQ(files, QStringList());
        // A single request on the identity server means that only the login was served and no
        // picture was fetched.
        EXPECT_EQ(pair.identityServer.requestCount(), 1);
        EXPECT_FALSE(sink.Has(CLoginMgr::kFaceReady));
    } else {
        EXPECT_EQ(files, QStringList(expected));
        EXPECT_TRUE(sink.Has(CLoginMgr::kFaceReady));
    }
    // Whatever the address names, the account's settings are never the picture.
    EXPECT_FALSE(ReadAll(pair.Store() + QStringLiteral("/10001/UserConfig.ini")).startsWith("\xFF\xD8"));
}

// The query rows prove that the saved name comes from the path's last segment, never from the
// query, even when the query looks like the settings file's path.
INSTANTIATE_TEST_SUITE_P(Rows, FaceNameTest,
                         ::testing::Values(FaceRow{"LastSegment", "", "face.jpg"},
                                           FaceRow{"QueryInTheSegment", "?v=2", "face.jpg"},
                                           FaceRow{"TheAccountsSettings", "?/UserConfig.ini", "face.jpg"},
                                           FaceRow{"NotAWebAddress", "file", ""}),
                         [](const ::testing::TestParamInfo<FaceRow>& info) { return info.param.name; });

// --- Debug lines -----------------------------------------------------------------------------------

TEST_F(LoginManagerTest, DebugLinesHoldNoSecret) {
    DebugCapture capture;
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kFaceReady));
    ASSERT_TRUE(SettleManager());
    const std::string q = pair.identity->q("10001");
    const std::string t = pair.identity->t("10001");

    // The core's start set the debug switch from the environment; an inner capture turns it on
    // again and feeds this one.
    DebugCapture again;
    // The failing login below retries quickly; the normal values are set back right after.
    NetworkClient::SetRetryBackoff(5, 20);
    pair.identityServer.Stop();
    sink.calls.clear();
    manager->LoginIAccount(QStringLiteral("alice"), QStringLiteral("secret"), QString());
    ASSERT_TRUE(sink.WaitFor(CLoginMgr::kNoConnection, 60000));
    ASSERT_TRUE(SettleManager());
    NetworkClient::SetRetryBackoff(500, 30000);

    // The parad built for the same credentials is what the login sends, so it can be searched for
    // in the debug lines.
    QString parad;
    ASSERT_TRUE(AccountProtocol::BuildParad(
        AccountProtocol::PasswordLoginParams(QStringLiteral("alice"), QStringLiteral("secret"), QString(), QString()),
        parad));
    const QByteArray secret = "secret";
    const QString md5 = QString::fromLatin1(HashBuffer(secret.constData(), secret.size(), HASH_MD5));
    const QStringList secrets{md5, QString::fromStdString(q), QString::fromStdString(t), parad,
                              QString::fromLatin1(QByteArray::fromPercentEncoding(parad.toLatin1()).left(24))};
    // The lines still name the method with its HTTP status, or with no reply, so the capture is
    // known to hold the login's lines.
    EXPECT_FALSE(capture.lines(QStringLiteral("[login] UserIntf.login: HTTP 200")).isEmpty());
    EXPECT_FALSE(capture.lines(QStringLiteral("[login] UserIntf.login: no reply")).isEmpty());
    const QStringList retries = capture.lines(QStringLiteral("[retry] "));
    ASSERT_FALSE(retries.isEmpty());
    // A retry line shows the request path with the parad value replaced by ***.
    EXPECT_TRUE(retries[0].contains(QStringLiteral("/api.php?parad=***&from=pcc_sarn"))) << qPrintable(retries[0]);
    // Each line returned for an empty filter is searched for each secret: the password hash, the
    // pair, and the parad in full or in part.
    for (const QString& line : capture.lines(QString())) {
        for (const QString& hidden : secrets)
            EXPECT_FALSE(line.contains(hidden)) << qPrintable(line);
    }
}

// --- The browser hand-off --------------------------------------------------------------------------

class RDRecorder : public INotifyGetRD {
public:
    // Records each value in the order that getRD hands it over.
    void notifyRD(const QString& rd) override { values << rd; }
    QStringList values;
};

class UrlHandler : public QObject {
    Q_OBJECT
public slots:
    // QDesktopServices calls this slot by name, which is why the class needs Q_OBJECT and the moc
    // include at the end of the file.
    void handle(const QUrl& url) { urls << url.toString(QUrl::FullyEncoded); }

public:
    QStringList urls;
};

TEST_F(LoginManagerTest, TheHandOffGivesTheValueOrOpensTheSignedAddress) {
    // Scripts the user-info reply with the given errno and two rd elements, so a test can check
    // which of them is passed on.
    const auto answer = [this](const std::string& errnoValue) {
        pair.identity->setScript("CommonAccount.getUserInfo", [errnoValue](const IdentityRecord&) {
            return Xml("<commonaccount_getuserinfo_response><errno>" + errnoValue +
                       "</errno><errmsg>x</errmsg><data><rd>RDVALUE</rd><rd>SECOND</rd></data>"
                       "</commonaccount_getuserinfo_response>");
        });
    };
    answer("0");
    RDRecorder notifier;
    manager->getRD(&notifier);
    ASSERT_TRUE(SettleManager());
    // The notifier receives the first rd value and then an empty value; the second rd element is
    // never passed on.
    EXPECT_EQ(notifier.values, QStringList({QStringLiteral("RDVALUE"), QString()}));

    // A refusal of the service calls nothing.
    answer("5020");
    notifier.values.clear();
    manager->getRD(&notifier);
    ASSERT_TRUE(SettleManager());
    EXPECT_TRUE(notifier.values.isEmpty());

    answer("0");
    UrlHandler handler;
    // The handler takes every https address that QDesktopServices would open, so no browser starts
    // during the test.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &handler, "handle");
    manager->setOpenWeb(QStringLiteral("https://web.nimbo.invalid/my"));
    manager->getRD(nullptr);
    ASSERT_TRUE(SettleManager());
    // The handler and the web address are reset before the assertions, so a failure does not leave
    // them set for later tests.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    manager->setOpenWeb(QString());
    ASSERT_EQ(handler.urls.size(), 1);
    // The opened address carries the destination unencoded, the rd from the reply, fixed client
    // fields and a sig value.
    EXPECT_EQ(handler.urls[0],
              QStringLiteral("https://weblogin.nimbo.invalid/api.php?method=CommonAccount.loginToBrowser"
                             "&destUrl=https://web.nimbo.invalid/my&rd=RDVALUE&from=pcc_sarn_win&v=HTTP/1.0"
                             "&format=xml&modulever=1.0.0.1010&sig=c3905bcc13de1167b3a008127854d7ec"));
}

} // namespace

#include "LoginManagerTest.moc"
