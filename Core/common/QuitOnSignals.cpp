#include "common/QuitOnSignals.h"

#include "common/TsanAnnotations.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1}; // set once, before the handler is installed
// The signal that began the quit, 0 before: the first handler to set it wins, on whatever thread.
std::atomic<int> g_quitSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written by the signal handler");

void OnSignal(int signal) {
    int first = 0;
    if (g_quitSignal.compare_exchange_strong(first, signal)) {
        const int saved = errno;
        const unsigned char number = static_cast<unsigned char>(signal);
        if (::write(g_pipe[1], &number, 1) < 0) {
            // Only the first signal is written: the pipe never fills.
        }
        errno = saved;
        return;
    }
    if (signal == SIGINT && first == SIGINT) {
        // Ctrl+C a second time: the person wants out now. SIGINT is blocked while this handler
        // runs, so the one raised here ends the process by the default action as it returns.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGINT, &action, nullptr);
        ::raise(SIGINT);
    }
}

} // namespace

bool QuitOnSignals(std::function<void(int signal)> quit) {
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, quit = std::move(quit)] {
        unsigned char number = 0;
        if (::read(g_pipe[0], &number, 1) != 1)
            return;
        notifier->setEnabled(false); // one quit: the handler writes only the first signal
        quit(number);
    });
#ifdef NIMBO_TSAN_BUILD
    // ThreadSanitizer runs a handler only when the thread that took the signal next calls into its
    // runtime: a signal that comes as the event loop enters poll would wait there for some other
    // event. A wake-up every 100 ms lets it run.
    auto* wake = new QTimer(notifier);
    QObject::connect(wake, &QTimer::timeout, wake, [] {});
    wake->start(100);
#endif
    struct sigaction action {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int each : kSignals)
        ::sigaction(each, &action, nullptr);
    return true;
}
