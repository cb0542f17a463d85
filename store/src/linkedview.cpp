/*
 * Holds the rows of one table that match the current row of a master data set, and edits the first
 * of them. When the master moves, follow() settles any edit and marks the rows stale; they are
 * read only when a getter or edit() reaches ensureRead(). read() tries a batch for the coming
 * master rows through readAhead() before it runs the single select. setValue() works on a buffer
 * that post() writes and cancel() drops, and such changes are passed on to this view's own
 * followers.
 */
#include <store/linkedview.h>

#include <store/listing.h>

#include <QDate>

using namespace Qt::StringLiterals;

namespace store {

LinkedView::LinkedView(Database &db, const TableDef &table, DataSet &master, QList<Link> links, QObject *parent)
    : DataSet(parent), m_db(db), m_table(table), m_master(master), m_links(std::move(links))
{
    QStringList cols, assigns, marks, where, order;
    for (const Column &c : m_table.columns) {
        cols << c.name;
        assigns << c.name + u" = ?"_s;
        marks << u"?"_s;
    }
    for (const Link &l : m_links)
        where << l.column + u" = ?"_s;
    m_selectSql = u"select %1 from %2 where %3 order by %4"_s
                      .arg(cols.join(QLatin1Char(',')), m_table.name, where.join(u" and "_s),
                           m_table.order.join(QLatin1Char(',')));
    QStringList identity;
    // The parameters of the update are the new values and then these identity values, in the order
    // post() appends them. Without a key, "is not distinct from" is used because "=" would never
    // match a null.
    if (!m_table.keyColumns.isEmpty()) {
        for (const QString &k : m_table.keyColumns)
            identity << k + u" = ?"_s;
        m_updateSql = u"update %1 set %2 where %3"_s
                          .arg(m_table.name, assigns.join(QLatin1Char(',')), identity.join(u" and "_s));
    } else {
        // No declared key: the row read is found by all its values; one row is enough.
        for (const Column &c : m_table.columns)
            identity << c.name + u" is not distinct from ?"_s;
        m_updateSql = u"update %1 set %2 where %3 rows 1"_s
                          .arg(m_table.name, assigns.join(QLatin1Char(',')), identity.join(u" and "_s));
    }
    m_insertSql = u"insert into %1 (%2) values (%3)"_s
                      .arg(m_table.name, cols.join(QLatin1Char(',')), marks.join(QLatin1Char(',')));
    // One null per link, so linkValues() has a row of the right length even before the first open.
    for (int i = 0; i < m_links.size(); ++i)
        m_lastLinkValues.append(QVariant());
    m_master.addFollower(this);
}

bool LinkedView::isEmpty() const
{
    if (!m_open)
        return true;
    // An edit or insert under way has a row in the buffer even when m_rows is empty.
    if (m_state != State::Browse)
        return false;
    ensureRead();
    return m_rows.isEmpty();
}

int LinkedView::rowCount() const
{
    ensureRead();
    return static_cast<int>(m_rows.size());
}

QVariant LinkedView::value(const QString &field) const
{
    if (!m_open)
        return {};
    const int i = m_table.indexOf(field);
    if (i < 0)
        return {};
    if (m_state != State::Browse)
        return m_buffer.at(i);
    ensureRead();
    if (m_rows.isEmpty())
        return {};
    return m_rows.first().at(i);
}

// A closed master leaves the last values in force, while an open but empty one gives nulls, which
// read() turns into no rows.
Row LinkedView::linkValues() const
{
    if (!m_master.isOpen())
        return m_lastLinkValues;
    Row values;
    for (const Link &l : m_links)
        values.append(m_master.isEmpty() ? QVariant() : m_master.value(l.masterField));
    return values;
}

void LinkedView::ensureRead() const
{
    if (!m_open || !m_stale)
        return;
    // A master that reads on demand is asked now, for the row it stands on now.
    const Row values = m_master.readsOnDemand() ? linkValues() : m_lastLinkValues;
    m_lastLinkValues = values;
    read(values);
    // Cleared only after the read, so a read that throws is tried again at the next access.
    m_stale = false;
}

// Text keys compare as the server compares them: trailing blanks do not count.
static QString lookupKey(const Row &values)
{
    QString key;
    for (const QVariant &v : values) {
        QString part = v.toString();
        if (v.typeId() == QMetaType::QString) {
            qsizetype n = part.size();
            while (n > 0 && part.at(n - 1) == u' ')
                --n;
            part.truncate(n);
        }
        key += part;
        // The separator keeps neighbouring values apart: ("AB", "C") and ("A", "BC") give
        // different keys.
        key += QChar(0x1f);
    }
    return key;
}

void LinkedView::read(const Row &values) const
{
    m_rows.clear();
    for (const QVariant &v : values) {
        if (v.isNull())
            return;
    }
    if (readAhead(values))
        return;
    auto cursor = m_db.prepare(m_selectSql).open(values);
    Row row;
    while (cursor->fetch(row))
        m_rows.append(row);
}

// Returns false when the caller must run the single select itself, true once m_rows is filled. A
// batch holds the linked rows for several listing rows from the current one on, found by
// lookupKey(). It is thrown away as soon as the connection's change count moves, since a write may
// have altered the rows.
bool LinkedView::readAhead(const Row &values) const
{
    auto *listing = qobject_cast<Listing *>(&m_master);
    if (m_lookAhead < 2 || !listing || !listing->isOpen() || listing->isEmpty() || m_links.isEmpty())
        return false;
    if (m_aheadChangeCount != m_db.changeCount()) {
        m_ahead.clear();
        m_aheadChangeCount = m_db.changeCount();
        m_aheadRows = 0;
    }
    const int current = listing->recNo() - 1;
    const bool onward = current == m_lastListingRow + 1;
    // Updated on batch hits too, so a run served from the batch still counts as onward when the
    // batch runs out. With m_lookAhead 8 and no writes, the size goes 0 after a jump, then 1, then
    // 2, then 4 once those two rows are used, then 8.
    m_lastListingRow = current;
    const auto found = m_ahead.constFind(lookupKey(values));
    if (found != m_ahead.cend()) {
        m_rows = *found;
        return true;
    }
    // Row after row without a write between, the batch grows; a jump or a write starts it over, so a
    // run that writes at every row reads one row at a time.
    m_aheadRows = onward ? std::min(std::max(1, m_aheadRows * 2), m_lookAhead) : 0;
    if (m_aheadRows < 2)
        return false;

    QList<int> fields;
    for (const Link &l : m_links)
        fields << listing->fieldIndex(l.masterField);
    if (fields.contains(-1))
        return false;
    const Row leading = values.mid(0, values.size() - 1);
    if (!listing->allFetched() && listing->recordCount() < current + m_aheadRows)
        listing->fetchMore(current + m_aheadRows - listing->recordCount());
    const int end = std::min(listing->recordCount(), current + m_aheadRows);

    // The leading links equal, the last one listed once per key.
    QHash<QString, QList<Row>> ahead;
    Row lastValues;
    for (int r = current; r < end; ++r) {
        Row linked;
        for (const int f : std::as_const(fields))
            linked.append(listing->valueAt(r, f));
        // Only rows sharing all links but the last fit the one statement, whose last link is an
        // "in" list.
        if (linked.mid(0, linked.size() - 1) != leading || linked.last().isNull())
            continue;
        const QString key = lookupKey(linked);
        if (ahead.contains(key))
            continue;
        // The empty entry stays if the server returns nothing for the key, so a master row without
        // linked rows is also answered from the batch.
        ahead.insert(key, {});
        lastValues.append(linked.last());
    }
    if (lastValues.size() < 2)
        return false;
    // Statements of a few sizes only, so the connection keeps them prepared.
    qsizetype marks = 2;
    while (marks < lastValues.size())
        marks *= 2;
    // Filling up with a repeated value changes nothing in an "in" list: 5 values give 8 marks, the
    // last value standing four times.
    while (lastValues.size() < marks)
        lastValues.append(lastValues.last());

    QStringList where;
    for (int i = 0; i + 1 < m_links.size(); ++i)
        where << m_links[i].column + u" = ?"_s;
    where << m_links.last().column + u" in ("_s + QStringList(marks, u"?"_s).join(QLatin1Char(',')) +
                 QLatin1Char(')');
    QStringList cols;
    for (const Column &c : m_table.columns)
        cols << c.name;
    const QString sql = u"select %1 from %2 where %3 order by %4"_s.arg(
        cols.join(QLatin1Char(',')), m_table.name, where.join(u" and "_s), m_table.order.join(QLatin1Char(',')));
    QList<int> linkColumns;
    for (const Link &l : m_links)
        linkColumns << m_table.indexOf(l.column);
    auto cursor = m_db.prepare(sql).open(leading + lastValues);
    Row row;
    while (cursor->fetch(row)) {
        Row key;
        for (const int c : std::as_const(linkColumns))
            key.append(row.at(c));
        const auto it = ahead.find(lookupKey(key));
        if (it != ahead.end())
            it->append(row);
    }
    m_ahead = std::move(ahead);
    m_rows = m_ahead.value(lookupKey(values));
    return true;
}

void LinkedView::open()
{
    if (m_open)
        return;
    m_db.ensureConnection();
    m_open = true;
    m_stale = false;
    // A failed first read puts the view back to closed, and its followers are told only after
    // success.
    try {
        m_lastLinkValues = linkValues();
        read(m_lastLinkValues);
    } catch (...) {
        m_open = false;
        m_rows.clear();
        throw;
    }
    notifyFollowers();
}

void LinkedView::close()
{
    m_open = false;
    m_stale = false;
    m_state = State::Browse;
    m_modified = false;
    m_rows.clear();
    m_buffer.clear();
    m_original.clear();
    m_ahead.clear();
}

void LinkedView::follow()
{
    if (!m_open)
        return;
    // Settled before the new link values are taken: a changed buffer is posted, an untouched one
    // dropped. If the write is refused, the edit and the rows stay as they were.
    if (m_state != State::Browse) {
        if (m_modified)
            post();
        else
            cancel();
    }
    // A master that holds its rows gives the values now, so they stay right once it closes.
    if (!m_master.readsOnDemand())
        m_lastLinkValues = linkValues();
    m_stale = true;
    m_rows.clear();
    notifyFollowers();
}

void LinkedView::edit()
{
    if (!m_open)
        throw DbError(closedDataSetMessage());
    if (m_state != State::Browse)
        return;
    ensureRead();
    m_modified = false;
    if (!m_rows.isEmpty()) {
        m_buffer = m_rows.first();
        m_original = m_buffer;
        m_state = State::Edit;
        return;
    }
    // No linked row yet: an insert begins with the link columns filled from the master, so that
    // the new row belongs to its current row. m_modified stays false, so follow() drops the insert
    // unless setValue() has been called.
    m_buffer = Row(m_table.columns.size());
    m_original.clear();
    m_state = State::Insert;
    const Row values = linkValues();
    for (int i = 0; i < m_links.size(); ++i) {
        const int col = m_table.indexOf(m_links[i].column);
        m_buffer[col] = normalized(m_table.columns[col], values.at(i));
    }
}

// Brings a value to the column's type. Empty text becomes null, so a required text column left
// blank is refused by post(). Text for an integer must be a whole number after trimming: " 12 "
// gives 12 and "1a" an error.
QVariant LinkedView::normalized(const Column &column, const QVariant &value) const
{
    if (value.isNull())
        return {};
    switch (column.type) {
    case Column::Char:
    case Column::Varchar: {
        const QString text = fieldText(value);
        return text.isEmpty() ? QVariant() : QVariant(text);
    }
    case Column::Integer:
        if (value.typeId() == QMetaType::QString) {
            bool ok = false;
            const int v = value.toString().trimmed().toInt(&ok);
            if (!ok)
                throw common::Error(u"Campo %1: \"%2\" não é um número inteiro"_s.arg(column.name, value.toString()));
            return v;
        }
        return value.toInt();
    case Column::Date:
        if (value.typeId() == QMetaType::QDate)
            return value;
        if (value.typeId() == QMetaType::QDateTime)
            return value.toDateTime().date();
        return QDate::fromString(value.toString(), u"dd/MM/yyyy"_s);
    }
    return value;
}

void LinkedView::setValue(const QString &field, const QVariant &value)
{
    if (!m_open)
        throw DbError(closedDataSetMessage());
    const int i = m_table.indexOf(field);
    if (i < 0)
        throw DbError(u"Tabela %1: o campo %2 não existe"_s.arg(m_table.name, field));
    if (m_state == State::Browse)
        edit();
    m_buffer[i] = normalized(m_table.columns[i], value);
    m_modified = true;
    notifyFollowersOfField(m_table.columns[i].name);
}

void LinkedView::post()
{
    if (!m_open)
        throw DbError(closedDataSetMessage());
    if (m_state == State::Browse)
        return;
    for (int i = 0; i < m_table.columns.size(); ++i) {
        if (m_table.columns[i].required && m_buffer.at(i).isNull())
            throw DbError(u"Tabela %1: o campo %2 precisa de um valor"_s.arg(m_table.name, m_table.columns[i].name));
    }
    // State and buffer are reset only after the statement succeeds, so a refused write leaves the
    // edit open for another try.
    if (m_state == State::Edit) {
        Row params = m_buffer;
        if (!m_table.keyColumns.isEmpty()) {
            // The key as it was read, so that the row is still found when the edit changes the key
            // itself.
            for (const QString &k : m_table.keyColumns)
                params.append(m_original.at(m_table.indexOf(k)));
        } else {
            params.append(m_original);
        }
        m_db.prepare(m_updateSql).execute(params);
    } else {
        m_db.prepare(m_insertSql).execute(m_buffer);
    }
    // The row as the server now holds it: fixed-length text comes back blank-padded.
    Row written = m_buffer;
    for (int i = 0; i < m_table.columns.size(); ++i) {
        const Column &c = m_table.columns[i];
        if (c.type == Column::Char && !written.at(i).isNull())
            written[i] = written.at(i).toString().leftJustified(c.length, QLatin1Char(' '));
    }
    // value() reads the first row, so an inserted one goes to the front.
    if (m_state == State::Edit && !m_rows.isEmpty())
        m_rows.first() = written;
    else
        m_rows.prepend(written);
    m_state = State::Browse;
    m_modified = false;
    m_buffer.clear();
    m_original.clear();
    notifyFollowers();
}

void LinkedView::cancel()
{
    if (m_state == State::Browse)
        return;
    // Followers may have read the changed values from the buffer, so they must follow again once
    // it is dropped; an untouched buffer needs no notice.
    const bool linkChanged = m_modified;
    m_state = State::Browse;
    m_modified = false;
    m_buffer.clear();
    m_original.clear();
    if (linkChanged)
        notifyFollowers();
}

} // namespace store
