/*
 * Runs the driver executable as a child process through SpawnedProcess, sends it text commands on
 * stdin, and turns its stdout into JSON objects one line at a time. ReadLines splits newly arrived
 * bytes at newlines, using m_stdoutUsed to remember how far it got, and appends to m_lines.
 * WaitForLine scans m_lines from m_next, and m_next moves past each line it looks at, so
 * successive waits take lines in order. Pause, Resume and Signal send POSIX signals to the child's
 * pid; Pause also polls /proc until every thread reports the stopped state.
 */
#include "support/CoreDriverProcess.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QThread>

#include <csignal>

CoreDriverProcess::~CoreDriverProcess() {
    Kill();
}

void CoreDriverProcess::Kill() {
    m_process.Kill();
}

bool CoreDriverProcess::Signal(int signal) {
    // Running is checked first, so an ended driver yields false without any kill call.
    return m_process.Running() && ::kill(m_process.Pid(), signal) == 0;
}

namespace {

// Whether every thread of `pid` has stopped (state "T" in its stat line).
bool AllThreadsStopped(qint64 pid) {
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    const QStringList threads = QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // An empty or unreadable task folder counts as not stopped, so Pause keeps polling until its
    // deadline.
    if (threads.isEmpty())
        return false;
    for (const QString& thread : threads) {
        QFile stat(tasks + QLatin1Char('/') + thread + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // a thread that ended meanwhile
        const QByteArray line = stat.readAll();
        const int end = line.lastIndexOf(')'); // after the command name, which may hold blanks
        // The state letter sits two bytes after the last ')', past one blank: in "123 (coredrv) T
        // 1", end is 12 and mid(14, 1) is "T".
        if (end < 0 || line.mid(end + 2, 1) != "T")
            return false;
    }
    return true;
}

} // namespace

bool CoreDriverProcess::Pause() {
    const pid_t pid = m_process.Pid();
    if (!m_process.Running() || ::kill(pid, SIGSTOP) != 0)
        return false;
    // The signal reaches the threads on their own time: they may run on for a moment.
    for (QDeadlineTimer deadline(10000); !deadline.hasExpired(); QThread::yieldCurrentThread()) {
        if (AllThreadsStopped(pid))
            return true;
    }
    // Reached after 10000 ms with some thread still running; SIGSTOP has already been sent either
    // way.
    return false;
}

bool CoreDriverProcess::Resume() {
    return m_process.Running() && ::kill(m_process.Pid(), SIGCONT) == 0;
}

bool CoreDriverProcess::Start(const QString& home, const QString& workDir) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        environment.remove(QString::fromLatin1(name));
    // The driver gets no arguments and reads its commands from stdin.
    return m_process.Start(QStringLiteral(NIMBO_COREDRV_PATH), QStringList(), environment, workDir);
}

void CoreDriverProcess::Send(const QString& line) {
    m_process.Write(line.toUtf8() + '\n');
}

void CoreDriverProcess::CloseInput() {
    m_process.CloseInput();
}

void CoreDriverProcess::ReadLines() {
    const QByteArray& out = m_process.Output();
    // Only complete lines are taken: for output "a\nb" one line is parsed, m_stdoutUsed becomes 2,
    // and "b" waits until its newline arrives.
    for (int end = out.indexOf('\n', m_stdoutUsed); end >= 0; end = out.indexOf('\n', m_stdoutUsed)) {
        // A line that is not a JSON object is kept as an empty object: no match finds it.
        m_lines.push_back(QJsonDocument::fromJson(out.mid(m_stdoutUsed, end - m_stdoutUsed)).object());
        m_stdoutUsed = end + 1;
    }
}

bool CoreDriverProcess::WaitForLine(const std::function<bool(const QJsonObject&)>& match, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        ReadLines();
        for (; m_next < m_lines.size(); ++m_next) {
            if (match(m_lines[m_next])) {
                // Advancing before returning makes the next call start after the matched line;
                // lines that did not match are passed over for good.
                ++m_next;
                return true;
            }
        }
        // Output is read before this check, so lines written just before the driver exited can
        // still match.
        if (!m_process.Running() || deadline.hasExpired())
            return false;
        // Clamped to at least 1 ms, so a remainingTime of 0 or -1 is never passed on.
        m_process.WaitForOutput(int(std::max<qint64>(1, deadline.remainingTime())));
    }
}

bool CoreDriverProcess::WaitForExit(int timeoutMs) {
    const bool ended = m_process.WaitForExit(timeoutMs);
    // Reads what the driver wrote before exiting, so Lines() holds its final output.
    ReadLines();
    return ended;
}

QString CoreDriverProcess::Output() const {
    return QString::fromUtf8(m_process.Output()) + QStringLiteral("--- stderr ---\n") +
           QString::fromUtf8(m_process.Errors());
}
