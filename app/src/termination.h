#pragma once

#include <functional>
#include <memory>

// Turns SIGTERM, SIGINT and SIGHUP into a call on the event loop, so a session that ends the program
// ends it like closing the window (pending work committed). The database client library otherwise
// takes these signals itself: it drops the connection and leaves the program running.
// The previous handlers come back when the returned object goes.
class TerminationSignals {
public:
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals &) = delete;
    TerminationSignals &operator=(const TerminationSignals &) = delete;

    static std::unique_ptr<TerminationSignals> install(std::function<void()> onSignal);

private:
    struct Impl;
    explicit TerminationSignals(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// What the program does on a termination signal: remember it, close every window (an open dialog
// returns as if cancelled) and leave the event loop.
void requestTermination();
// Only remembers the signal, for a window that stops its running operation and closes by itself.
void markTerminationRequested();
bool terminationRequested();
// Forgets a signal: for a test process that runs several windows one after the other.
void clearTerminationRequest();

// Thrown where a dialog returns because the program is ending: the command it belongs to is abandoned
// with nothing more stored, and no error box is shown for it.
struct OperationAbandoned {};

// After a dialog returned: abandons the command when the program is ending.
void abandonIfTerminating();
