#pragma once

#include <store/sideread.h>

#include <QStringView>


namespace store {

// Addresses one campaign's log holds, read in one pass, so a walk over millions of listed contacts
// that were sent already asks the server nothing for each. It only ever answers "logged": an address
// it does not hold may still be logged (written after the read, or past the rows read), so the caller
// then asks the log itself. Addresses are kept as 128-bit hashes under a seed drawn per process.
class LoggedAddresses {
public:
    // Starts reading up to `rows` log rows of the campaign, and never more than kMaxRows (about half a
    // gigabyte), on a connection and a thread of its own: the program's connection goes on meanwhile.
    static constexpr qint64 kMaxRows = 20'000'000;
    void start(const ConnectionParams &params, int campaign, qint64 rows);
    bool hasEnded() const { return m_read.hasEnded(); }
    bool waitFor(std::chrono::milliseconds time) { return m_read.waitFor(time); }
    // Waits for the read; a read that failed or was stopped keeps what it had read.
    void finish();
    // Asks the server to end the read, and waits for it.
    void stop() { m_read.stop(); }
    // Whether a log row of the campaign holds the address as the server compares it: trailing blanks
    // do not count, letter case does. False while the read runs.
    bool contains(QStringView email) const;
    qsizetype size() const { return m_size; }

private:
    struct Key {
        quint64 a = 0;
        quint64 b = 0;
    };
    // Zeroed slots straight from the kernel, in huge pages where it has them: a lookup is a random
    // access into hundreds of megabytes, and small pages cost a page walk and a fault each.
    class Slots {
    public:
        Slots() = default;
        explicit Slots(size_t size);
        Slots(Slots &&other) noexcept { *this = std::move(other); }
        Slots &operator=(Slots &&other) noexcept;
        ~Slots();
        size_t size() const { return m_size; }
        Key &operator[](size_t i) { return m_keys[i]; }
        const Key &operator[](size_t i) const { return m_keys[i]; }

    private:
        Key *m_keys = nullptr;
        size_t m_size = 0;
    };
    static Key keyOf(QStringView email);
    void insert(Key key);
    void grow();
    qsizetype slotOf(Key key) const;

    Slots m_slots;
    qsizetype m_size = 0;
    bool m_ready = false;
    // Last, so its thread ends before the keys it fills go.
    SideRead m_read;
};

} // namespace store
