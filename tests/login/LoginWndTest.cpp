// The login window against the real login manager, both stand-ins and the real core: what each
// page shows, the input checks, a password login up to the accepted dialog, the captcha after
// refused passwords, remembered accounts (cookie login, automatic login, removal), cancelling,
// and the keys and title buttons. The main window that sends code 0 comes later: the tests send
// it when the recorder sees the core's first status 5.
#include "login/CAccountItem.h"
#include "login/CLoginWnd.h"

#include "support/RecordingLoginWnd.h"
#include "support/SignedInCore.h"
#include "support/UiWait.h"

#include "common/QCEventBase.h"
#include "login/LoginStore.h"
#include "network/NetworkClient.h"
#include "sync/QCLocalStoreMgr.h"
#include "widgets/QButtonCustom.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The account and password the fixture's identity service accepts; after a login with them the
// store maps the account to qid 10001, which several tests read back.
const QString kAlice = QStringLiteral("alice");
const QString kSecret = QStringLiteral("secret");
// Negative, so it differs from the 0 that the close button gives and the 1 of a finished login,
// the two results the tests otherwise expect from exec().
const int kStillOpen = -7; // exec() was still running when the test's steps ended

// Finds a descendant widget of type T by object name. A missing or differently typed widget
// throws, so the test fails at the lookup with the widget's name instead of dereferencing null.
template <typename T>
T* Part(QWidget& parent, const char* name) {
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    if (!child)
        throw std::runtime_error(std::string("no ") + name);
    return child;
}

// The window, with every status call it received in order.
class LoginWnd : public RecordingLoginWnd {
public:
    // The account box is an editable combo box, and its text lives in the combo's own line edit,
    // so the checks and the typing go through that.
    QLineEdit* Account() { return Part<QComboBox>(*this, "comboBoxAccount")->lineEdit(); }
    QLineEdit* Password() { return Part<QLineEdit>(*this, "lineEdit_password"); }
    QLineEdit* Captcha() { return Part<QLineEdit>(*this, "lineEdit_verification"); }
    QLabel* Error() { return Part<QLabel>(*this, "labelError"); }
    QCheckBox* Remember() { return Part<QCheckBox>(*this, "checkBox_rememberpwd"); }
    QCheckBox* Auto() { return Part<QCheckBox>(*this, "checkBox_autologin"); }
    // isHidden() reports only the widget's own hidden flag, so it tells which page is switched on
    // whether or not the window itself is on screen.
    bool Hidden(const char* name) { return Part<QWidget>(*this, name)->isHidden(); }
    // click() fires the button's clicked signal, and toggles a check box, without any mouse
    // geometry; it also runs on a hidden button, which the one-login-at-a-time test relies on.
    void Click(const char* name) { Part<QAbstractButton>(*this, name)->click(); }
    void Type(QLineEdit* field, const QString& text) {
        // Cleared first, so the keys replace any text rather than append to it. keyClicks sends
        // real key events, so input filters such as the one dropping '&' act on them.
        field->clear();
        QTest::keyClicks(field, text);
    }
    QListWidget* List() { return Part<QListWidget>(*this, "accountList"); }
    // The drop-down's row of `account`; null when there is none.
    CAccountItem* Row(const QString& account) {
        // Scans the rows in list order and returns the first whose CAccountItem widget carries the
        // account name; rows without such a widget are skipped.
        QListWidget* list = List();
        for (int i = 0; i < list->count(); ++i) {
            auto* row = qobject_cast<CAccountItem*>(list->itemWidget(list->item(i)));
            if (row && row->getAccountName() == account)
                return row;
        }
        return nullptr;
    }
};

// Runs `wnd` with exec() and calls `act` once its modal loop runs; a window still open afterwards
// is ended with kStillOpen.
int ExecAndDo(CLoginWnd& wnd, const std::function<void()>& act) {
    // exec() blocks in its own loop, so `act` is queued with a zero timer and runs inside that
    // loop; the references it captures stay valid because exec() does not return first. If `act`
    // ended the dialog (close gives 0, a login code 0 gives 1), the window is no longer visible
    // and its result stands. Otherwise done(kStillOpen) ends the loop, so the test never hangs.
    QTimer::singleShot(0, &wnd, [&] {
        act();
        if (wnd.isVisible())
            wnd.done(kStillOpen);
    });
    return wnd.exec();
}

// An absent value leaves the QVariant invalid, and its toString() is empty, so a cleared entry
// reads as QString(); the call's own result is not checked.
QString UserValue(CConfigMgr::request_user_key key, const QString& qid) {
    QVariant value;
    CConfigMgr::getInstance()->getUserData(key, qid, value);
    return value.toString();
}

// Looks up the qid stored for an account name. It is empty when the account has no mapping, which
// is how a removed account and a cancelled, unsaved login show.
QString AccountQid(const QString& account) {
    QVariant value;
    CConfigMgr::getInstance()->getPublicData(CConfigMgr::PUBLIC_ACCOUNT_QID, account, value);
    return value.toString();
}

// Counts the recorded identity calls whose method name matches exactly. For example, it gives 4
// "UserIntf.login" after two refused passwords, the captcha round and the captcha login.
int Count(const std::vector<IdentityRecord>& records, const std::string& method) {
    return int(std::count_if(records.begin(), records.end(),
                             [&](const IdentityRecord& r) { return r.method == method; }));
}

class LoginWndTest : public SignedInCore {
protected:
    void TearDown() override {
        // Resets the retry backoff to 500 and 30000 and clears every fault, releasing held
        // requests, on both services before the base teardown. A test that stopped early therefore
        // leaves no request held for the core's shutdown or for the next test.
        NetworkClient::SetRetryBackoff(500, 30000);
        pair.identityServer.clearFaults();
        pair.identityServer.releaseHeld();
        pair.cloud.clearFaults();
        pair.cloud.releaseHeld();
        SignedInCore::TearDown();
    }

    // Writes remembered accounts straight into the store, the last one as the last login.
    void Remember(const QString& account, const QString& qid, bool autologin, bool rememberpwd,
                  const QString& q = QStringLiteral("q0"), const QString& t = QStringLiteral("t0")) {
        // The qid's user config has to load before a status is saved under it. These asserts only
        // leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as
        // well. Call order sets the last login: the account saved last is the one the window opens
        // with.
        ASSERT_TRUE(LoginStore::LoadUserConfig(qid));
        ASSERT_TRUE(LoginStore::SaveLoginStatus(account, qid, q, t, autologin, rememberpwd));
    }

    // Alice signed in once through the manager with these choices stored, the core stopped again:
    // the store holds the pair the identity server accepts now.
    void RememberAliceSignedIn(bool autologin, bool rememberpwd) {
        // A real password login through the manager. kFaceReady and a settled manager mean the
        // exchange has finished, so getQ() and getT() hold the pair just issued.
        manager->LoginIAccount(kAlice, kSecret, QString());
        ASSERT_TRUE(sink.WaitFor(CLoginMgr::kFaceReady));
        ASSERT_TRUE(SettleManager());
        // Saved under 10001 with the live q and t, so a later cookie login is accepted.
        ASSERT_TRUE(manager->SaveLoginStatus(kAlice, QStringLiteral("10001"), manager->getQ(), manager->getT(),
                                             autologin, rememberpwd));
        // The core is stopped and this sign-in's events are dropped, so the test body starts from
        // a stored account with nothing running and no recorded events.
        manager->UnloginCore();
        ASSERT_TRUE(SettleManager());
        TakeEvents();
    }

    // A rule that makes the service hold each request to `path` unanswered until releaseHeld(),
    // freezing a login in mid-flight.
    FaultRule Hold(const std::string& path) {
        FaultRule rule;
        rule.path = path;
        rule.fault.kind = FaultKind::Hold;
        return rule;
    }
};

TEST_F(LoginWndTest, AFreshStoreOpensOnTheInputPage) {
    LoginWnd wnd;
    wnd.show();
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
    EXPECT_FALSE(wnd.Hidden("vWidget_InputPage"));
    EXPECT_TRUE(wnd.Hidden("hWidget_VerificationArea"));
    EXPECT_TRUE(wnd.Hidden("vWidget_Loading"));
    EXPECT_TRUE(wnd.Hidden("labelError"));
    EXPECT_TRUE(wnd.Account()->text().isEmpty());
    EXPECT_TRUE(wnd.Password()->text().isEmpty());
    EXPECT_EQ(wnd.Password()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(wnd.List()->count(), 0);
    // The registration link carries an https address.
    EXPECT_TRUE(Part<QLabel>(wnd, "label_quickregister")->text().contains(QStringLiteral("https://")));
    // On a fresh start the window has the fixed size of 380 by 474.
    EXPECT_EQ(wnd.size(), QSize(380, 474));
    ASSERT_TRUE(SettleManager());
    // Opening the window alone sends no request to the identity service.
    EXPECT_TRUE(pair.identity->records().empty());
}

// Where no browser opens (none on the offscreen platform), a link gives the user its address.
TEST_F(LoginWndTest, ALinkWithNoBrowserGivesItsAddress) {
    LoginWnd wnd;
    wnd.show();
    for (const char* name : {"label_quickregister", "label_retrievePwd"}) {
        QString shown;
        // Queued before the link fires. If activating the link opens a modal message box, this
        // runs inside that box's loop: it reads the text and accepts the box so the handler
        // returns. With no box, the timer only runs later and `shown` stays empty, failing the
        // check.
        QTimer::singleShot(0, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown = box->text();
                box->accept();
            }
        });
        QLabel* link = Part<QLabel>(wnd, name);
        const QString url = link->text().section(QStringLiteral("href='"), 1).section(QLatin1Char('\''), 0, 0);
        ASSERT_FALSE(url.isEmpty()) << name;
        // The signal is emitted directly, so the label's handler runs without a click on its
        // geometry.
        emit link->linkActivated(url);
        EXPECT_TRUE(shown.contains(url)) << name << ": " << shown.toStdString();
    }
}

// --- Input checks ----------------------------------------------------------------------------------

struct InputRow {
    const char* name;
    const char* account;
    const char* password;
    bool captchaPage;
    const char* captcha;
    const char* error;
};

// Lets gtest print a row by its name in failure output rather than as raw bytes.
void PrintTo(const InputRow& row, std::ostream* out) {
    *out << row.name;
}

class InputCheckTest : public LoginWndTest, public ::testing::WithParamInterface<InputRow> {};

TEST_P(InputCheckTest, ShowsItsTextAndSendsNothing) {
    const InputRow& row = GetParam();
    LoginWnd wnd;
    wnd.show();
    if (row.captchaPage)
        wnd.SelectCurrentLoginPage(LOGINPAGE_CAPTCHA);
    wnd.Type(wnd.Account(), QString::fromUtf8(row.account));
    wnd.Type(wnd.Password(), QString::fromUtf8(row.password));
    wnd.Type(wnd.Captcha(), QString::fromUtf8(row.captcha));
    // Taken before the click, because a refused input must leave the page where it was.
    const EM_LOGINPAGE page = wnd.currentLoginPage();
    wnd.Click("btnLogin");
    EXPECT_EQ(wnd.ErrorShown(), QString::fromUtf8(row.error));
    EXPECT_EQ(wnd.currentLoginPage(), page);
    ASSERT_TRUE(SettleManager());
    // No identity request at all, so each check runs before anything is sent.
    EXPECT_TRUE(pair.identity->records().empty());
}

// The order of the checks: an empty account is reported before an empty password. On the captcha
// page, with account and password present, captchas of three and of five characters are both
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, InputCheckTest,
    ::testing::Values(InputRow{"EmptyAccount", "", "secret", false, "", "请输入Nimbo帐号"},
                      InputRow{"EmptyAccountBeforeEmptyPassword", "", "", false, "", "请输入Nimbo帐号"},
                      InputRow{"NoPassword", "alice", "", false, "", "请输入密码"},
                      InputRow{"EmptyCaptcha", "alice", "secret", true, "", "请输入验证码"},
                      InputRow{"ThreeCharacterCaptcha", "alice", "secret", true, "abc", "验证码格式错误，请重新输入。"},
                      InputRow{"FiveCharacterCaptcha", "alice", "secret", true, "abcde", "验证码格式错误，请重新输入。"}),
    [](const ::testing::TestParamInfo<InputRow>& info) { return info.param.name; });

// --- A password login up to the accepted dialog ---------------------------------------------------

class PasswordLoginTest : public LoginWndTest, public ::testing::WithParamInterface<bool> {};

// Runs once with the password remembered and once without.
TEST_P(PasswordLoginTest, EndsExecWithOneAtTheCoresFirstMonitoringStatus) {
    const bool remember = GetParam();
    LoginWnd wnd;
    const int result = ExecAndDo(wnd, [&] {
        wnd.Type(wnd.Account(), kAlice);
        wnd.Type(wnd.Password(), kSecret);
        // On a fresh store the box starts unchecked, so one click turns it on.
        if (remember)
            wnd.Click("checkBox_rememberpwd");
        // Return on the window starts the login and switches at once to the loading page, which is
        // checked before any reply.
        QTest::keyClick(&wnd, Qt::Key_Return);
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
        EXPECT_TRUE(wnd.Hidden("vWidget_InputPage"));
        EXPECT_FALSE(wnd.Hidden("vWidget_Loading"));
        EXPECT_EQ(Part<QLabel>(wnd, "label_showUserAccount")->text(), QStringLiteral("欢迎~ alice"));
        EXPECT_EQ(Part<QLabel>(wnd, "label_status")->text(), QStringLiteral("正在登录，请稍后..."));

        QLabel* face = Part<QLabel>(wnd, "label_Userface");
        // The face arrives after the login reply, so the event loop has to run until the label has
        // a picture.
        ASSERT_TRUE(UiWaitFor([face] { return !face->pixmap(Qt::ReturnByValue).isNull(); }));
        const QImage picture = face->pixmap(Qt::ReturnByValue).toImage();
        // The picture is 70 by 70, with a transparent corner pixel at (0,0) and an opaque centre
        // at (35,35).
        EXPECT_EQ(picture.size(), QSize(70, 70));
        EXPECT_EQ(picture.pixelColor(0, 0).alpha(), 0);
        EXPECT_EQ(picture.pixelColor(35, 35).alpha(), 255);

        // Status 5 from the core is the point where the main window would send code 0, so the test
        // sends it itself.
        ASSERT_TRUE(WaitStatus(5));
        EXPECT_TRUE(wnd.isVisible()); // nothing but code 0 ends the wait
        // Code 0, as the main window would send it, ends exec() with 1.
        wnd.callbackLoginStatus(0, QString());
    });
    EXPECT_EQ(result, 1);
    // Listed at once for when the window comes back (after a change of account).
    EXPECT_NE(wnd.Row(kAlice), nullptr);
    // Exactly one row, so the account is not listed twice.
    EXPECT_EQ(wnd.List()->count(), 1);
    EXPECT_EQ(wnd.Account()->text(), kAlice);
    EXPECT_EQ(AccountQid(kAlice), QStringLiteral("10001"));
    // The choices are stored per qid as the strings "true" and "false". Automatic login was never
    // ticked, so it reads "false" in both runs.
    EXPECT_EQ(UserValue(CConfigMgr::USER_REMEMBER_PWD, QStringLiteral("10001")), QString::fromLatin1(remember ? "true" : "false"));
    EXPECT_EQ(UserValue(CConfigMgr::USER_AUTO_LOGIN, QStringLiteral("10001")), QStringLiteral("false"));
    // The q and t pair is kept only when the password is remembered; otherwise both read empty.
    EXPECT_EQ(UserValue(CConfigMgr::USER_Q, QStringLiteral("10001")).toStdString(),
              remember ? pair.identity->q("10001") : "");
    EXPECT_EQ(UserValue(CConfigMgr::USER_T, QStringLiteral("10001")).toStdString(),
              remember ? pair.identity->t("10001") : "");
    // The service did issue a q, so the empty values in the not-remembered run mean nothing was
    // written, not that nothing was issued.
    EXPECT_FALSE(pair.identity->q("10001").empty());
}

INSTANTIATE_TEST_SUITE_P(Choices, PasswordLoginTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The test-name suffixes for the two runs.
                             return std::string(info.param ? "PasswordRemembered" : "PasswordNotRemembered");
                         });

// --- Captcha ---------------------------------------------------------------------------------------

TEST_F(LoginWndTest, TwoWrongPasswordsThenTheCaptchaThatSignsIn) {
    LoginWnd wnd;
    wnd.show();
    wnd.Type(wnd.Account(), kAlice);
    // Two refused passwords, each ending back on the input page with the error shown.
    for (int i = 0; i < 2; ++i) {
        wnd.Type(wnd.Password(), QStringLiteral("wrong"));
        // Stale captcha text; sending must clear it, as the check after Return shows.
        wnd.Captcha()->setText(QStringLiteral("left")); // from an earlier captcha
        QTest::keyClick(&wnd, Qt::Key_Return);
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
        EXPECT_TRUE(wnd.Captcha()->text().isEmpty());
        ASSERT_TRUE(UiWaitFor([&] { return wnd.currentLoginPage() == LOGINPAGE_INPUT; }));
        EXPECT_EQ(wnd.ErrorShown(), QStringLiteral("帐号或密码错误"));
    }

    // Cleared so that only the third attempt's status calls are counted.
    wnd.calls.clear();
    wnd.Type(wnd.Password(), kSecret);
    // The right password on the third try is answered with a captcha request, not a login: first
    // code 5010 with its message, then kCaptchaReady once the picture is loaded.
    QTest::keyClick(&wnd, Qt::Key_Return);
    ASSERT_TRUE(UiWaitFor([&] { return wnd.currentLoginPage() == LOGINPAGE_CAPTCHA; }));
    ASSERT_EQ(wnd.calls.size(), 2u);
    EXPECT_EQ(wnd.calls[0], std::make_pair(5010, QStringLiteral("请输入验证码")));
    EXPECT_EQ(wnd.calls[1].first, CLoginMgr::kCaptchaReady);
    EXPECT_EQ(wnd.ErrorShown(), QStringLiteral("请输入验证码"));
    EXPECT_FALSE(wnd.Hidden("hWidget_VerificationArea"));
    const QPixmap captcha = Part<QLabel>(wnd, "label_pic_verification")->pixmap(Qt::ReturnByValue);
    ASSERT_FALSE(captcha.isNull());
    // The captcha picture shows at 78 by 46.
    EXPECT_EQ(captcha.size(), QSize(78, 46));

    // The token of the captcha now shown; the login that follows must send it as "sc".
    const std::string token = pair.identity->captchaToken();
    wnd.Type(wnd.Captcha(), QString::fromStdString(pair.identity->captchaText()));
    // Keypad Enter submits just as Return does.
    QTest::keyClick(&wnd, Qt::Key_Enter);
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
    EXPECT_TRUE(wnd.Captcha()->text().isEmpty());
    // The stored last-login qid becomes 10001 only once the login succeeds.
    ASSERT_TRUE(UiWaitFor([] { return LoginStore::getLastLoginQID() == QStringLiteral("10001"); }));
    const std::vector<IdentityRecord> records = pair.identity->records();
    // Searched from the end, so the check looks at the last login call, the one carrying the
    // captcha.
    const auto login = std::find_if(records.rbegin(), records.rend(),
                                    [](const IdentityRecord& r) { return r.method == "UserIntf.login"; });
    ASSERT_NE(login, records.rend());
    EXPECT_EQ(login->param("sc"), token);
    // Three password attempts plus the one with the captcha.
    EXPECT_EQ(Count(records, "UserIntf.login"), 3 + 1);
}

// "换一张" that reaches no service: the message, and the input page without the captcha row.
TEST_F(LoginWndTest, AFailedCaptchaRefreshReturnsToTheInputPage) {
    LoginWnd wnd;
    wnd.show();
    // Put straight on the captcha page; the first refresh succeeds and reports kCaptchaReady.
    wnd.SelectCurrentLoginPage(LOGINPAGE_CAPTCHA);
    wnd.Click("btn_updateVerification");
    ASSERT_TRUE(UiWaitFor([&] { return !wnd.calls.empty(); }));
    EXPECT_EQ(wnd.calls.back().first, CLoginMgr::kCaptchaReady);
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_CAPTCHA);

    // With the service stopped, the next refresh fails and reports kNoConnection, and the window
    // falls back to the input page with the captcha row hidden.
    pair.identityServer.Stop();
    wnd.Click("btn_updateVerification");
    ASSERT_TRUE(UiWaitFor([&] { return wnd.calls.size() == 2; }));
    EXPECT_EQ(wnd.calls.back(), std::make_pair(CLoginMgr::kNoConnection, QStringLiteral("刷新验证码失败")));
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
    EXPECT_TRUE(wnd.Hidden("hWidget_VerificationArea"));
    EXPECT_EQ(wnd.ErrorShown(), QStringLiteral("刷新验证码失败"));
}

// --- Remembered accounts ---------------------------------------------------------------------------

class RememberedTest : public LoginWndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RememberedTest, SignsInWithTheStoredCookies) {
    const bool autologin = GetParam();
    // The password is remembered in both runs; the parameter decides automatic login.
    ASSERT_NO_FATAL_FAILURE(RememberAliceSignedIn(autologin, true));
    const size_t before = pair.identity->records().size();
    // The cookie a cookie login must carry, "Q=<q>;T=<t>;", built from the pair the service issued
    // for 10001.
    const std::string cookie = "Q=" + pair.identity->q("10001") + ";T=" + pair.identity->t("10001") + ";";

    LoginWnd wnd;
    EXPECT_EQ(wnd.Account()->text(), kAlice);
    // The password field holds the placeholder key, not a password.
    EXPECT_EQ(wnd.Password()->text(), CLoginWnd::kStoredLoginKey);
    EXPECT_TRUE(wnd.Remember()->isChecked());
    EXPECT_EQ(wnd.Auto()->isChecked(), autologin);
    if (autologin) {
        // Sent from the constructor.
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
    } else {
        wnd.show();
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
        // Without automatic login, showing the window sends nothing until the login button is
        // clicked.
        ASSERT_TRUE(SettleManager());
        EXPECT_EQ(pair.identity->records().size(), before);
        wnd.Click("btnLogin");
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
    }
    // Waits for the first new request, then for the core's status 5.
    ASSERT_TRUE(UiWaitFor([&] { return pair.identity->records().size() > before; }));
    ASSERT_TRUE(WaitStatus(5));
    const std::vector<IdentityRecord> records = pair.identity->records();
    // Keeps only the requests this window sent, after those of the earlier sign-in.
    const std::vector<IdentityRecord> sent(records.begin() + long(before), records.end());
    // Exactly one request, the user info asked with the stored cookie; no password login is sent.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "CommonAccount.getUserInfo");
    EXPECT_EQ(sent[0].cookie, cookie);
    // No code 0 was sent, so the window stays on the loading page.
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
}

INSTANTIATE_TEST_SUITE_P(Choices, RememberedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "AutomaticLogin" : "RememberedPasswordOnly");
                         });

TEST_F(LoginWndTest, ADeletedRowCannotSignInAndTheOthersKeepTheirIndices) {
    // Saved second, so alice is the last login the window opens with.
    ASSERT_NO_FATAL_FAILURE(Remember(QStringLiteral("bob"), QStringLiteral("10002"), false, true));
    ASSERT_NO_FATAL_FAILURE(Remember(kAlice, QStringLiteral("10001"), false, true));
    LoginWnd wnd;
    wnd.show();
    ASSERT_EQ(wnd.Account()->text(), kAlice);
    ASSERT_EQ(wnd.Password()->text(), CLoginWnd::kStoredLoginKey);
    QListWidget* list = wnd.List();
    ASSERT_EQ(list->count(), 2);
    CAccountItem* alice = wnd.Row(kAlice);
    CAccountItem* bob = wnd.Row(QStringLiteral("bob"));
    ASSERT_TRUE(alice && bob);
    // The last login is row 0 and the other account is row 1.
    EXPECT_EQ(alice->getItemWidgetIndex(), 0);
    EXPECT_EQ(bob->getItemWidgetIndex(), 1);

    // The row's tool button removes the row.
    alice->findChild<QToolButton*>()->click();
    EXPECT_EQ(list->count(), 1);
    EXPECT_EQ(wnd.Row(kAlice), nullptr);
    // Removal clears the account's qid mapping and its stored q and t.
    EXPECT_EQ(AccountQid(kAlice), QString());
    EXPECT_EQ(UserValue(CConfigMgr::USER_Q, QStringLiteral("10001")), QString());
    EXPECT_EQ(UserValue(CConfigMgr::USER_T, QStringLiteral("10001")), QString());
    // The account text stays but the placeholder password goes, so the login button now asks for a
    // password and sends nothing.
    EXPECT_EQ(wnd.Account()->text(), kAlice);
    EXPECT_TRUE(wnd.Password()->text().isEmpty());

    wnd.Click("btnLogin");
    EXPECT_EQ(wnd.ErrorShown(), QStringLiteral("请输入密码"));
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);

    // The remaining row, picked with the mouse, still fills the inputs.
    wnd.Auto()->setChecked(true);
    QTest::mouseClick(bob, Qt::LeftButton);
    EXPECT_EQ(wnd.Account()->text(), QStringLiteral("bob"));
    EXPECT_EQ(wnd.Password()->text(), CLoginWnd::kStoredLoginKey);
    EXPECT_TRUE(wnd.Remember()->isChecked());
    EXPECT_FALSE(wnd.Auto()->isChecked());
    // Another button's press picks nothing.
    wnd.Type(wnd.Account(), QStringLiteral("x"));
    // A right-button press on the row leaves the typed text unchanged.
    QTest::mouseClick(bob, Qt::RightButton);
    EXPECT_EQ(wnd.Account()->text(), QStringLiteral("x"));

    ASSERT_TRUE(SettleManager());
    // Nothing in this test reached the identity service.
    EXPECT_TRUE(pair.identity->records().empty());
    // The next start lists bob only.
    QMap<QString, _LOGINSTATUS_> listed;
    // Read straight from the store, which is what the next window start lists.
    LoginStore::getUserStatusList(listed);
    EXPECT_EQ(listed.keys(), QStringList{QStringLiteral("bob")});
}

// The drop-down spans the whole box of the account (its icon included), and the rows' delete
// icons lie on the row's own colour.
TEST_F(LoginWndTest, TheDropDownSpansTheAccountBoxAndItsIconsLieOnTheRow) {
    ASSERT_NO_FATAL_FAILURE(Remember(QStringLiteral("bob"), QStringLiteral("10002"), false, true));
    ASSERT_NO_FATAL_FAILURE(Remember(kAlice, QStringLiteral("10001"), false, true));
    LoginWnd wnd;
    wnd.show();
    // The geometry and the grab below need the window exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&wnd));
    auto* combo = Part<QComboBox>(wnd, "comboBoxAccount");
    combo->showPopup();
    // The popup list sits in its own top-level frame.
    QWidget* frame = wnd.List()->window();
    ASSERT_TRUE(frame->isVisible());
    const QWidget* box = Part<QWidget>(wnd, "hWidget_account");
    // Compared in global coordinates: the frame starts at the account box's left edge and is
    // exactly as wide as the box.
    EXPECT_EQ(frame->geometry().left(), box->mapToGlobal(QPoint(0, 0)).x());
    EXPECT_EQ(frame->width(), box->width());
    const QToolButton* remove = wnd.Row(QStringLiteral("bob"))->findChild<QToolButton*>();
    // Beside the round icon: the row's white, not black.
    EXPECT_GT(qGray(frame->grab().toImage().pixel(remove->mapTo(frame, QPoint(2, 2)))), 60);
    combo->hidePopup();
}

TEST_F(LoginWndTest, ThePlaceholderOfAnAccountThatIsNotRememberedAsksForThePassword) {
    ASSERT_NO_FATAL_FAILURE(Remember(kAlice, QStringLiteral("10001"), false, true));
    LoginWnd wnd;
    wnd.show();
    ASSERT_EQ(wnd.Password()->text(), CLoginWnd::kStoredLoginKey);
    // A different account is typed over the remembered one. The placeholder is no password for it,
    // so the login is refused, the field is emptied and nothing is sent.
    wnd.Type(wnd.Account(), QStringLiteral("carol"));
    wnd.Click("btnLogin");
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
    EXPECT_EQ(wnd.ErrorShown(), QStringLiteral("请输入密码"));
    EXPECT_TRUE(wnd.Password()->text().isEmpty());
    ASSERT_TRUE(SettleManager());
    EXPECT_TRUE(pair.identity->records().empty());
}

// --- One login at a time, and cancel ----------------------------------------------------------------

TEST_F(LoginWndTest, ReturnOnTheLoadingPageSendsNothingMore) {
    // Each login request is held, so the window stays on the loading page.
    pair.identityServer.addFault(Hold("/api.php"));
    LoginWnd wnd;
    wnd.show();
    wnd.Type(wnd.Account(), kAlice);
    wnd.Type(wnd.Password(), kSecret);
    QTest::keyClick(&wnd, Qt::Key_Return);
    // Waits until the one login request has reached the service and is held.
    ASSERT_TRUE(pair.identityServer.waitForHeld(1, 30000));
    // Return, Enter and a click while loading must each be ignored.
    QTest::keyClick(&wnd, Qt::Key_Return);
    QTest::keyClick(&wnd, Qt::Key_Enter);
    wnd.Click("btnLogin"); // hidden, but a click must not send either
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_LOADING);
    // A second request would be counted at once, while the first is still held.
    EXPECT_EQ(manager->pendingWorkForTests(), 1);
    EXPECT_EQ(pair.identityServer.heldCount(), 1);
    // Once released, the single login completes, and only one UserIntf.login is recorded.
    pair.identityServer.clearFaults();
    pair.identityServer.releaseHeld();
    ASSERT_TRUE(SettleManager());
    EXPECT_EQ(Count(pair.identity->records(), "UserIntf.login"), 1);
}

TEST_F(LoginWndTest, CancelWhileTheLoginIsHeldStartsNoCore) {
    // The login request is held, so the cancel comes before any reply.
    pair.identityServer.addFault(Hold("/api.php"));
    LoginWnd wnd;
    const int result = ExecAndDo(wnd, [&] {
        wnd.Type(wnd.Account(), kAlice);
        wnd.Type(wnd.Password(), kSecret);
        QTest::keyClick(&wnd, Qt::Key_Return);
        ASSERT_TRUE(pair.identityServer.waitForHeld(1, 30000));
        // Cancel returns to the input page without ending exec().
        wnd.Click("btnCancel");
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
        // The exchange ends though the service holds the request.
        ASSERT_TRUE(SettleManager(10000));
        // Only the held request reached the service.
        EXPECT_EQ(pair.identityServer.requestCount(), 1);
        pair.identityServer.clearFaults();
        pair.identityServer.releaseHeld();
    });
    // The dialog stayed open; the kStillOpen result came from ExecAndDo.
    EXPECT_EQ(result, kStillOpen);
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
    // No status call reached the window, the cloud got no request and no last login was stored, so
    // the core never started.
    EXPECT_TRUE(wnd.calls.empty());
    EXPECT_EQ(pair.cloud.requestCount(), 0);
    EXPECT_TRUE(LoginStore::getLastLoginQID().isEmpty());
}

// Every thread of the pool busy: the login's task waits in the queue when "取消" comes.
TEST_F(LoginWndTest, CancelBeforeTheRequestLeftSendsNothingAndLeavesNoWork) {
    // Every thread of the global pool is taken by a task waiting on `released`, so the login's
    // task cannot start until release.set_value().
    QThreadPool* pool = QThreadPool::globalInstance();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocking{0};
    for (int i = 0; i < pool->maxThreadCount(); ++i) {
        // The shared_future is copied into each task; `blocking` is captured by reference and
        // outlives the tasks because waitForDone() runs before the test returns.
        pool->start([released, &blocking] {
            ++blocking;
            released.wait();
        });
    }
    // Proceeds only once all tasks are running, so the pool has no free thread.
    ASSERT_TRUE(UiWaitFor([&] { return blocking.load() == pool->maxThreadCount(); }));
    LoginWnd wnd;
    wnd.show();
    wnd.Type(wnd.Account(), kAlice);
    wnd.Type(wnd.Password(), kSecret);
    QTest::keyClick(&wnd, Qt::Key_Return);
    // Cancelled while the login's task is still queued.
    wnd.Click("btnCancel");
    release.set_value();
    ASSERT_TRUE(SettleManager());
    // Waits for every pool task, the login's included, before the checks.
    pool->waitForDone();
    EXPECT_TRUE(pair.identity->records().empty());
    EXPECT_TRUE(wnd.calls.empty());
    EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
}

TEST_F(LoginWndTest, CancelAfterTheReplyStartedTheCoreStopsIt) {
    // The core's requests wait until the cancel: it cannot sign in before.
    pair.cloud.addFault(Hold("/intf.php"));
    LoginWnd wnd;
    const int result = ExecAndDo(wnd, [&] {
        wnd.Type(wnd.Account(), kAlice);
        wnd.Type(wnd.Password(), kSecret);
        QTest::keyClick(&wnd, Qt::Key_Return);
        // The reply is handled on this thread: the event loop must run meanwhile.
        ASSERT_TRUE(UiWaitFor([&] { return pair.cloud.heldCount() >= 1; })); // the core runs
        wnd.Click("btnCancel");
        EXPECT_EQ(wnd.currentLoginPage(), LOGINPAGE_INPUT);
        ASSERT_TRUE(SettleManager());
        EXPECT_FALSE(g_LocalStoreMgr.running()); // the core has been stopped
        pair.cloud.clearFaults();
        pair.cloud.releaseHeld();
        // A late code 0 is no login the window waits for.
        wnd.callbackLoginStatus(0, QString());
        // None of the recorded status changes is status 5, so the core stopped before signing in.
        for (const RecordedEvent& event : TakeEvents()) {
            if (event.type == QCEventBase::StatusChanged) {
                EXPECT_NE(int(event.info.status), 5);
            }
        }
    });
    EXPECT_EQ(result, kStillOpen);
    // The manager is back to a first login with no core started.
    EXPECT_TRUE(manager->isFirstLogin());
    EXPECT_FALSE(manager->isCoreStarted());
    EXPECT_EQ(AccountQid(kAlice), QString()); // the choices were not saved
}

// The loading page of another account's login never shows the face picture of the one before.
TEST_F(LoginWndTest, TheLoadingPageShowsNoFaceOfTheAccountBefore) {
    LoginWnd wnd;
    wnd.show();
    QLabel* face = Part<QLabel>(wnd, "label_Userface");
    wnd.Type(wnd.Account(), kAlice);
    wnd.Type(wnd.Password(), kSecret);
    QTest::keyClick(&wnd, Qt::Key_Return);
    // The first login gets as far as the face picture before it is cancelled.
    ASSERT_TRUE(UiWaitFor([face] { return !face->pixmap(Qt::ReturnByValue).isNull(); }));
    wnd.Click("btnCancel");
    ASSERT_TRUE(SettleManager());

    // Held, so the second login stays on the loading page while the label is checked.
    pair.identityServer.addFault(Hold("/api.php"));
    wnd.Type(wnd.Account(), QStringLiteral("bob"));
    QTest::keyClick(&wnd, Qt::Key_Return);
    EXPECT_EQ(Part<QLabel>(wnd, "label_showUserAccount")->text(), QStringLiteral("欢迎~ bob"));
    // The first account's picture is gone from the label.
    EXPECT_TRUE(face->pixmap(Qt::ReturnByValue).isNull());
}

// --- Check boxes, keys and the title bar -------------------------------------------------------------

TEST_F(LoginWndTest, TheCheckBoxesAreCoupledAndTheFieldsRefuseTheAmpersand) {
    LoginWnd wnd;
    wnd.show();
    // Ticking automatic login also ticks remember-password. Unticking remember-password unticks
    // automatic login, and ticking it again leaves automatic login off. Ticking and unticking
    // automatic login leaves remember-password on.
    wnd.Click("checkBox_autologin");
    EXPECT_TRUE(wnd.Auto()->isChecked());
    EXPECT_TRUE(wnd.Remember()->isChecked());
    wnd.Click("checkBox_rememberpwd");
    EXPECT_FALSE(wnd.Remember()->isChecked());
    EXPECT_FALSE(wnd.Auto()->isChecked());
    wnd.Click("checkBox_rememberpwd");
    EXPECT_TRUE(wnd.Remember()->isChecked());
    EXPECT_FALSE(wnd.Auto()->isChecked());
    wnd.Click("checkBox_autologin");
    wnd.Click("checkBox_autologin");
    EXPECT_FALSE(wnd.Auto()->isChecked());
    EXPECT_TRUE(wnd.Remember()->isChecked());

    // '&' is dropped from the account and from the captcha but kept in the password.
    wnd.Type(wnd.Account(), QStringLiteral("a&b"));
    EXPECT_EQ(wnd.Account()->text(), QStringLiteral("ab"));
    wnd.SelectCurrentLoginPage(LOGINPAGE_CAPTCHA);
    wnd.Type(wnd.Captcha(), QStringLiteral("x&y1"));
    EXPECT_EQ(wnd.Captcha()->text(), QStringLiteral("xy1"));
    wnd.Type(wnd.Password(), QStringLiteral("p&w"));
    EXPECT_EQ(wnd.Password()->text(), QStringLiteral("p&w")); // only its digest is sent
}

TEST_F(LoginWndTest, EscapeAndMinimiseLeaveItOpenAndCloseEndsExecWithZero) {
    LoginWnd wnd;
    bool openAfterEscape = false;
    bool openAfterMinimise = false;
    const int result = ExecAndDo(wnd, [&] {
        // Escape does not close the dialog.
        QTest::keyClick(&wnd, Qt::Key_Escape);
        openAfterEscape = wnd.isVisible();
        // Minimising leaves it visible; the close button ends exec() with 0.
        Part<QButtonCustom>(wnd, "btn_min")->click();
        openAfterMinimise = wnd.isVisible();
        Part<QButtonCustom>(wnd, "btn_close")->click();
    });
    EXPECT_TRUE(openAfterEscape);
    EXPECT_TRUE(openAfterMinimise);
    EXPECT_EQ(result, 0);
}

TEST_F(LoginWndTest, DestroyingTheWindowLeavesTheManagersSink) {
    {
        LoginWnd wnd;
    }
    // A report after the window is gone reaches nobody (it used to reach a deleted window).
    manager->AutoLoginIAccount(QStringLiteral("carol"), QStringLiteral("10009"), false, false);
    ASSERT_TRUE(SettleManager());
    // One user-info request shows the report was made, and the empty sink shows it was passed to
    // no recorder.
    EXPECT_EQ(Count(pair.identity->records(), "CommonAccount.getUserInfo"), 1);
    EXPECT_TRUE(sink.calls.empty());
}

} // namespace
