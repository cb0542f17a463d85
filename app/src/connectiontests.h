#pragma once

#include "settings.h"

#include <common/job.h>

#include <QString>

#include <chrono>

// The "Testar" checks of the settings dialog: each tries the values as typed, reaches its server,
// does the smallest thing that proves the values work, and leaves. None sends a message or writes
// to the database. They are jobs: every wait lets the window take its events through the pacer, and
// a check ends at the time limit or soon after a stop request. The summary is "OK - <detail>" when
// the check passed (Concluído), the error when it failed, and no password appears in it.
namespace connectiontests {

// Attach, count CMP_EMAILS, detach.
common::JobResult database(const Settings &settings);
// Connect, STARTTLS as configured, EHLO, AUTH, QUIT.
common::JobResult smtp(const Settings &settings, common::EventPump &events, std::chrono::milliseconds timeLimit);
// Log-in, STAT, QUIT.
common::JobResult pop3(const Settings &settings, common::EventPump &events, std::chrono::milliseconds timeLimit);
// Log-in, CWD BkpEmail, QUIT.
common::JobResult ftp(const Settings &settings, common::EventPump &events, std::chrono::milliseconds timeLimit);

} // namespace connectiontests
