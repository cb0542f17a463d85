#include <store/loggedaddresses.h>

#include <QHashFunctions>
#include <QRandomGenerator>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// A key's second half is odd, so an all-zero slot is empty.
bool isEmpty(const auto &k)
{
    return k.a == 0 && k.b == 0;
}

struct Seeds {
    size_t first;
    size_t second;
};

const Seeds &seeds()
{
    static const Seeds s{static_cast<size_t>(QRandomGenerator::system()->generate64()),
                         static_cast<size_t>(QRandomGenerator::system()->generate64())};
    return s;
}

} // namespace

LoggedAddresses::Key LoggedAddresses::keyOf(QStringView email)
{
    while (!email.isEmpty() && email.back() == u' ')
        email.chop(1);
    return {qHash(email, seeds().first), qHash(email, seeds().second) | 1};
}

void LoggedAddresses::start(const ConnectionParams &params, int campaign, qint64 rows)
{
    m_read.stop();
    m_slots.clear();
    m_size = 0;
    m_ready = false;
    rows = std::min(rows, kMaxRows);
    m_read.start(params, [this, campaign, rows](Database &db) {
        auto cursor = db.prepare(u"select EMAIL from CMP_EMAILS_CAMPANHAS where CAMAPNHA = ?"_s).open({campaign});
        Row row;
        for (qint64 n = 0; n < rows && cursor->fetch(row); ++n) {
            if (!row.at(0).isNull())
                insert(keyOf(row.at(0).toString()));
        }
        cursor->close();
    });
}

void LoggedAddresses::finish()
{
    // Without the addresses the log is asked contact by contact, as before the read.
    (void)m_read.join();
    m_ready = true;
}

qsizetype LoggedAddresses::slotOf(Key key) const
{
    const size_t mask = m_slots.size() - 1;
    size_t i = key.a & mask;
    while (true) {
        const Key &k = m_slots[i];
        if (isEmpty(k) || (k.a == key.a && k.b == key.b))
            return static_cast<qsizetype>(i);
        i = (i + 1) & mask;
    }
}

bool LoggedAddresses::contains(QStringView email) const
{
    if (!m_ready || m_size == 0)
        return false;
    const Key key = keyOf(email);
    return !isEmpty(m_slots[slotOf(key)]);
}

void LoggedAddresses::insert(Key key)
{
    if ((m_size + 1) * 10 >= static_cast<qsizetype>(m_slots.size()) * 7)
        grow();
    Key &slot = m_slots[slotOf(key)];
    if (!isEmpty(slot))
        return;
    slot = key;
    ++m_size;
}

void LoggedAddresses::grow()
{
    const size_t size = std::max<size_t>(1024, m_slots.size() * 2);
    std::vector<Key> old = std::exchange(m_slots, std::vector<Key>(size));
    m_size = 0;
    for (const Key &k : old) {
        if (!isEmpty(k))
            insert(k);
    }
}

} // namespace store
