/*
 * Keeps named contact filters, called segments, in CMP_SEGMENTOS. A filter is stored as text, one
 * key=value line per field, which segmentText writes and segmentFilter reads back; the two must
 * know the same keys and words. saveSegment, renameSegment and deleteSegment check that the schema
 * step is there before they write and commit, while listSegments reads what other workstations
 * have committed. A new name is compared with the listed ones in any letter case before writing,
 * and the unique key has the last word.
 */
#include <store/segments.h>

#include <store/owntables.h>
#include <store/schema.h>

#include <algorithm>
#include <array>
#include <utility>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// Counted in UTF-8 bytes, the width of NOME: 250 letters ã make 500 bytes and are refused.
constexpr qsizetype kNameBytes = 400;

// The words the lines keep for each choice: the captions are the window's, and may change.
constexpr std::array<std::pair<SendState, const char *>, 3> kSendWords{{
    {SendState::Any, "todos"}, {SendState::SentOnly, "enviados"}, {SendState::NotSentOnly, "nao_enviados"}}};
constexpr std::array<std::pair<BlockState, const char *>, 5> kBlockWords{{{BlockState::Any, "todos"},
                                                                          {BlockState::BlockedOnly, "bloqueados"},
                                                                          {BlockState::NotBlockedOnly, "nao_bloqueados"},
                                                                          {BlockState::OnListOnly, "na_lista"},
                                                                          {BlockState::ProblemsOnly, "com_problema"}}};

template <typename Choice, size_t N>
QByteArray wordOf(const std::array<std::pair<Choice, const char *>, N> &words, Choice choice)
{
    for (const auto &[c, word] : words)
        if (c == choice)
            return word;
    return words.front().second;
}

template <typename Choice, size_t N>
Choice choiceOf(const std::array<std::pair<Choice, const char *>, N> &words, const QByteArray &key,
                const QByteArray &word)
{
    for (const auto &[c, w] : words)
        if (word == w)
            return c;
    throw common::Error(u"Filtro salvo: \"%1\" não é um valor de %2 que este programa conheça"_s.arg(
        QString::fromUtf8(word), QString::fromUtf8(key)));
}

// Keeps a value on one line, since segmentFilter splits at line breaks. The backslash is doubled
// so that a typed backslash and n come back as typed and not as a line break.
QByteArray escaped(const QString &value)
{
    QByteArray out;
    for (char ch : value.toUtf8()) {
        if (ch == '\\')
            out += "\\\\";
        else if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else
            out += ch;
    }
    return out;
}

QString unescaped(const QByteArray &value)
{
    QByteArray out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char ch = value.at(i);
        // A lone backslash at the end has nothing to escape and is kept.
        if (ch != '\\' || i + 1 == value.size()) {
            out += ch;
            continue;
        }
        const char next = value.at(++i);
        // Anything but n or r stands for itself, which covers the doubled backslash.
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return QString::fromUtf8(out);
}

QString checkedName(const QString &name)
{
    const QString n = trimmed(name);
    if (n.isEmpty())
        throw common::Error(u"O segmento precisa de um nome"_s);
    if (n.toUtf8().size() > kNameBytes)
        throw common::Error(u"O nome do segmento passa de %1 bytes"_s.arg(kNameBytes));
    return n;
}

QString takenText(const QString &name)
{
    return u"Já existe um segmento chamado \"%1\"; escolha outro nome."_s.arg(name);
}

// Refuses a name another segment has in any letter case; the unique key catches two workstations at
// the same moment.
void requireFreeName(Database &db, const QString &name, int exceptId)
{
    // exceptId lets a segment take its own name again, as when renaming just changes its letter
    // case.
    for (const Segment &s : listSegments(db))
        if (s.id != exceptId && s.name.compare(name, Qt::CaseInsensitive) == 0)
            throw common::Error(takenText(s.name));
}

void writeNamed(Database &db, const QString &name, const QString &sql, const Row &params)
{
    try {
        db.executeCommitted(sql, params);
    } catch (const DbError &e) {
        // Another workstation took the name after requireFreeName looked.
        if (e.isDuplicateKey())
            throw common::Error(takenText(name));
        throw;
    }
}

void requireSegment(Database &db, int id)
{
    // Comes first, as the select below would fail on a base without the table.
    requireStep(db, step::kSegments);
    if (db.queryCommitted(u"select 1 from CMP_SEGMENTOS where ID = ?"_s, {id}).isEmpty())
        throw common::Error(u"O segmento não existe mais: outra estação o excluiu"_s);
}

} // namespace

QByteArray segmentText(const FilterValues &v)
{
    // Every key is written even when its value is empty, and an invalid date becomes an empty
    // value. The choice words need no escaping, as none has a backslash or line break.
    const std::pair<const char *, QByteArray> lines[] = {
        {"envio", wordOf(kSendWords, v.envio)},
        {"estado", escaped(v.estado)},
        {"cidade", escaped(v.cidade)},
        {"data_ult_env_ate", v.dataUltEnvAte.isValid() ? v.dataUltEnvAte.toString(u"yyyy-MM-dd"_s).toUtf8() : QByteArray()},
        {"cidade_contendo", escaped(v.cidadeContendo)},
        {"email_contendo", escaped(v.emailContendo)},
        {"cidade_comecando", escaped(v.cidadeComecando)},
        {"bloqueio", wordOf(kBlockWords, v.block)},
    };
    QByteArray out;
    for (const auto &[key, value] : lines)
        out += QByteArray(key) + '=' + value + '\n';
    return out;
}

// A key missing from the text leaves the default of FilterValues; an unknown key is refused, as
// dropping it would widen the filter.
FilterValues segmentFilter(const QByteArray &text)
{
    FilterValues v;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        // Split at the first =, so cidade=a=b gives the value a=b.
        const qsizetype eq = line.indexOf('=');
        const QByteArray key = line.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : line.sliced(eq + 1);
        if (key == "envio")
            v.envio = choiceOf(kSendWords, key, value);
        else if (key == "estado")
            v.estado = unescaped(value);
        else if (key == "cidade")
            v.cidade = unescaped(value);
        else if (key == "data_ult_env_ate") {
            v.dataUltEnvAte = QDate::fromString(QString::fromUtf8(value), u"yyyy-MM-dd"_s);
            // An empty value means no date limit; other text that is no date is refused.
            if (!value.isEmpty() && !v.dataUltEnvAte.isValid())
                throw common::Error(u"Filtro salvo: \"%1\" não é uma data"_s.arg(QString::fromUtf8(value)));
        } else if (key == "cidade_contendo")
            v.cidadeContendo = unescaped(value);
        else if (key == "email_contendo")
            v.emailContendo = unescaped(value);
        else if (key == "cidade_comecando")
            v.cidadeComecando = unescaped(value);
        else if (key == "bloqueio")
            v.block = choiceOf(kBlockWords, key, value);
        else
            throw common::Error(u"Filtro salvo: \"%1\" não é um campo do filtro que este programa conheça"_s.arg(
                QString::fromUtf8(key)));
    }
    return v;
}

// Read here and not in listSegments, so that one unreadable segment does not keep the others off
// the list.
FilterValues Segment::filter() const
{
    try {
        return segmentFilter(text);
    } catch (const common::Error &e) {
        throw common::Error(u"Segmento \"%1\": %2"_s.arg(name, e.message()));
    }
}

QList<Segment> listSegments(Database &db)
{
    db.ensureConnection();
    QList<Segment> out;
    // A base where the step was not applied yet lists no segments instead of failing.
    if (!tableExists(db, u"CMP_SEGMENTOS"_s))
        return out;
    // Committed by any workstation, also after the program's transaction began.
    const QList<Row> rows = db.queryCommitted(u"select ID, cast(NOME as varchar(400) character set octets), FILTRO, "
                                        "CRIADO_EM, ALTERADO_EM from CMP_SEGMENTOS"_s);
    // NOME is fetched as octets and decoded by utf8Text, matching the UTF-8 bytes the writes pass
    // in.
    for (const Row &r : rows)
        out.append({r.at(0).toInt(), utf8Text(r.at(1)), r.at(2).toByteArray(), r.at(3).toDateTime(), r.at(4).toDateTime()});
    std::sort(out.begin(), out.end(), [](const Segment &a, const Segment &b) {
        return a.name.localeAwareCompare(b.name) < 0;
    });
    return out;
}

std::optional<Segment> findSegment(Database &db, const QString &name)
{
    const QString wanted = trimmed(name);
    for (const Segment &s : listSegments(db))
        if (s.name.compare(wanted, Qt::CaseInsensitive) == 0)
            return s;
    return std::nullopt;
}

Segment saveSegment(Database &db, const QString &name, const FilterValues &values)
{
    const QString n = checkedName(name);
    requireStep(db, step::kSegments);
    requireFreeName(db, n, 0);
    Segment s{0, n, segmentText(values), QDateTime::currentDateTime(), {}};
    s.changedAt = s.createdAt;
    // The id is 0 until the generator gives one; a number drawn for an insert that then fails is
    // not reused.
    s.id = db.queryValue(u"select gen_id(GEN_CMP_SEGMENTOS, 1) from RDB$DATABASE"_s).toInt();
    writeNamed(db, n, u"insert into CMP_SEGMENTOS (ID, NOME, FILTRO, CRIADO_EM, ALTERADO_EM) values (?, ?, ?, ?, ?)"_s,
               {s.id, n.toUtf8(), s.text, s.createdAt, s.changedAt});
    return s;
}

void renameSegment(Database &db, int id, const QString &newName)
{
    const QString n = checkedName(newName);
    requireSegment(db, id);
    requireFreeName(db, n, id);
    writeNamed(db, n, u"update CMP_SEGMENTOS set NOME = ?, ALTERADO_EM = ? where ID = ?"_s,
               {n.toUtf8(), QDateTime::currentDateTime(), id});
}

void deleteSegment(Database &db, int id)
{
    // Deleting an id that is gone would succeed with no row touched, so it is checked first.
    requireSegment(db, id);
    db.executeCommitted(u"delete from CMP_SEGMENTOS where ID = ?"_s, {id});
}

} // namespace store
