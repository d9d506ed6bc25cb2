#pragma once
// A program asked to stop by SIGTERM, SIGINT or SIGHUP (the session ends, kill, Ctrl+C) leaves by
// its normal quit path, so that the core stops and saves its files as when the user quits. The
// handler only writes the signal's number to a pipe, all a handler may safely do; a socket notifier
// on the pipe's other end calls `quit` in the event loop of the thread that installed it.
//
// Once a quit has begun, later SIGTERM and SIGHUP are ignored: a session's end may send SIGHUP
// right after SIGTERM, and a quit cut short loses what it saves. Only a second SIGINT after a first
// one (Ctrl+C pressed twice) ends the process at once, by SIGINT's default action.
//
// Call once, from the thread whose event loop is to run `quit` (the main thread), once the
// application object exists. False when the pipe could not be made (the signals keep their action).

#include <functional>

bool QuitOnSignals(std::function<void(int signal)> quit);
