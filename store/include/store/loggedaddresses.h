#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <QStringView>

#include <vector>

namespace store {

// Addresses one campaign's log holds, read in one pass, so a walk over millions of listed contacts
// that were sent already asks the server nothing for each. It only ever answers "logged": an address
// it does not hold may still be logged (written after the read, or past the rows read), so the caller
// then asks the log itself. Addresses are kept as 128-bit hashes under a seed drawn per process.
class LoggedAddresses {
public:
    // Reads up to `rows` log rows of the campaign, and never more than kMaxRows (about half a
    // gigabyte), taking the window's events as it goes; a stop ends the read early, with what was
    // read kept.
    static constexpr qint64 kMaxRows = 20'000'000;
    void load(Database &db, int campaign, qint64 rows, common::EventPump &events);
    void clear();
    // Whether a log row of the campaign holds the address as the server compares it: trailing blanks
    // do not count, letter case does.
    bool contains(QStringView email) const;
    qsizetype size() const { return m_size; }

private:
    struct Key {
        quint64 a = 0;
        quint64 b = 0;
    };
    static Key keyOf(QStringView email);
    void insert(Key key);
    void grow();
    qsizetype slotOf(Key key) const;

    std::vector<Key> m_slots;
    qsizetype m_size = 0;
};

} // namespace store
