/*
 * Lists the rows of a query while reading them from the server bit by bit, keeping each row as
 * packed bytes in large blocks and decoding a field when it is asked for. open runs the statement
 * and fetches one row; next, moveTo and last fetch further rows as the position needs them. A
 * campaign number, kept beside the bytes, is served as one extra last column. Rows written to are
 * noted with markChanged or markAllChanged, and refreshChanged later reads them again and puts the
 * new bytes in their place.
 */
#include <store/listing.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace store {

// "12 - Natal" gives 12; a text that starts with a blank or a letter is refused, and so is a run
// of digits that does not fit an int.
int campaignNumber(const QString &campaignText)
{
    // All the leading digits: by the first one alone, campaign 12 would share campaign 1's log.
    qsizetype digits = 0;
    while (digits < campaignText.size() && campaignText.at(digits) >= u'0' && campaignText.at(digits) <= u'9')
        ++digits;
    if (digits == 0)
        throw common::Error(
            u"Campanha: \"%1\" não começa com o número da campanha (algarismos de 0 a 9)"_s.arg(campaignText));
    bool ok = false;
    const int number = campaignText.left(digits).toInt(&ok);
    if (!ok)
        throw common::Error(u"Campanha: \"%1\" começa com um número grande demais"_s.arg(campaignText));
    return number;
}

Listing::Listing(Database &db, QObject *parent) : DataSet(parent), CursorHolder(db), m_db(db) {}

Listing::~Listing() = default;

void Listing::requireOpen() const
{
    if (!m_open)
        throw DbError(closedDataSetMessage());
}

// Reaching the end drops cursor and statement, so later calls return false at once without asking
// the server.
bool Listing::fetchOne()
{
    if (!m_cursor)
        return false;
    std::optional<Kept> row = keepNext(*m_cursor);
    if (!row) {
        m_cursor.reset();
        m_statement.reset();
        return false;
    }
    // A number given to setCampaign wins over the source, which is otherwise asked anew for each
    // row.
    row->campaign = m_campaign ? *m_campaign : campaignNumber(m_campaignSource ? m_campaignSource() : QString());
    m_rows.append(*row);
    return true;
}

// Appends the packed row to the current block and returns where it lies: with 300 bytes in the
// block, a row of 120 becomes offset 300, size 120. The campaign 0 is for the caller to fill.
std::optional<Listing::Kept> Listing::keepNext(Cursor &cursor)
{
    QByteArray &block = spareBlock();
    const qsizetype at = block.size();
    if (!cursor.fetchPacked(block))
        return std::nullopt;
    return Kept{static_cast<int>(m_blocks.size() - 1), static_cast<int>(at), static_cast<int>(block.size() - at), 0};
}

QByteArray &Listing::spareBlock()
{
    constexpr qsizetype kBlock = 4 << 20;
    // Room for any row but one with large blobs, which then grows its block.
    constexpr qsizetype kRoom = 64 << 10;
    if (m_blocks.empty() || m_blocks.back().capacity() - m_blocks.back().size() < kRoom) {
        m_blocks.emplace_back();
        m_blocks.back().reserve(kBlock);
    }
    return m_blocks.back();
}

// The view points into the block, so it must not outlive an append to that block or a close.
QByteArrayView Listing::bytesOf(const Kept &row) const
{
    return QByteArrayView(m_blocks[row.block]).sliced(row.offset, row.size);
}

// rowsFetched carries the first and last new index: 25 rows added to 50 give 50 and 74.
int Listing::fetchMore(int count)
{
    if (!m_open)
        return 0;
    const int before = recordCount();
    int got = 0;
    while (got < count && fetchOne())
        ++got;
    if (got > 0)
        emit rowsFetched(before, before + got - 1);
    return got;
}

void Listing::open(const QString &sql)
{
    close();
    m_campaign.reset();
    m_changed.clear();
    m_allChanged = false;
    m_sql = sql;
    try {
        m_statement = m_db.prepareOwned(sql);
        m_cursor = m_statement->open();
        m_names = m_cursor->columnNames();
        // Must stay the last name: valueAt takes the last field as the campaign, which the
        // cursor's layout does not hold.
        m_names << u"CALC_CAMPANHA"_s;
        m_layout = m_cursor->layout();
        m_open = true;
        fetchOne();
    } catch (...) {
        m_cursor.reset();
        m_statement.reset();
        m_rows.clear();
        m_blocks.clear();
        m_open = false;
        throw;
    }
    m_current = 0;
    m_eof = m_rows.isEmpty();
    emit reset();
    emit currentChanged(recNo());
    notifyFollowers();
}

// Also holds for rows fetched later, until the next open. An empty listing has no row that
// differs, so the range 0 to -1 is not emitted.
void Listing::setCampaign(int number)
{
    m_campaign = number;
    bool changed = false;
    for (Kept &row : m_rows) {
        changed = changed || row.campaign != number;
        row.campaign = number;
    }
    if (!changed)
        return;
    emit rowsChanged(0, recordCount() - 1);
    notifyFollowers();
}

void Listing::close()
{
    if (!m_open)
        return;
    m_cursor.reset();
    m_statement.reset();
    m_rows.clear();
    m_blocks.clear();
    m_changed.clear();
    m_allChanged = false;
    m_current = 0;
    m_eof = true;
    m_open = false;
    emit reset();
    notifyFollowers();
}

void Listing::releaseCursors() noexcept
{
    try {
        close();
    } catch (...) {
        // A follower that could not read again keeps its rows; the cursor is gone all the same.
    }
    m_cursor.reset();
    m_statement.reset();
}

QVariant Listing::value(const QString &field) const
{
    if (isEmpty())
        return {};
    const qsizetype i = m_names.indexOf(field);
    if (i < 0)
        return {};
    return valueAt(m_current, static_cast<int>(i));
}

QVariant Listing::valueAt(int index, int field) const
{
    if (field == m_names.size() - 1)
        return m_rows.at(index).campaign;
    return packedValue(*m_layout, bytesOf(m_rows.at(index)), field, m_db.codePage());
}

Row Listing::rowAt(int index) const
{
    Row row;
    for (int f = 0; f < m_names.size(); ++f)
        row.append(valueAt(index, f));
    return row;
}

void Listing::setCurrent(int index)
{
    m_current = index;
    emit currentChanged(recNo());
    notifyFollowers();
}

void Listing::first()
{
    requireOpen();
    m_eof = m_rows.isEmpty();
    setCurrent(0);
}

// On the last row it asks for one more; at the end the position stays there and just eof changes,
// with no signal.
void Listing::next()
{
    requireOpen();
    if (m_current + 1 < recordCount() || fetchMore(1) == 1) {
        m_eof = false;
        setCurrent(m_current + 1);
    } else {
        m_eof = true;
    }
}

void Listing::last()
{
    requireOpen();
    while (fetchMore(1024) > 0) {
    }
    m_eof = true;
    setCurrent(m_rows.isEmpty() ? 0 : recordCount() - 1);
}

// recNo counts from 1. With 50 rows held, moveTo(80) fetches 30; if fewer come, the position
// stays, though the new rows are kept.
void Listing::moveTo(int recNo)
{
    requireOpen();
    if (recNo < 1)
        return;
    if (recNo > recordCount())
        fetchMore(recNo - recordCount());
    if (recNo > recordCount() || recNo - 1 == m_current)
        return;
    m_eof = false;
    setCurrent(recNo - 1);
}

// An invalid newEmail marks the row but keeps an address noted by an earlier call.
void Listing::markChanged(int index, const QVariant &newEmail)
{
    if (!m_open || index < 0 || index >= recordCount())
        return;
    QVariant &email = m_changed[index];
    if (newEmail.isValid())
        email = newEmail;
}

void Listing::markAllChanged()
{
    if (m_open)
        m_allChanged = true;
}

void Listing::refreshChanged(const std::function<void()> &between)
{
    if (!m_open || !hasChanges())
        return;
    const int cnpjAt = fieldIndex(u"CNPJ"_s);
    const int emailAt = fieldIndex(u"EMAIL"_s);
    QList<int> rows;
    if (m_allChanged) {
        for (int i = 0; i < recordCount(); ++i)
            rows << i;
    } else {
        rows = m_changed.keys();
        std::sort(rows.begin(), rows.end());
    }
    // Taken out before reading, so marks set while between runs wait for the next refresh.
    const QHash<int, QVariant> newEmails = std::exchange(m_changed, {});
    m_allChanged = false;
    if (cnpjAt < 0 || emailAt < 0 || rows.isEmpty())
        return;
    // A job may have written to thousands of rows: they are read again a group to a statement.
    constexpr qsizetype kGroup = 100;
    // Always 100 pairs, so one prepared statement serves all groups.
    QStringList keys(kGroup, u"CNPJ = ? and EMAIL = ?"_s);
    Statement &select = m_db.prepare(u"select * from CMP_EMAILS where "_s + keys.join(u" or "_s));
    // As the server compares them: trailing blanks do not count.
    const auto keyOf = [](const QVariant &cnpj, const QVariant &email) {
        QString key = cnpj.toString();
        while (key.endsWith(u' '))
            key.chop(1);
        key += QChar(0) + email.toString();
        while (key.endsWith(u' '))
            key.chop(1);
        return key;
    };
    int first = -1;
    int last = -1;
    for (qsizetype g = 0; g < rows.size(); g += kGroup) {
        QHash<QString, QList<int>> wanted;
        Row params;
        // A short last group repeats its last row.
        for (qsizetype k = g; k < g + kGroup; ++k) {
            // With 250 rows the third group holds 200 to 249 and then row 249 fifty more times;
            // the test on k keeps these repeats out of wanted.
            const int i = rows.at(std::min(k, rows.size() - 1));
            const QVariant newEmail = newEmails.value(i);
            const QVariant cnpj = valueAt(i, cnpjAt);
            // The select must look for the address now in the base; the listing's bytes still hold
            // the old one.
            const QVariant email = newEmail.isValid() && !newEmail.isNull() ? newEmail : valueAt(i, emailAt);
            params << cnpj << email;
            if (k < rows.size() && !cnpj.isNull() && !email.isNull())
                wanted[keyOf(cnpj, email)] << i;
        }
        const std::unique_ptr<Cursor> cursor = select.open(params);
        // Only a row of the listing's own columns can take its place.
        if (cursor->columnNames().size() + 1 != m_names.size() || !packsAlike(*cursor->layout(), *m_layout))
            return;
        // A listed row takes the fresh one's place; its old bytes stay unused until the listing closes.
        while (const std::optional<Kept> fresh = keepNext(*cursor)) {
            const QByteArrayView bytes = bytesOf(*fresh);
            const QString key = keyOf(packedValue(*m_layout, bytes, cnpjAt, m_db.codePage()),
                                      packedValue(*m_layout, bytes, emailAt, m_db.codePage()));
            // Several listed rows may share a key; they then share the same fresh bytes, and keep
            // their own campaign.
            for (const int i : wanted.value(key)) {
                m_rows[i] = {fresh->block, fresh->offset, fresh->size, m_rows[i].campaign};
                first = first < 0 ? i : std::min(first, i);
                last = std::max(last, i);
            }
        }
        if (between)
            between();
    }
    // One range spans all replaced rows: 3 and 40 give 3 to 40, rows between included.
    if (first >= 0)
        emit rowsChanged(first, last);
    if (first >= 0 && m_current >= first && m_current <= last)
        notifyFollowers();
}

bool Listing::eof() const
{
    return !m_open || m_eof;
}

} // namespace store
