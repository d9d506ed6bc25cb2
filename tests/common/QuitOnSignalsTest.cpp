// A signal while the program quits: the quit goes on to its end, unless Ctrl+C comes twice.
#include "support/SpawnedProcess.h"

#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <ostream>

namespace {

// Each row sends its first signal to start the child's quit, then its second while that quit is
// blocked reading standard input.
struct SignalPairRow {
    const char* name;
    int first;
    int second;
    bool quitEnds; // false: the second signal ends the program at once
};

void PrintTo(const SignalPairRow& row, std::ostream* os) {
    *os << row.name;
}

class QuitOnSignalsTest : public ::testing::TestWithParam<SignalPairRow> {
protected:
    // Reads the child's output until it holds `text`; false when the child ended or 20 s passed.
    bool WaitForOutput(const char* text) {
        // Up to 200 waits of 100 ms each, about 20 s, stopping early if the child ends; the final
        // check catches output that arrived during the last wait.
        for (int i = 0; i < 200 && !child.Output().contains(text); ++i) {
            if (!child.Running())
                break;
            child.WaitForOutput(100);
        }
        return child.Output().contains(text);
    }

    SpawnedProcess child;
};

TEST_P(QuitOnSignalsTest, TheSecondSignalComesDuringTheQuit) {
    const SignalPairRow& row = GetParam();
    ASSERT_TRUE(child.Start(QStringLiteral(NIMBO_QUIT_CHILD_PATH), {}, QProcessEnvironment::systemEnvironment()))
        << qPrintable(child.ErrorText());
    ASSERT_TRUE(WaitForOutput("ready\n")) << child.Output().constData();
    // The first signal is sent only after "ready", so the handlers are in place; the second is
    // sent only after "quitting", so it lands during the quit.
    ASSERT_EQ(::kill(child.Pid(), row.first), 0) << strerror(errno);
    ASSERT_TRUE(WaitForOutput("quitting ")) << child.Output().constData();
    ASSERT_EQ(::kill(child.Pid(), row.second), 0) << strerror(errno);
    // Closing standard input ends the child's read loop. In the SIGINT-twice row it stays open, so
    // only the signal can end the child.
    if (row.quitEnds)
        child.CloseInput(); // the quit may end now
    ASSERT_TRUE(child.WaitForExit(20000)) << child.Output().constData();
    if (row.quitEnds) {
        EXPECT_FALSE(child.Crashed());
        EXPECT_EQ(child.ExitCode(), 0);
        EXPECT_EQ(child.Output(), QByteArray("ready\nquitting ") + QByteArray::number(row.first) + "\nquit\n");
    } else {
        // The child must end by the signal before printing "quit".
        EXPECT_TRUE(child.Crashed()) << child.Output().constData();
        EXPECT_FALSE(child.Output().contains("quit\n"));
    }
}

// Only SIGINT twice ends the child at once. Every other pair, even SIGTERM twice, lets the quit
// finish with exit code 0 and only the first signal's number printed.
INSTANTIATE_TEST_SUITE_P(Pairs, QuitOnSignalsTest,
                         ::testing::Values(SignalPairRow{"TermThenHup", SIGTERM, SIGHUP, true},
                                           SignalPairRow{"HupThenTerm", SIGHUP, SIGTERM, true},
                                           SignalPairRow{"TermTwice", SIGTERM, SIGTERM, true},
                                           SignalPairRow{"TermThenInt", SIGTERM, SIGINT, true},
                                           SignalPairRow{"IntThenHup", SIGINT, SIGHUP, true},
                                           SignalPairRow{"IntTwice", SIGINT, SIGINT, false}),
                         [](const ::testing::TestParamInfo<SignalPairRow>& info) { return info.param.name; });

} // namespace
