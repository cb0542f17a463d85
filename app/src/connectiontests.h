#pragma once

#include "settings.h"

#include <QString>

#include <chrono>
#include <functional>
#include <stop_token>

// The "Testar" checks of the settings dialog: each tries the values as typed, reaches its server,
// does the smallest thing that proves the values work, and leaves. None sends a message or writes
// to the database. Every wait runs the event loop; the checks end at the time limit or soon after a
// stop request.
namespace connectiontests {

struct Outcome {
    bool ok = false;
    // "OK - <detail>" or the error; no password appears in it.
    QString text;
};

struct Limits {
    std::chrono::milliseconds timeLimit{20000};
    std::stop_token stop;
    // Run while a blocking wait goes on (the FTP client's polling loop).
    std::function<void()> onWait;
};

// Attach, count CMP_EMAILS, detach.
Outcome database(const Settings &settings);
// Connect, STARTTLS as configured, EHLO, AUTH, QUIT.
Outcome smtp(const Settings &settings, const Limits &limits);
// Log-in, STAT, QUIT.
Outcome pop3(const Settings &settings, const Limits &limits);
// Log-in, CWD BkpEmail, QUIT.
Outcome ftp(const Settings &settings, const Limits &limits);

} // namespace connectiontests
