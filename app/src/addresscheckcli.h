#pragma once

class Settings;
namespace store {
class Database;
}

#include <QString>

// "avisora --verificar-enderecos [--segmento NOME]": the address check over every contact, or over the
// contacts of the saved segment so named as they are now, without a window. Prints each step and the
// progress as it goes, then the ending and a count per kind of problem. SIGTERM and SIGINT stop it at
// its next stop point, keeping what it found. Throws common::Error when it cannot run (a segment that
// does not exist among them), when it was stopped, and when no domain could be verified (no DNS
// answered).
void checkAddresses(store::Database &db, const Settings &settings, const QString &segment = {});
