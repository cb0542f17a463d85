/*
 * Reads the addresses logged for a campaign on a side thread into a hash set, and tells whether a
 * given address is among them. The set keeps two seeded hashes in place of each text, in one table
 * with linear probing. The reading thread fills it without a lock, so contains answers false until
 * finish has joined that thread and set m_ready.
 */
#include <store/loggedaddresses.h>

#include <QHashFunctions>
#include <QRandomGenerator>

#include <sys/mman.h>

#include <new>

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

// Drawn once per process, so keys can be compared only within one run. The static is initialized
// safely even if two threads come here together.
const Seeds &seeds()
{
    static const Seeds s{static_cast<size_t>(QRandomGenerator::system()->generate64()),
                         static_cast<size_t>(QRandomGenerator::system()->generate64())};
    return s;
}

} // namespace

LoggedAddresses::Slots::Slots(size_t size) : m_size(size)
{
    // An anonymous mapping starts filled with zeros, which makes each slot empty without a loop
    // over them.
    void *p = mmap(nullptr, size * sizeof(Key), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    // Only a hint for fewer address translation misses in a large table, so its result does not
    // matter.
    madvise(p, size * sizeof(Key), MADV_HUGEPAGE);
    m_keys = static_cast<Key *>(p);
}

// Swapping hands the old mapping to the other object, whose destructor unmaps it.
LoggedAddresses::Slots &LoggedAddresses::Slots::operator=(Slots &&other) noexcept
{
    std::swap(m_keys, other.m_keys);
    std::swap(m_size, other.m_size);
    return *this;
}

LoggedAddresses::Slots::~Slots()
{
    if (m_keys)
        munmap(m_keys, m_size * sizeof(Key));
}

// Trailing blanks are dropped before hashing, so an address padded by the database gives the same
// key as the bare one.
LoggedAddresses::Key LoggedAddresses::keyOf(QStringView email)
{
    while (!email.isEmpty() && email.back() == u' ')
        email.chop(1);
    return {qHash(email, seeds().first), qHash(email, seeds().second) | 1};
}

void LoggedAddresses::start(const ConnectionParams &params, int campaign, qint64 rows)
{
    // Joins the earlier reader first, as it might still be writing to the slots cleared below.
    m_read.stop();
    m_slots = {};
    m_size = 0;
    m_ready = false;
    rows = std::min(rows, kMaxRows);
    m_read.start(params, [this, campaign, rows](Database &db) {
        // The server packs the addresses into rows of about a kilobyte, each address behind its length
        // in two bytes: a row costs the client far more than its bytes do.
        auto cursor = db.prepare(u"execute block (CAMPANHA integer = ?, LINHAS bigint = ?) "
                                 "returns (ENDERECOS varchar(1500) character set octets) as "
                                 "declare E varchar(200); "
                                 "begin ENDERECOS = ''; "
                                 "for select first (:LINHAS) EMAIL from CMP_EMAILS_CAMPANHAS "
                                 "where CAMAPNHA = :CAMPANHA and EMAIL is not null into :E do begin "
                                 "if (octet_length(ENDERECOS) > 1000) then begin suspend; ENDERECOS = ''; end "
                                 "ENDERECOS = ENDERECOS || ascii_char(octet_length(E) / 256) || "
                                 "ascii_char(mod(octet_length(E), 256)) || E; end "
                                 "if (ENDERECOS <> '') then suspend; end"_s)
                          .open({campaign, rows});
        // A key waits a few addresses before it goes in, while its slot is brought into the cache.
        constexpr qint64 kAhead = 8;
        Key ahead[kAhead];
        qint64 taken = 0;
        Row row;
        while (cursor->fetch(row)) {
            const QByteArray packed = row.at(0).toByteArray();
            const auto *p = reinterpret_cast<const unsigned char *>(packed.constData());
            const auto *end = p + packed.size();
            while (end - p >= 2) {
                const qsizetype length = p[0] * 256 + p[1];
                p += 2;
                // A length that runs past the end of the row drops the rest of that row instead of
                // reading beyond it.
                if (end - p < length)
                    break;
                const Key key = keyOf(db.codePage().decode(reinterpret_cast<const char *>(p), length));
                p += length;
                if (m_slots.size() > 0)
                    __builtin_prefetch(&m_slots[key.a & (m_slots.size() - 1)], 1);
                // The array is used as a ring: the ninth address comes to place 0, taken is then
                // 9, and the first key goes into the set before it is overwritten.
                Key &at = ahead[taken++ % kAhead];
                if (taken > kAhead)
                    insert(at);
                at = key;
            }
        }
        // The last keys are still waiting here: after 3 addresses places 0 to 2 are filled, after
        // 20 all eight.
        for (qint64 i = 0; i < std::min(taken, kAhead); ++i)
            insert(ahead[i]);
        cursor->close();
    });
}

void LoggedAddresses::finish()
{
    // Without the addresses the log is asked contact by contact, as before the read.
    (void)m_read.join();
    // Set after a failed read too: the addresses taken in before the failure still count as
    // logged.
    m_ready = true;
}

// Returns the key's slot or the empty one where it belongs. The mask needs a power of two as size,
// and the loop needs an empty slot to end. With 1,024 slots, a probe at 1,023 goes on at 0.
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
    // An empty set may have no slots at all, and slotOf must not be called then.
    if (!m_ready || m_size == 0)
        return false;
    const Key key = keyOf(email);
    return !isEmpty(m_slots[slotOf(key)]);
}

void LoggedAddresses::insert(Key key)
{
    // Keeps the table under seven tenths full. With 1,024 slots it grows when 716 keys are held,
    // as 717 * 10 passes 7,168; with no slots the first key makes it grow.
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
    // Starting at 1,024 and doubling keeps the size a power of two. The keys go in again, because
    // their slots depend on the size.
    const size_t size = std::max<size_t>(1024, m_slots.size() * 2);
    const Slots old = std::exchange(m_slots, Slots(size));
    m_size = 0;
    for (size_t i = 0; i < old.size(); ++i) {
        if (!isEmpty(old[i]))
            insert(old[i]);
    }
}

} // namespace store
