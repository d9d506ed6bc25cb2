// A program that quits on signals as the application and coredrv do, for the tests of
// QuitOnSignals. It prints "ready" once its handlers are in place. Its quit prints "quitting
// <signal>", then reads its standard input to the end (a quit that lasts as long as the test
// wants), prints "quit" and ends the program with 0.
#include "common/QuitOnSignals.h"

#include <QCoreApplication>

#include <cstdio>

#include <unistd.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!QuitOnSignals([](int signal) {
            std::printf("quitting %d\n", signal);
            std::fflush(stdout);
            char piece[256];
            while (::read(STDIN_FILENO, piece, sizeof piece) > 0) {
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
