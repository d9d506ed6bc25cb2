#include "support/StandInAccounts.h"

#include "support/StandInApi.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Members = std::vector<std::pair<const char*, std::string>>;

// A JSON object of members whose values are JSON text already.
std::string Object(const Members& members) {
    // Until the first member is added, text holds only "{", so size() > 1 tells whether a comma is
    // needed. Keys go in unescaped and values as given, so values must already be JSON. Example:
    // {"a","1"},{"b","\"x\""} gives {"a":1,"b":"x"}.
    std::string text = "{";
    for (const auto& [key, value] : members)
        text += (text.size() > 1 ? ",\"" : "\"") + std::string(key) + "\":" + value;
    return text + "}";
}

// `length` letters and digits from the system's random source: tokens, keys and IVs must not be
// guessable from earlier ones, nor repeat across runs.
std::string RandomText(size_t length) {
    // The alphabet has 62 characters; sizeof also counts the terminating zero, hence the "- 1"
    // below.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<unsigned char> bytes(length);
    // RAND_bytes returns 1 only on success.
    if (RAND_bytes(bytes.data(), int(length)) != 1)
        std::abort(); // no randomness: nothing the stand-in hands out could be trusted
    std::string text;
    for (const unsigned char byte : bytes)
        text += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return text;
}

// Keeps letters, digits and "-._~" as they are and writes every other byte as "%" plus two
// uppercase hex digits: a space becomes "%20" and "a/b" becomes "a%2Fb". The 4-byte buffer holds
// "%", two digits and the terminator.
std::string PercentEncode(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Empty text is not all digits, so an empty eid always goes out as the JSON string "".
bool AllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const char* ListKey(EnterpriseKind kind) {
    switch (kind) {
    case EnterpriseKind::Owner:
        return "owner";
    case EnterpriseKind::Member:
        return "member";
    case EnterpriseKind::Overdue:
        return "overdue";
    case EnterpriseKind::NotPay:
        return "not_pay";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

long long SecondsSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every client of the stand-in is on this machine.
constexpr unsigned long long kLoopbackAddress = 0x7f000001;

} // namespace

// operator[] default-constructs the Account for a new qid; only its user is assigned, so login
// count and last login time also survive a replace.
void StandInAccounts::add(const StandInUser& user) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_accounts[user.qid].user = user;
}

bool StandInAccounts::addEnterprise(const std::string& qid, EnterpriseKind kind,
                                    const StandInEnterprise& enterprise) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_accounts.find(qid);
    if (it == m_accounts.end())
        return false;
    auto& list = it->second.enterprises;
    // The erase searches every kind, so re-adding [A owner, B member] with A as member gives [B
    // member, A member]: A moves to the end in its new list.
    list.erase(
        std::remove_if(list.begin(), list.end(),
                       [&enterprise](const auto& entry) { return entry.second.eid == enterprise.eid; }),
        list.end());
    list.emplace_back(kind, enterprise);
    return true;
}

bool StandInAccounts::setSpace(const std::string& qid, unsigned long long used, unsigned long long total,
                               unsigned long long entUsed, unsigned long long entTotal) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_accounts.find(qid);
    if (it == m_accounts.end())
        return false;
    StandInUser& user = it->second.user;
    user.usedSize = used;
    user.totalSize = total;
    user.entUsedSize = entUsed;
    user.entTotalSize = entTotal;
    return true;
}

bool StandInAccounts::setMaxFileSize(const std::string& qid, unsigned long long bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_accounts.find(qid);
    if (it == m_accounts.end())
        return false;
    it->second.user.maxFileSize = bytes;
    return true;
}

bool StandInAccounts::expireToken(const std::string& qid) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_accounts.find(qid);
    // With no session left, SessionAccountLocked matches nothing, so every method except the login
    // answers 2006.
    if (it == m_accounts.end() || it->second.sessions.empty())
        return false;
    it->second.sessions.clear();
    it->second.lastDevice.clear();
    return true;
}

StandInSession StandInAccounts::session(const std::string& qid) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_accounts.find(qid);
    if (it == m_accounts.end())
        return StandInSession();
    // Looks up only the device of the latest login; an empty session comes back when that device
    // has no session any more.
    const auto last = it->second.sessions.find(it->second.lastDevice);
    return last == it->second.sessions.end() ? StandInSession() : last->second;
}

// The session is copied while m_lock is held because the pointer points into m_accounts, which
// other threads may change once the lock is released.
StandInSession StandInAccounts::sessionOf(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    const StandInSession* session = nullptr;
    SessionAccountLocked(request, &session);
    return session ? *session : StandInSession();
}

// Not under m_lock: the tree is asked directly.
unsigned StandInAccounts::bumpVersion(unsigned by) {
    m_tree.bumpVersion(by);
    return m_tree.version();
}

unsigned StandInAccounts::version() const {
    return m_tree.version();
}

bool StandInAccounts::hasSession(const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(m_lock);
    return SessionAccountLocked(request) != nullptr;
}

void StandInAccounts::setServerTime(long long msOfDay) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_serverTimeMs = msOfDay;
}

void StandInAccounts::setNumbersAsText(bool asText) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_numbersAsText = asText;
}

bool StandInAccounts::Answer(const RecordedRequest& request, const std::string& siteUrl, ApiAnswer& answer) {
    // Other methods return false before m_lock is taken and leave `answer` untouched.
    const std::string method = request.queryArg("method");
    if (method != "User.login" && method != "User.getUserDetail" && method != "User.getVersion" &&
        method != "Enterprise.getListByUser" && method != "User.getJumpUrl")
        return false;
    // The one lock covers the lookup and the whole reply, so the account and session pointers stay
    // valid and no setter can change the state halfway through.
    std::lock_guard<std::mutex> lock(m_lock);
    if (method == "User.login") {
        answer = LoginLocked(request);
        return true;
    }
    const StandInSession* session = nullptr;
    const Account* account = SessionAccountLocked(request, &session);
    // SessionAccountLocked sets `session` whenever it returns an account, so the dereferences
    // below are safe.
    if (!account)
        answer = ApiAnswer::Error(kStandInTokenExpired, "token expired");
    else if (method == "User.getUserDetail")
        answer = ApiAnswer::Data(UserDetailLocked(*account, *session));
    else if (method == "User.getVersion")
        answer = ApiAnswer::Data(VersionLocked());
    else if (method == "Enterprise.getListByUser")
        answer = ApiAnswer::Data(EnterpriseListLocked(*account));
    else
        answer = ApiAnswer::Data(JumpUrlLocked(request, siteUrl));
    return true;
}

ApiAnswer StandInAccounts::LoginLocked(const RecordedRequest& request) {
    // An empty q or t cookie is refused even when the stored pair is empty, so an account without
    // credentials can never log in.
    const auto it = m_accounts.find(request.queryArg("qid"));
    const std::string q = request.cookie("q");
    const std::string t = request.cookie("t");
    if (it == m_accounts.end() || q.empty() || t.empty() || q != it->second.user.q || t != it->second.user.t)
        return ApiAnswer::Error(kStandInLoginRefused, "invalid login");
    Account& account = it->second;

    // The enterprise asked for when the account stands in it, else its first owned, else its first.
    const std::string wanted = request.queryArg("eid");
    const StandInEnterprise* chosen = nullptr;
    for (const auto& [kind, enterprise] : account.enterprises) {
        if (!wanted.empty() && enterprise.eid == wanted) {
            chosen = &enterprise;
            break;
        }
        if (!chosen && kind == EnterpriseKind::Owner)
            chosen = &enterprise;
    }
    if (!chosen && !account.enterprises.empty())
        chosen = &account.enterprises.front().second;

    // One session per device: a device's new login replaces its own former one only.
    const std::string device = request.queryArg("devid");
    // operator[] creates the device's entry on its first login. Later logins overwrite all four
    // fields, so that device's earlier token stops matching.
    StandInSession& session = account.sessions[device];
    account.lastDevice = device;
    session.eid = chosen ? chosen->eid : std::string();
    session.token = RandomText(32);
    session.key = RandomText(32);
    session.iv = RandomText(16);
    ++account.loginCount;
    account.lastLoginTime = SecondsSinceEpoch();

    // With numbers sent as JSON numbers, eid "1234" goes out as 1234, while "e12" stays the string
    // "e12".
    const bool eidAsNumber = !m_numbersAsText && AllDigits(session.eid);
    return ApiAnswer::Data(Object({{"qid", StandInApi::JsonString(account.user.qid)},
                                   {"eid", eidAsNumber ? session.eid : StandInApi::JsonString(session.eid)},
                                   {"token", StandInApi::JsonString(session.token)},
                                   {"key", StandInApi::JsonString(session.key)},
                                   {"iv", StandInApi::JsonString(session.iv)}}));
}

// Tries each device's session in device-id order. An empty session token never matches, even
// against an empty cookie. The "eid" argument must equal that session's eid, so a valid token sent
// with another enterprise is refused.
StandInAccounts::Account* StandInAccounts::SessionAccountLocked(const RecordedRequest& request,
                                                                const StandInSession** found) {
    const auto it = m_accounts.find(request.queryArg("qid"));
    if (it == m_accounts.end())
        return nullptr;
    const std::string token = request.cookie("token");
    for (const auto& [device, session] : it->second.sessions) {
        if (!session.token.empty() && token == session.token && request.queryArg("eid") == session.eid) {
            if (found)
                *found = &session;
            return &it->second;
        }
    }
    return nullptr;
}

// Example: 42 becomes "42" (quoted) by default, or the bare 42 after setNumbersAsText(false).
std::string StandInAccounts::NumberLocked(unsigned long long value) const {
    const std::string digits = std::to_string(value);
    return m_numbersAsText ? "\"" + digits + "\"" : digits;
}

std::string StandInAccounts::UserDetailLocked(const Account& account, const StandInSession& session) const {
    const StandInUser& user = account.user;
    const auto text = [](const std::string& value) { return StandInApi::JsonString(value); };
    // Bool fields such as isAdmin reach NumberLocked as 0 or 1.
    const auto number = [this](unsigned long long value) { return NumberLocked(value); };
    return Object({{"eid", text(session.eid)},
                   {"uid", text(user.uid)},
                   {"qid", text(user.qid)},
                   {"name", text(user.name)},
                   {"phone", text(user.phone)},
                   {"email", text(user.email)},
                   {"active_time", number(account.lastLoginTime)},
                   {"active_ip", number(kLoopbackAddress)},
                   {"last_login_time", number(account.lastLoginTime)},
                   {"last_login_ip", number(kLoopbackAddress)},
                   {"login_count", number(account.loginCount)},
                   {"max_file_size", number(user.maxFileSize)},
                   {"max_del_count", number(user.maxDelCount)},
                   {"used_size", number(user.usedSize)},
                   {"total_size", number(user.totalSize)},
                   {"e_used_size", number(user.entUsedSize)},
                   {"e_total_size", number(user.entTotalSize)},
                   {"version", number(m_tree.version())},
                   {"count_node", number(m_tree.nodeCount())},
                   {"is_admin", number(user.isAdmin)},
                   {"headimage", text(user.headimage)},
                   {"has_dravel", number(user.hasDravel)},
                   {"file_extentions", text(user.fileExtentions)},
                   {"edit_status", number(user.editStatus)},
                   {"online_service", text(user.onlineService)},
                   {"public_notice", text(user.publicNotice)},
                   {"public_popup_window", text(user.publicPopupWindow)},
                   {"public_resident_bar", text(user.publicResidentBar)},
                   {"is_person", number(user.isPerson)},
                   {"is_switch", number(user.isSwitch)},
                   {"is_person_with_member", number(user.isPersonWithMember)},
                   {"hide_module", text(user.hideModule)}});
}

std::string StandInAccounts::VersionLocked() const {
    // 86,400,000 ms per day. The system clock's epoch milliseconds modulo a day give the time
    // since midnight UTC: 1,000,000,000,000 leaves 6,400,000, which is 01:46:40.
    constexpr long long kDayMs = 24LL * 3600 * 1000;
    long long msOfDay = m_serverTimeMs;
    if (msOfDay < 0) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        msOfDay = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % kDayMs;
    }
    return Object({{"ver", NumberLocked(m_tree.version())}, {"server_time", NumberLocked(msOfDay)}});
}

std::string StandInAccounts::EnterpriseListLocked(const Account& account) const {
    Members lists;
    unsigned owned = 0;
    // The four lists always go out in this fixed order, an empty one as "[]".
    for (const EnterpriseKind kind :
         {EnterpriseKind::Owner, EnterpriseKind::Member, EnterpriseKind::Overdue, EnterpriseKind::NotPay}) {
        std::string items;
        for (const auto& [itemKind, enterprise] : account.enterprises) {
            if (itemKind != kind)
                continue;
            // A bool adds 0 or 1, so owned counts the owner items only.
            owned += kind == EnterpriseKind::Owner;
            items += (items.empty() ? "" : ",") + Object({{"eid", StandInApi::JsonString(enterprise.eid)},
                                                          {"name", StandInApi::JsonString(enterprise.name)},
                                                          {"is_vip", NumberLocked(enterprise.isVip)}});
        }
        lists.emplace_back(ListKey(kind), "[" + items + "]");
    }
    lists.emplace_back("max_num_created_ent", NumberLocked(account.user.maxCreatedEnterprises));
    // Sent as 0 or 1: with a maximum of 1 and one owned enterprise, 1 < 1 is false, so it sends 0.
    lists.emplace_back("can_create_more", NumberLocked(owned < account.user.maxCreatedEnterprises));
    return Object(lists);
}

// Cookies are taken in the request's cookie order, each pair followed by "&" so "ticket=" can
// follow directly. Cookies a=1, token=x and b="x y" give "a=1&b=x%20y&ticket=" plus 16 random
// characters.
std::string StandInAccounts::JumpUrlLocked(const RecordedRequest& request, const std::string& siteUrl) const {
    std::string query;
    for (const auto& [name, value] : request.cookies) {
        if (name != "token" && name != "q" && name != "t")
            query += PercentEncode(name) + "=" + PercentEncode(value) + "&";
    }
    return Object(
        {{"jump_url", StandInApi::JsonString(siteUrl + "/jump?" + query + "ticket=" + RandomText(16))}});
}
