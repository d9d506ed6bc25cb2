/*
 * Runs a child program through posix_spawnp with its standard input, output and error on pipes
 * (error joined to output when asked), and follows its end through a pidfd. ReadAvailable reaps
 * without blocking, then drains both non-blocking pipes into m_output and m_errors. WaitForOutput
 * and WaitForExit poll the pipes and the pidfd together, so that new bytes or the child's end both
 * wake them. Reap records the wait status once, and ExitCode, Crashed and TermSignal read it. Kill
 * sends SIGKILL, reaps and takes what is left in the pipes; the destructor kills and closes every
 * descriptor.
 */
#include "support/SpawnedProcess.h"

#include <QDeadlineTimer>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Leaves `fd` at -1, so closing the same member again does nothing; Drain and CloseAll rely on
// that.
void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Null-terminated pointers into `strings`, which must outlive them.
std::vector<char*> Pointers(std::vector<QByteArray>& strings) {
    // The child's argv and envp: each entry points into a QByteArray's own buffer, so `strings`
    // must stay unchanged until the spawn.
    std::vector<char*> pointers;
    for (QByteArray& string : strings)
        pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Appends what `fd` holds now to `into`; closes it at its end.
void Drain(int& fd, QByteArray& into) {
    char buffer[65536];
    // Reads until EAGAIN (nothing more for now) or until end of file or an error, which closes
    // `fd`; a closed `fd` skips the loop on later calls.
    while (fd >= 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0)
            into.append(buffer, int(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else if (got < 0 && errno == EAGAIN)
            return;
        else
            CloseFd(fd);
    }
}

} // namespace

SpawnedProcess::~SpawnedProcess() {
    Kill();
    CloseAll();
}

bool SpawnedProcess::Start(const QString& program, const QStringList& arguments,
                           const QProcessEnvironment& environment, const QString& workDir, bool mergeOutput) {
    // `err` stays {-1, -1} when output is merged, so m_err is then -1 and later steps check it.
    int in[2], out[2], err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        (!mergeOutput && ::pipe2(err, O_CLOEXEC) != 0)) {
        m_errorText = QString::fromLocal8Bit(strerror(errno));
        return false; // a test's few descriptors are not worth closing one by one here
    }
    std::vector<QByteArray> argStrings{QFile::encodeName(program)};
    for (const QString& argument : arguments)
        argStrings.push_back(argument.toLocal8Bit());
    std::vector<QByteArray> envStrings;
    for (const QString& entry : environment.toStringList())
        envStrings.push_back(entry.toLocal8Bit());
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);
    const QByteArray dir = QFile::encodeName(workDir);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO); // dup2 clears close-on-exec
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // With `mergeOutput` the child's standard error is the output pipe too, so both reach m_output
    // in the order written.
    posix_spawn_file_actions_adddup2(&actions, mergeOutput ? out[1] : err[1], STDERR_FILENO);
    if (!dir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    // The child starts with no signal blocked or ignored, whatever the test's threads do.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int failed = posix_spawnp(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    ::close(in[0]);
    ::close(out[1]);
    // The parent's copies of the child's ends are closed, so that reading m_out sees end of file
    // once the child closes its own.
    if (err[1] >= 0)
        ::close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    // posix_spawnp returns an error number instead of setting errno, hence strerror(failed).
    if (failed != 0) {
        m_pid = -1;
        m_errorText = QString::fromLocal8Bit(strerror(failed));
        CloseAll();
        return false;
    }
    // The syscall itself: this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
    m_pidFd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    // Without a pidfd the waits could not wake at the child's end, so the child is killed and the
    // start fails.
    if (m_pidFd < 0) {
        m_errorText = QStringLiteral("pidfd_open: ") + QString::fromLocal8Bit(strerror(errno));
        Kill();
        CloseAll();
        return false;
    }
    ::fcntl(m_out, F_SETFL, O_NONBLOCK);
    if (m_err >= 0)
        ::fcntl(m_err, F_SETFL, O_NONBLOCK);
    return true;
}

bool SpawnedProcess::Write(const QByteArray& bytes) {
    // A child that closed its input raises SIGPIPE, which would end the test: hold it on this
    // thread and take it back before letting it through.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // After CloseInput m_in is -1 and Write fails without writing.
    bool ok = m_in >= 0;
    for (qsizetype done = 0; ok && done < bytes.size();) {
        const ssize_t wrote = ::write(m_in, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote > 0)
            done += wrote;
        else if (!(wrote < 0 && errno == EINTR))
            ok = false;
    }
    // The SIGPIPE left pending by the failed write is taken with a zero timeout, so restoring the
    // old mask does not deliver it.
    if (!ok && errno == EPIPE) {
        const timespec now{0, 0};
        sigtimedwait(&pipe, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void SpawnedProcess::CloseInput() {
    CloseFd(m_in);
}

void SpawnedProcess::Reap(int options) {
    // Reaps at most once; once the status is recorded the pid is no longer waited on.
    if (m_pid <= 0 || m_exited)
        return;
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(m_pid, &status, options);
    while (got < 0 && errno == EINTR);
    // With WNOHANG waitpid gives 0 while the child runs; only a match records the status.
    if (got == m_pid) {
        m_exited = true;
        m_status = status;
    }
}

void SpawnedProcess::ReadAvailable() {
    // Reaped first: what a child that has ended wrote is all in the pipes by then.
    Reap(WNOHANG);
    Drain(m_out, m_output);
    Drain(m_err, m_errors);
}

void SpawnedProcess::WaitForOutput(int timeoutMs) {
    // When the first read already brought bytes or the child has ended, it returns without
    // polling.
    const int had = m_output.size() + m_errors.size();
    ReadAvailable();
    if (m_output.size() + m_errors.size() != had || !Running())
        return;
    // With merged output m_err is -1, and poll ignores negative descriptors; the pidfd turns
    // readable when the child ends.
    pollfd fds[] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
    if (::poll(fds, 3, timeoutMs) > 0)
        ReadAvailable();
}

bool SpawnedProcess::WaitForExit(int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        ReadAvailable();
        // m_pid > 0 tells a child that ended apart from a start that failed.
        if (!Running())
            return m_pid > 0;
        if (deadline.hasExpired())
            return false;
        pollfd fds[] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}, {m_pidFd, POLLIN, 0}};
        ::poll(fds, 3, int(deadline.remainingTime()));
    }
}

void SpawnedProcess::Kill() {
    if (!Running())
        return;
    ::kill(m_pid, SIGKILL);
    // A blocking wait: the killed child ends, and its status is recorded.
    Reap(0);
    ReadAvailable();
}

int SpawnedProcess::ExitCode() const {
    // -1 while not reaped, or when a signal ended the child.
    return m_exited && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool SpawnedProcess::Crashed() const {
    return m_exited && WIFSIGNALED(m_status);
}

int SpawnedProcess::TermSignal() const {
    return Crashed() ? WTERMSIG(m_status) : 0;
}

// Each descriptor goes to -1, so the destructor's call after a failed start closes nothing twice.
void SpawnedProcess::CloseAll() {
    CloseFd(m_in);
    CloseFd(m_out);
    CloseFd(m_err);
    CloseFd(m_pidFd);
}
