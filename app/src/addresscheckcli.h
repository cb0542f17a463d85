#pragma once

class Settings;
namespace store {
class Database;
}

// "avisora --verificar-enderecos": the address check over every contact, without a window; prints its
// ending. Throws common::Error when it cannot run.
void checkEveryAddress(store::Database &db, const Settings &settings);
