#pragma once

class Settings;
namespace store {
class Database;
}

// "avisora --verificar-enderecos": the address check over every contact, without a window. Prints each
// step and the progress as it goes, then the ending and a count per kind of problem. SIGTERM and SIGINT
// stop it at its next stop point, keeping what it found. Throws common::Error when it cannot run, when
// it was stopped, and when no domain could be verified (no DNS answered).
void checkEveryAddress(store::Database &db, const Settings &settings);
