// A program that quits on signals as the application and coredrv do, for the tests of
// QuitOnSignals. It prints "ready" once its handlers are in place. Its quit prints "quitting
// <signal>", then reads its standard input to the end (a quit that lasts as long as the test
// wants), prints "quit" and ends the program with 0.
#include "common/QuitOnSignals.h"

#include <QCoreApplication>

#include <cerrno>
#include <cstdio>

#include <poll.h>
#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!QuitOnSignals([](int signal) {
            std::printf("quitting %d\n", signal);
            std::fflush(stdout);
            // Waits in poll and wakes every 100 ms: ThreadSanitizer runs a signal's handler only
            // when the thread next calls into its runtime (a blocking read would never return).
            pollfd input{STDIN_FILENO, POLLIN, 0};
            char piece[256];
            for (;;) {
                const int ready = ::poll(&input, 1, 100);
                if (ready == 0 || (ready < 0 && errno == EINTR))
                    continue;
                if (ready < 0 || ::read(STDIN_FILENO, piece, sizeof piece) <= 0)
                    break;
            }
            std::printf("quit\n");
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }))
        return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
