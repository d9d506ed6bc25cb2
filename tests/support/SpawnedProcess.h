#pragma once
// A child process of a test, started with posix_spawn, with pipes to its standard channels.
//
// Why not QProcess: Qt 5 starts its child with a raw clone (CLONE_PIDFD) that the thread sanitizer
// does not see. The child then runs intercepted calls (close, dup2, sigaction) on a copy of the
// sanitizer's state taken while other threads of the test may hold its internal locks, and can
// block forever before its exec. posix_spawn's child runs only libc's own code until the exec.
//
// Not thread-safe: one test thread drives it. The destructor kills a child that still runs.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;

    // Starts `program` with `arguments` and `environment`, in `workDir` unless it is empty. With
    // `mergeOutput` the child's standard error goes into its standard output. False, with the OS's
    // reason in ErrorText(), when it could not be started.
    bool Start(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
               const QString& workDir = QString(), bool mergeOutput = false);

    // Writes all of `bytes` to the child's standard input; false when it no longer reads it.
    bool Write(const QByteArray& bytes);
    void CloseInput();

    // Reads what the child wrote, waiting up to `timeoutMs` for some output or for its end.
    void WaitForOutput(int timeoutMs);
    // True when the child ended within `timeoutMs`; everything it wrote has been read then.
    bool WaitForExit(int timeoutMs);
    // SIGKILL, then waits until it is gone.
    void Kill();

    bool Running() const { return m_pid > 0 && !m_exited; }
    pid_t Pid() const { return m_pid; }
    // Of a child that ended: its exit code, or whether a signal ended it.
    int ExitCode() const;
    bool Crashed() const;
    int TermSignal() const; // the signal that ended it, 0 for none

    const QByteArray& Output() const { return m_output; } // all of it so far
    const QByteArray& Errors() const { return m_errors; } // empty with `mergeOutput`
    QString ErrorText() const { return m_errorText; }

private:
    // Reads what is there now from every open output pipe, and reaps the child once it ended.
    void ReadAvailable();
    void Reap(int options);
    void CloseAll();

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_exited = false;
    int m_status = 0;
    QByteArray m_output;
    QByteArray m_errors;
    QString m_errorText;
};
