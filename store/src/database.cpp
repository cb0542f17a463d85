/*
 * Talks to Firebird through its object interface and turns rows and parameters into Qt values and
 * back. Database owns the attachment, the working transaction and a cache of prepared statements;
 * Statement builds the input message from the values given and opens cursors, and Cursor decodes
 * the output message into rows or packs it into bytes. Server failures surface as FbException
 * inside guarded, which rethrows them as DbError with the failed step, some advice and the
 * position in the SQL. A connection must be open and a transaction started before anything is
 * prepared. While the connection is lent to another thread, requireOwnTurn refuses work from the
 * rest. Closing goes from cursors to statements, then transaction, then attachment, since each
 * depends on the next.
 */
#include <store/database.h>

#include "callthread.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QTime>

#include <algorithm>
#include <cstring>
#include <optional>
#include <source_location>

using namespace Qt::StringLiterals;

using namespace Firebird;

namespace store {

namespace {

// The interface is fetched on first use and kept for the life of the process; the static makes
// that first call happen once even when two threads arrive together.
IMaster *master()
{
    static IMaster *m = fb_get_master_interface();
    return m;
}

// A status wrapper that lives for one call and is always disposed.
class Status {
public:
    // The wrapper works on m_status, so m_status has to stay declared before m_wrapper. The
    // overloaded address operator lets callers write &st where Firebird expects the wrapper. Since
    // the wrapper throws FbException on an error status, the calls made with it need no check of
    // their own, but they do need a catch above them.
    Status() : m_status(master()->getStatus()), m_wrapper(m_status) {}
    ~Status() { m_status->dispose(); }
    ThrowStatusWrapper *operator&() { return &m_wrapper; }

private:
    IStatus *m_status;
    ThrowStatusWrapper m_wrapper;
};

QString formatStatus(const IStatus *status, const CodePage *codePage)
{
    char buf[4096];
    master()->getUtilInterface()->formatStatus(buf, sizeof buf, const_cast<IStatus *>(status));
    QString text = codePage ? codePage->decode(buf, std::strlen(buf)) : QString::fromLatin1(buf);
    // Line ends go first, because a final full stop is recognised only once it is the last
    // character. One stop is removed, so a text ending in several keeps the others.
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

// The server's own text, after a line saying which step failed.
QString noTransactionText()
{
    return u"Banco de dados: não há transação em andamento (a conexão não foi aberta)"_s;
}

// The line and column the server gave with the error: a parse error's own numbers, or the first
// frame of a run-time error's trace in an anonymous block.
std::optional<DbError::Position> errorPosition(const intptr_t *v)
{
    if (!v)
        return std::nullopt;
    long current = 0;
    std::vector<intptr_t> numbers;
    const auto numbered = [&]() -> std::optional<DbError::Position> {
        switch (current) {
        case isc_dsql_token_unk_err:
        case isc_command_end_err2:
        case isc_dsql_line_col_error:
            // Both numbers must be positive; otherwise the search goes on to later codes, which
            // may hold a usable position.
            if (numbers.size() >= 2 && numbers[0] > 0 && numbers[1] > 0)
                return DbError::Position{static_cast<int>(numbers[0]), static_cast<int>(numbers[1])};
            break;
        default:
            break;
        }
        return std::nullopt;
    };
    for (const intptr_t *p = v; *p != isc_arg_end;) {
        switch (*p) {
        case isc_arg_gds:
            if (auto found = numbered())
                return found;
            current = static_cast<long>(p[1]);
            numbers.clear();
            p += 2;
            break;
        case isc_arg_number:
            numbers.push_back(p[1]);
            p += 2;
            break;
        case isc_arg_string:
            // The pattern is anchored at the start of the trace text, so "At block line: 5, col:
            // 9" gives 5 and 9, while a trace that begins with another kind of frame is passed
            // over.
            if (current == isc_stack_trace && p[1]) {
                static const QRegularExpression frame(u"^At block line: (\\d+), col: (\\d+)"_s);
                const QRegularExpressionMatch m = frame.match(QString::fromLatin1(reinterpret_cast<const char *>(p[1])));
                if (m.hasMatch())
                    return DbError::Position{m.captured(1).toInt(), m.captured(2).toInt()};
            }
            p += 2;
            break;
        case isc_arg_cstring:
            // A counted string takes three slots (tag, length, pointer) where the other arguments
            // take two. A wrong step here would read a pointer or a length as the next tag.
            p += 3;
            break;
        default:
            p += 2;
            break;
        }
    }
    return numbered();
}

bool hasCode(const intptr_t *v, ISC_STATUS code)
{
    // Looks through the whole vector rather than at its first code, and steps over counted strings
    // in threes as errorPosition does. A null vector gives false.
    for (const intptr_t *p = v; p && *p != isc_arg_end; p += *p == isc_arg_cstring ? 3 : 2) {
        if (*p == isc_arg_gds && p[1] == code)
            return true;
    }
    return false;
}

// The embedded engine of another process has the file; the engine says so after a bare I/O error.
bool openElsewhere(const intptr_t *v)
{
    return hasCode(v, isc_already_opened) || hasCode(v, isc_instance_conflict);
}

// What to try after the common failures, for the first code of the status that has a word of advice.
QString adviceFor(const intptr_t *v)
{
    // This test comes before the walk because the vector starts with the plain I/O error in that
    // case, and the loop would then advise that the file does not exist.
    if (openElsewhere(v))
        return u"a base está aberta por outro programa que a usa sem servidor; feche-o, ou use a base por "
               "um servidor Firebird (DatabaseName servidor:caminho)"_s;
    for (const intptr_t *p = v; p && *p != isc_arg_end;) {
        if (*p == isc_arg_gds) {
            switch (p[1]) {
            case isc_io_error:
                return u"o arquivo da base não existe ou não pode ser aberto; confira DatabaseName em Configurações"_s;
            case isc_network_error:
            case isc_net_read_err:
            case isc_net_write_err:
            case isc_lost_db_connection:
                return u"o servidor Firebird não respondeu; confira o endereço em DatabaseName e se o servidor "
                       "está no ar"_s;
            case isc_login:
                return u"usuário ou senha recusados; confira DatabaseUserName e DatabasePassword em Configurações"_s;
            case isc_deadlock:
            case isc_lock_conflict:
            case isc_update_conflict:
            case isc_lock_timeout:
                return u"outra estação está gravando os mesmos registros; tente de novo em instantes"_s;
            case isc_shutdown:
            case isc_att_shutdown:
                return u"o servidor está sendo desligado; tente de novo mais tarde"_s;
            case isc_no_priv:
                return u"o usuário da base não tem permissão para isso; confira DatabaseUserName"_s;
            default:
                // A code without advice is not the end: the walk goes on, so a general first code
                // followed by isc_lock_conflict still yields the advice about another station.
                break;
            }
            p += 2;
        } else if (*p == isc_arg_cstring) {
            p += 3;
        } else {
            p += 2;
        }
    }
    return {};
}

// Builds the DbError from everything the status holds, while the exception that owns the status is
// still alive. The code kept is the first of the vector, or 0 when the vector does not start with
// one; isDuplicateKey and isConnectionLost judge by that code alone.
[[noreturn]] void rethrow(const FbException &e, const CodePage *codePage, const QString &step)
{
    const intptr_t *errors = e.getStatus()->getErrors();
    long code = 0;
    if (errors && errors[0] == isc_arg_gds)
        code = static_cast<long>(errors[1]);
    // Five characters of SQLSTATE and the terminating zero.
    char state[6] = {};
    fb_sqlstate(state, reinterpret_cast<const ISC_STATUS *>(errors));
    DbError error(common::failureText(step, adviceFor(errors), formatStatus(e.getStatus(), codePage)), code,
                  QString::fromLatin1(state));
    error.setPosition(errorPosition(errors));
    error.setOpenElsewhere(openElsewhere(errors));
    throw error;
}

} // namespace

// The reference is to the one shared observer, so assigning to it installs a new one, and an empty
// function switches the timing in guarded off.
CallObserver &callObserver()
{
    static CallObserver observer;
    return observer;
}

namespace {
// Each thread has its own flag, false at first. Nothing in this namespace sets it back, so a
// thread that asked to stay untold remains so until it ends.
thread_local bool t_untold = false;
}

void keepCallsOfThisThreadUntold()
{
    t_untold = true;
}

namespace {

// Runs f and turns an FbException into a DbError carrying the step text. Other exceptions pass
// unchanged, so a DbError thrown inside f, such as the one for a missing transaction, keeps its
// own message even through nested calls. The default argument is evaluated at the call site, which
// makes the reported function name that of the caller.
template <typename F>
auto guarded(const CodePage *codePage, const QString &step, F &&f,
             std::source_location where = std::source_location::current()) -> decltype(f())
{
    // Reporting from the destructor covers success and failure alike. It also means that an
    // observer must not throw, since an exception leaving a destructor ends the program.
    struct Watch {
        const char *function;
        std::chrono::steady_clock::time_point start;
        ~Watch()
        {
            if (const CallObserver &observe = callObserver())
                observe(function, std::chrono::steady_clock::now() - start);
        }
    };
    std::optional<Watch> watch;
    // The clock is read only when somebody listens. The watch lives outside the try block, so the
    // time of a failed call includes the building of its error.
    if (callObserver() && !t_untold)
        watch.emplace(Watch{where.function_name(), std::chrono::steady_clock::now()});
    try {
        return f();
    } catch (const FbException &e) {
        rethrow(e, codePage, step);
    }
}

// Ends a handle with a call that releases it on success (close, free, rollback, detach); when that
// call fails, the handle is released all the same.
template <typename T, typename End>
void endOrRelease(T *handle, End end)
{
    // The deleters below call this from destructors, possibly while another exception is on its
    // way, so a server error is swallowed here. Code that needs to hear of a failed end calls
    // close, commit or detach itself and then lets go of the handle.
    try {
        Status st;
        (handle->*end)(&st);
    } catch (const FbException &) {
        handle->release();
    }
}

constexpr int kDateOffset = 2400001; // Julian day of 17 Nov 1858, day 0 of ISC_DATE
// The largest text a VARCHAR message field can carry (its length is an unsigned 16-bit count); the
// server's own limit for a row's text is lower still.
constexpr size_t kMaxVaryingLength = 32765;

std::string buildDpb(const ConnectionParams &p, const CodePage &cp, bool forCreate)
{
    Status st;
    fb::Owned<IXpbBuilder, fb::Dispose> dpb(
        master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0));
    // An empty user name or password is left out of the block altogether instead of being sent as
    // an empty string.
    if (!p.userName.isEmpty())
        dpb->insertString(&st, isc_dpb_user_name, cp.encode(p.userName).c_str());
    if (!p.password.isEmpty())
        dpb->insertString(&st, isc_dpb_password, cp.encode(p.password).c_str());
    if (forCreate) {
        dpb->insertString(&st, isc_dpb_lc_ctype, "NONE");
        dpb->insertString(&st, isc_dpb_set_db_charset, "NONE");
        dpb->insertInt(&st, isc_dpb_sql_dialect, 3);
        dpb->insertInt(&st, isc_dpb_page_size, 8192);
    }
    // The block is binary and may hold zero bytes, hence the explicit length. The copy is needed
    // because the builder's buffer goes away with the builder when this function returns.
    return std::string(reinterpret_cast<const char *>(dpb->getBuffer(&st)), dpb->getBufferLength(&st));
}

using OwnedAttachment = fb::Owned<IAttachment, fb::End>;
using OwnedTransaction = fb::Owned<ITransaction, fb::End>;

// Opens an existing database or creates a new one, and hands back an owner that detaches when
// dropped. An empty or blank name is refused before the server is asked. The database name goes
// out in the system's local encoding, whereas user name and password use the configured code page.
OwnedAttachment attach(const ConnectionParams &p, const CodePage &cp, bool create)
{
    if (p.databaseName.trimmed().isEmpty())
        throw DbError(u"Configuração DatabaseName: está vazia; nenhum banco de dados foi informado"_s);
    const QString step = create ? u"Banco de dados %1: não foi possível criá-lo"_s.arg(p.databaseName)
                                : u"Banco de dados %1: a conexão falhou"_s.arg(p.databaseName);
    return guarded(&cp, step, [&] {
        Status st;
        std::string dpb = buildDpb(p, cp, create);
        fb::Owned<IProvider> prov(master()->getDispatcher());
        const std::string name = p.databaseName.toLocal8Bit().toStdString();
        const auto *bytes = reinterpret_cast<const unsigned char *>(dpb.data());
        const auto length = static_cast<unsigned>(dpb.size());
        return OwnedAttachment(create ? prov->createDatabase(&st, name.c_str(), length, bytes)
                                      : prov->attachDatabase(&st, name.c_str(), length, bytes));
    });
}

// Commits; when the commit fails the owner rolls the transaction back (or releases it).
void commitOrRollBack(OwnedTransaction tra)
{
    // A successful commit also gives up the handle, so the owner must let go of it without ending
    // it again. If commit throws, release is not reached and the owner's destructor rolls back.
    // The parameter is taken by value, so the caller's own handle is empty afterwards in both
    // cases.
    Status st;
    tra->commit(&st);
    tra.release();
}

} // namespace

void fb::Release::operator()(IMessageMetadata *handle) const
{
    handle->release();
}
void fb::Release::operator()(IMetadataBuilder *handle) const
{
    handle->release();
}
void fb::Release::operator()(IProvider *handle) const
{
    handle->release();
}
void fb::Dispose::operator()(IXpbBuilder *handle) const
{
    handle->dispose();
}
void fb::End::operator()(IResultSet *handle) const
{
    endOrRelease(handle, &IResultSet::close<ThrowStatusWrapper>);
}
void fb::End::operator()(IStatement *handle) const
{
    endOrRelease(handle, &IStatement::free<ThrowStatusWrapper>);
}
// Rollback is what happens by default: a transaction whose owner goes out of scope without a
// commit is undone.
void fb::End::operator()(ITransaction *handle) const
{
    endOrRelease(handle, &ITransaction::rollback<ThrowStatusWrapper>);
}
void fb::End::operator()(IAttachment *handle) const
{
    endOrRelease(handle, &IAttachment::detach<ThrowStatusWrapper>);
}
// A blob dropped before its explicit close is cancelled, so a half-written one is discarded.
void fb::End::operator()(IBlob *handle) const
{
    endOrRelease(handle, &IBlob::cancel<ThrowStatusWrapper>);
}

bool DbError::isDuplicateKey() const noexcept
{
    return m_code == isc_unique_key_violation || m_code == isc_no_dup;
}

// A server that is shutting down counts as lost too. blockListedRows relies on this answer: it
// goes on contact by contact after other errors, but passes these on.
bool DbError::isConnectionLost() const noexcept
{
    switch (m_code) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_shutdown:
    case isc_att_shutdown:
        return true;
    default:
        return false;
    }
}

// Strips every code unit up to 32 at both ends, control characters included, and leaves other
// blanks such as the no-break space. For a tab, a space, "ab", a space and a line feed, b stops at
// 2 and e at 4, which leaves "ab". In a text of blanks alone b reaches e and the result is empty.
QString trimmed(const QString &text)
{
    qsizetype b = 0, e = text.size();
    while (b < e && text.at(b).unicode() <= 32)
        ++b;
    while (e > b && text.at(e - 1).unicode() <= 32)
        --e;
    return text.mid(b, e - b);
}

// ---------------------------------------------------------------- Cursor

Cursor::Cursor(Database &db, fb::Owned<IResultSet, fb::End> rs, fb::Owned<IMessageMetadata> meta,
               const QStringList &names, std::shared_ptr<const OutputLayout> layout)
    : m_db(db), m_rs(std::move(rs)), m_meta(std::move(meta)), m_names(names), m_layout(std::move(layout))
{
    // One buffer of the message's length serves all rows of the cursor, so the pointer handed on
    // by fetchWith is good only until the next fetch.
    Status st;
    m_buffer.resize(m_meta->getMessageLength(&st));
}

// The deleter ends the result set, so an error from the server at this point is not reported.
// Calling it again does nothing, and a later fetch returns false.
void Cursor::close()
{
    m_rs.reset();
}

// Copies the bytes instead of casting the pointer, because values in a packed row lie one after
// another without alignment.
template <typename T>
T load(const unsigned char *p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Where each column of an output message lies, read once per statement rather than per value.
// Firebird's number of the character set OCTETS.
constexpr unsigned kOctets = 1;

// Holds plain numbers and no server handle, so it can be shared by a statement and its cursors and
// still be used after the statement is gone.
struct OutputLayout {
    struct Field {
        unsigned type;
        unsigned offset;
        unsigned nullOffset;
        unsigned length;
        int scale;
        bool octets; // text of character set OCTETS: its bytes, not decoded
    };
    std::vector<Field> fields;

    explicit OutputLayout(IMessageMetadata *meta)
    {
        Status st;
        const unsigned n = meta->getCount(&st);
        // The lowest bit of a Firebird type says whether it is nullable. It is cleared here so the
        // types compare equal to the SQL_ constants.
        for (unsigned i = 0; i < n; ++i)
            fields.push_back({meta->getType(&st, i) & ~1u, meta->getOffset(&st, i), meta->getNullOffset(&st, i),
                              meta->getLength(&st, i), meta->getScale(&st, i), meta->getCharSet(&st, i) == kOctets});
    }
};

// A value that is not null, at p as the output message holds it.
static QVariant decodeValue(const OutputLayout::Field &f, const unsigned char *p, const CodePage &cp)
{
    const unsigned type = f.type;
    const int scale = f.scale;
    auto scaled = [scale](qint64 v) -> QVariant {
        if (scale == 0)
            return v;
        // The scale is negative for digits after the point. With scale -2 the stored 12345 is
        // divided twice, to 1234.5 and then 123.45. The result is a double, so such numbers are no
        // longer exact decimals.
        double d = static_cast<double>(v);
        for (int s = scale; s < 0; ++s)
            d /= 10.0;
        return d;
    };
    // Raw bytes have to be taken out before the switch, which would run them through the code
    // page. A varying field starts with a two-byte length, so its content begins at p + 2; a fixed
    // one is read at its full declared length.
    if (f.octets && type == SQL_VARYING)
        return QByteArray(reinterpret_cast<const char *>(p + 2), load<unsigned short>(p));
    if (f.octets && type == SQL_TEXT)
        return QByteArray(reinterpret_cast<const char *>(p), f.length);
    switch (type) {
    case SQL_TEXT:
        return cp.decode(reinterpret_cast<const char *>(p), f.length);
    case SQL_VARYING:
        return cp.decode(reinterpret_cast<const char *>(p + 2), load<unsigned short>(p));
    case SQL_SHORT:
        return scale ? scaled(load<qint16>(p)) : QVariant(int(load<qint16>(p)));
    case SQL_LONG:
        return scale ? scaled(load<qint32>(p)) : QVariant(int(load<qint32>(p)));
    case SQL_INT64:
        return scale ? scaled(load<qint64>(p)) : QVariant(qlonglong(load<qint64>(p)));
    case SQL_TYPE_DATE:
        // Firebird counts days from 17 Nov 1858. The stored day 51544 becomes Julian day 2451545,
        // which is 1 Jan 2000.
        return QDate::fromJulianDay(load<ISC_DATE>(p) + kDateOffset);
    case SQL_TYPE_TIME:
        // Firebird's time unit is a tenth of a millisecond: one in the morning is stored as
        // 36000000 and becomes 3600000 ms. Anything finer than a millisecond is cut off.
        return QTime::fromMSecsSinceStartOfDay(static_cast<int>(load<ISC_TIME>(p) / 10));
    case SQL_TIMESTAMP: {
        const auto v = load<ISC_TIMESTAMP>(p);
        return QDateTime(QDate::fromJulianDay(v.timestamp_date + kDateOffset),
                         QTime::fromMSecsSinceStartOfDay(static_cast<int>(v.timestamp_time / 10)));
    }
    case SQL_FLOAT:
        return double(load<float>(p));
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return load<double>(p);
    case SQL_BOOLEAN:
        return bool(*p);
    // An unhandled type reads as null. Blobs would end here as well, which is why fetch and
    // packedValue deal with them before they call this function.
    default:
        return {};
    }
}

static QVariant readField(const OutputLayout::Field &f, const unsigned char *buf, const CodePage &cp)
{
    if (*reinterpret_cast<const short *>(buf + f.nullOffset))
        return {};
    return decodeValue(f, buf + f.offset, cp);
}

// A blob is read whole, up to a bound: the program's own blobs are campaign texts and pictures.
static QByteArray readBlob(Database &db, ISC_QUAD id)
{
    constexpr qsizetype kMaxBlob = 64 * 1024 * 1024;
    Status st;
    fb::Owned<IBlob, fb::End> blob(db.attachment()->openBlob(&st, db.transaction(), &id, 0, nullptr));
    QByteArray data;
    char chunk[32768];
    for (;;) {
        unsigned got = 0;
        const int result = blob->getSegment(&st, sizeof chunk, chunk, &got);
        // RESULT_SEGMENT means the segment was longer than the chunk and its rest comes with the
        // next call, so it is data just as RESULT_OK is. Other results end the reading.
        if (result != IStatus::RESULT_OK && result != IStatus::RESULT_SEGMENT)
            break;
        // Checked before the append, so the data held stays within the bound, and exactly 64 MB
        // still passes. The owner cancels the blob when this throws.
        if (data.size() + got > kMaxBlob)
            throw DbError(u"Banco de dados: um campo binário passa de %1 MB"_s.arg(kMaxBlob / 1024 / 1024));
        data.append(chunk, got);
    }
    // Closed explicitly so that an error is reported; the close gives up the handle, so the owner
    // must then let go of it.
    blob->close(&st);
    blob.release();
    return data;
}

// Shared by fetch and fetchPacked: advances one row and hands the raw message to take. The end of
// the rows closes the result set at once, so further calls return false without asking the server.
// take runs inside guarded, so a failure while it reads a blob is translated as well.
template <typename Take>
bool Cursor::fetchWith(Take &&take)
{
    if (!m_rs)
        return false;
    m_db.requireOwnTurn();
    return guarded(&m_db.codePage(), u"Banco de dados: a leitura das linhas da consulta falhou"_s, [&] {
        Status st;
        if (m_rs->fetchNext(&st, m_buffer.data()) != IStatus::RESULT_OK) {
            close();
            return false;
        }
        take(static_cast<const unsigned char *>(m_buffer.data()));
        return true;
    });
}

bool Cursor::fetch(Row &row)
{
    return fetchWith([&](const unsigned char *buf) {
        const auto &fields = m_layout->fields;
        row.resize(static_cast<qsizetype>(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            const OutputLayout::Field &f = fields[i];
            // The message holds only the blob's identifier, and the content needs further calls to
            // the server. A null blob has no valid identifier and goes through readField, which
            // gives null.
            if (f.type == SQL_BLOB && !*reinterpret_cast<const short *>(buf + f.nullOffset))
                row[static_cast<qsizetype>(i)] = readBlob(m_db, load<ISC_QUAD>(buf + f.offset));
            else
                row[static_cast<qsizetype>(i)] = readField(f, buf, m_db.codePage());
        }
    });
}

// A packed row holds, for each value in turn, a byte that is 1 for null, then the value's bytes as
// the output message holds them, text without its unused room and a blob as its length and content.
bool Cursor::fetchPacked(QByteArray &packed)
{
    // Appends to packed and keeps what is already there. An integer, a null and the text "AB" take
    // 1+4, 1 and 1+2+2 bytes, 11 in total. Because blobs are read before the resize, a failing
    // read leaves packed as it was.
    return fetchWith([&](const unsigned char *buf) {
        const auto &fields = m_layout->fields;
        const auto isNull = [buf](const OutputLayout::Field &f) { return *reinterpret_cast<const short *>(buf + f.nullOffset) != 0; };
        // Blobs are read first, so the row is sized and allocated once.
        std::vector<QByteArray> blobs;
        qsizetype size = 0;
        for (const OutputLayout::Field &f : fields) {
            ++size;
            if (isNull(f))
                continue;
            if (f.type == SQL_VARYING) {
                size += 2 + load<unsigned short>(buf + f.offset);
            } else if (f.type == SQL_BLOB) {
                blobs.push_back(readBlob(m_db, load<ISC_QUAD>(buf + f.offset)));
                size += 4 + blobs.back().size();
            } else {
                size += f.length;
            }
        }
        // This size must match what the loop below writes to the byte: both passes have to treat a
        // type the same way, or the copy would run past the end of the array.
        const qsizetype at = packed.size();
        packed.resize(at + size);
        char *out = packed.data() + at;
        // Steps through the blobs in field order. Null blobs were not collected, and the loop
        // skips them before it touches the iterator, so the two stay in step.
        auto nextBlob = blobs.cbegin();
        for (const OutputLayout::Field &f : fields) {
            const bool null = isNull(f);
            *out++ = char(null ? 1 : 0);
            if (null)
                continue;
            const char *p = reinterpret_cast<const char *>(buf + f.offset);
            if (f.type == SQL_BLOB) {
                // Four bytes are enough for the length, as readBlob refuses anything above 64 MB.
                const quint32 length = static_cast<quint32>(nextBlob->size());
                std::memcpy(out, &length, sizeof length);
                std::memcpy(out + sizeof length, nextBlob->constData(), length);
                out += sizeof length + length;
                ++nextBlob;
            } else {
                const qsizetype n = f.type == SQL_VARYING ? 2 + load<unsigned short>(buf + f.offset) : f.length;
                std::memcpy(out, p, n);
                out += n;
            }
        }
    });
}

// Walks the values from the start, since their sizes vary and no offsets are stored. In the
// 11-byte row of an integer, a null and "AB", field 2 has its null byte at 6, its length at 7 and
// its text at 9. The layout must be one that packs like the row's own. A field number outside the
// layout, or an empty row, gives null.
QVariant packedValue(const OutputLayout &layout, QByteArrayView packed, int field, const CodePage &codePage)
{
    const auto *p = reinterpret_cast<const unsigned char *>(packed.constData());
    const auto *end = p + packed.size();
    for (int i = 0; i < static_cast<int>(layout.fields.size()) && p < end; ++i) {
        const OutputLayout::Field &f = layout.fields[i];
        const bool null = *p++ != 0;
        if (i == field) {
            if (null)
                return {};
            if (f.type == SQL_BLOB)
                return QByteArray(reinterpret_cast<const char *>(p + 4), load<quint32>(p));
            return decodeValue(f, p, codePage);
        }
        if (null)
            continue;
        // The step for each type has to mirror what fetchPacked wrote; a null has no bytes after
        // its flag.
        p += f.type == SQL_VARYING ? 2 + load<unsigned short>(p)
             : f.type == SQL_BLOB  ? 4 + load<quint32>(p)
                                   : f.length;
    }
    return {};
}

// Offsets are left out of the comparison because a packed row does not contain them. Rows of one
// layout can be read with the other when the fields agree in number, order, type, length, scale
// and character set kind.
bool packsAlike(const OutputLayout &a, const OutputLayout &b)
{
    return std::equal(a.fields.begin(), a.fields.end(), b.fields.begin(), b.fields.end(), [](const auto &x, const auto &y) {
        return x.type == y.type && x.length == y.length && x.scale == y.scale && x.octets == y.octets;
    });
}

// ---------------------------------------------------------------- Statement

// The column each "?" of a statement stands for, as far as the text says it: "COL = ?" (also "like",
// "is not distinct from") or the column list of "insert into T (A, B) values (?, ?)". The server does
// not describe input parameters, and an error about a value must name its column.
static QStringList parameterColumns(const QString &sql)
{
    static const QRegularExpression insert(
        uR"(^\s*insert\s+into\s+\w+\s*\(([^)]*)\)\s*values\s*\(([^)]*)\))"_s,
        QRegularExpression::CaseInsensitiveOption);
    // Matched against the text to the left of a "?", hence the anchor at the end. From "update T
    // set A = ? where B = ?" it takes A, then B.
    static const QRegularExpression compared(
        uR"((\w+)\s*(?:=|\blike\b|\bis\s+not\s+distinct\s+from\b)\s*$)"_s,
        QRegularExpression::CaseInsensitiveOption);
    QStringList names;
    const auto ins = insert.match(sql);
    QStringList insertColumns;
    qsizetype valuesStart = -1, valuesEnd = -1;
    if (ins.hasMatch()) {
        for (const QString &c : ins.captured(1).split(QLatin1Char(',')))
            insertColumns << c.trimmed();
        valuesStart = ins.capturedStart(2);
        valuesEnd = ins.capturedEnd(2);
    }
    bool quoted = false;
    int inValues = 0;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const QChar c = sql.at(i);
        // Question marks inside quotes are text, not parameters. A doubled quote flips the flag
        // twice and so leaves it as it was.
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (quoted || c != QLatin1Char('?'))
            continue;
        QString name;
        if (i >= valuesStart && i < valuesEnd) {
            name = insertColumns.value(inValues++);
        } else {
            const auto m = compared.match(sql.left(i));
            if (m.hasMatch())
                name = m.captured(1);
        }
        // An unknown column still adds an empty name, which keeps the list aligned with the
        // parameter numbers; bind then writes "parâmetro" and the number instead.
        names << name;
    }
    return names;
}

Statement::Statement(Database &db, fb::Owned<IStatement, fb::End> st, const QString &sql)
    : m_db(db), m_st(std::move(st)), m_paramNames(parameterColumns(sql))
{
    Status s;
    m_in.reset(m_st->getInputMetadata(&s));
    m_out.reset(m_st->getOutputMetadata(&s));
    const unsigned n = m_out->getCount(&s);
    for (unsigned i = 0; i < n; ++i)
        m_outNames << QString::fromUtf8(m_out->getAlias(&s, i));
    m_outLayout = std::make_shared<const OutputLayout>(m_out.get());
    // A select of a procedure may write; only a plain query counts as reading alone.
    const QString head = sql.trimmed().left(6);
    // Both tests must hold. An execute block that returns rows is opened like a query, yet its
    // text starts with another word, so it counts as a write.
    m_readsOnly = m_st->getType(&s) == isc_info_sql_stmt_select &&
                  (head.startsWith(u"select"_s, Qt::CaseInsensitive) || head.startsWith(u"with"_s, Qt::CaseInsensitive));
}

// Called before the command runs, so a command that fails also raises the count. Starting the
// working transaction and commitRetaining raise it too.
void Statement::noteWrite() const
{
    ++m_db.m_changeCount;
}

// The input message of one execution.
struct Statement::Input {
    std::vector<unsigned char> buffer;
    fb::Owned<IMessageMetadata> meta;
    // A statement without parameters has neither metadata nor buffer, and both are passed to the
    // server as null.
    unsigned char *data() { return meta ? buffer.data() : nullptr; }
};

static ISC_QUAD writeBlob(Database &db, ITransaction *tra, const QByteArray &data)
{
    Status s;
    ISC_QUAD id{};
    fb::Owned<IBlob, fb::End> blob(db.attachment()->createBlob(&s, tra, &id, 0, nullptr));
    // Written in pieces because a segment's length has to fit 16 bits: 70000 bytes go as 32768,
    // 32768 and 4464. Empty data writes no segment and gives an empty blob, which is not the same
    // as null.
    for (qsizetype at = 0; at < data.size(); at += 32768) {
        const auto length = static_cast<unsigned>(std::min<qsizetype>(32768, data.size() - at));
        blob->putSegment(&s, length, data.constData() + at);
    }
    blob->close(&s);
    blob.release();
    return id;
}

// A text column takes no more than its length, and no text travels beyond what a VARCHAR message
// field can say it holds; bind refuses a longer one rather than let it be cut.
size_t Statement::textLimit(unsigned index) const
{
    Status s;
    const unsigned declaredType = m_in->getType(&s, index) & ~1u;
    const bool declaredText = declaredType == SQL_TEXT || declaredType == SQL_VARYING;
    // The limit is in bytes of the encoded text. A text bound to a column that is not text, such
    // as a date, gets the general bound and is converted by the server.
    return declaredText ? m_in->getLength(&s, index) : kMaxVaryingLength;
}

// Applies the same encoding and limit as bind, so a caller can ask beforehand whether a text would
// be refused.
bool Statement::takesText(int index, const QString &text) const
{
    return m_db.codePage().encode(text).size() <= textLimit(static_cast<unsigned>(index));
}

// Builds a message whose field types follow the values given, so the server converts (and checks
// lengths) on its side.
void Statement::bind(const Row &params, Input &input)
{
    // Works in two passes. The first encodes the values and settles type and length per parameter,
    // because the message layout depends on them; the second writes the values at the offsets of
    // that layout. The number of values must match the statement exactly.
    Status s;
    const unsigned n = m_in->getCount(&s);
    if (static_cast<unsigned>(params.size()) != n)
        throw DbError(u"Banco de dados: o comando espera %1 parâmetro(s) e recebeu %2"_s.arg(n).arg(params.size()));
    if (n == 0)
        return;
    std::vector<std::string> texts(n);
    std::vector<std::optional<ISC_QUAD>> blobs(n);
    std::vector<std::pair<unsigned, unsigned>> signature(n);
    for (unsigned i = 0; i < n; ++i) {
        const QVariant &v = params[static_cast<qsizetype>(i)];
        // NULL is an empty QVariant. A variant holding a QString, even a null one, is not null in
        // Qt 6 and goes as an empty text. The null itself is sent as a nullable integer, whatever
        // the column's type.
        if (v.isNull()) {
            signature[i] = {SQL_LONG + 1, sizeof(qint32)};
            continue;
        }
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::Bool:
            signature[i] = {SQL_LONG + 1, sizeof(qint32)};
            break;
        case QMetaType::LongLong:
        // An unsigned value may exceed the 32-bit signed range, so it travels in 64 bits.
        case QMetaType::UInt:
            signature[i] = {SQL_INT64 + 1, sizeof(qint64)};
            break;
        case QMetaType::Double:
            signature[i] = {SQL_DOUBLE + 1, sizeof(double)};
            break;
        case QMetaType::QDate:
            signature[i] = {SQL_TYPE_DATE + 1, sizeof(ISC_DATE)};
            break;
        case QMetaType::QDateTime:
            signature[i] = {SQL_TIMESTAMP + 1, sizeof(ISC_TIMESTAMP)};
            break;
        default: {
            if ((m_in->getType(&s, i) & ~1u) == SQL_BLOB) {
                // The blob is created here, in the transaction the command will run in, and the
                // message later carries just its identifier.
                blobs[i] = writeBlob(m_db, transaction(), v.typeId() == QMetaType::QByteArray ? v.toByteArray()
                                                                         : QByteArray::fromStdString(m_db.codePage().encode(v.toString())));
                signature[i] = {SQL_BLOB + 1, sizeof(ISC_QUAD)};
                break;
            }
            // Bytes go as they are: the program's own tables hold UTF-8.
            if (v.typeId() == QMetaType::QByteArray) {
                const QByteArray bytes = v.toByteArray();
                texts[i].assign(bytes.constData(), static_cast<size_t>(bytes.size()));
            } else {
                texts[i] = m_db.codePage().encode(v.toString());
            }
            const unsigned declaredType = m_in->getType(&s, i) & ~1u;
            const bool declaredText = declaredType == SQL_TEXT || declaredType == SQL_VARYING;
            // For a column of 100 bytes, texts of 12 and 30 bytes both give length 100, so the
            // layout made for the first serves the second. Where the column is not text this stays
            // 0 and the text's own size counts, with 1 as the least for an empty text.
            const unsigned declared = declaredText ? m_in->getLength(&s, i) : 0;
            const size_t limit = textLimit(i);
            // Refused with the server's own truncation code and SQLSTATE, so callers can treat it
            // like the server's error, and with the column's name where the SQL shows it.
            if (texts[i].size() > limit) {
                QString column = i < static_cast<unsigned>(m_paramNames.size()) ? m_paramNames.at(i) : QString();
                if (column.isEmpty())
                    column = u"parâmetro %1"_s.arg(i + 1);
                throw DbError(u"Banco de dados: valor longo demais para %1 (%2 caracteres, no máximo %3)"_s
                                  .arg(column)
                                  .arg(texts[i].size())
                                  .arg(limit),
                              isc_string_truncation, u"22001"_s);
            }
            // At least the declared length, so values that fit share one message layout.
            signature[i] = {SQL_VARYING + 1, std::max({1u, declared, static_cast<unsigned>(texts[i].size())})};
            break;
        }
        }
    }
    if (m_lastMeta && signature == m_lastSignature) {
        // Both the cache and this execution release the metadata when they are done, so the shared
        // object needs one reference for each of them.
        m_lastMeta->addRef();
        input.meta.reset(m_lastMeta.get());
    } else {
        fb::Owned<IMetadataBuilder> b(master()->getMetadataBuilder(&s, n));
        for (unsigned i = 0; i < n; ++i) {
            b->setType(&s, i, signature[i].first);
            b->setLength(&s, i, signature[i].second);
            if (signature[i].first == SQL_VARYING + 1)
                b->setCharSet(&s, i, 0);
            else if (signature[i].first == SQL_LONG + 1 || signature[i].first == SQL_INT64 + 1)
                b->setScale(&s, i, 0);
        }
        input.meta.reset(b->getMetadata(&s));
        // The reference from getMetadata belongs to input.meta, and this second one to the cache.
        // The cache is replaced only after the layout was built, so a failure before that leaves
        // the old pair intact.
        input.meta->addRef();
        m_lastMeta.reset(input.meta.get());
        m_lastSignature = std::move(signature);
    }
    IMessageMetadata *meta = input.meta.get();
    std::vector<unsigned char> &buffer = input.buffer;
    buffer.assign(meta->getMessageLength(&s), 0);
    for (unsigned i = 0; i < n; ++i) {
        const QVariant &v = params[static_cast<qsizetype>(i)];
        short *nullFlag = reinterpret_cast<short *>(buffer.data() + meta->getNullOffset(&s, i));
        unsigned char *p = buffer.data() + meta->getOffset(&s, i);
        if (v.isNull()) {
            *nullFlag = -1;
            continue;
        }
        *nullFlag = 0;
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::Bool: {
            const qint32 x = v.toInt();
            std::memcpy(p, &x, sizeof x);
            break;
        }
        case QMetaType::LongLong:
        case QMetaType::UInt: {
            const qint64 x = v.toLongLong();
            std::memcpy(p, &x, sizeof x);
            break;
        }
        case QMetaType::Double: {
            const double x = v.toDouble();
            std::memcpy(p, &x, sizeof x);
            break;
        }
        case QMetaType::QDate: {
            const ISC_DATE x = static_cast<ISC_DATE>(v.toDate().toJulianDay() - kDateOffset);
            std::memcpy(p, &x, sizeof x);
            break;
        }
        case QMetaType::QDateTime: {
            const QDateTime dt = v.toDateTime();
            ISC_TIMESTAMP x;
            x.timestamp_date = static_cast<ISC_DATE>(dt.date().toJulianDay() - kDateOffset);
            // Milliseconds to tenths of a millisecond, the reverse of the division in decodeValue.
            // Date and time are taken as the QDateTime shows them, without conversion between time
            // zones.
            x.timestamp_time = static_cast<ISC_TIME>(dt.time().msecsSinceStartOfDay()) * 10;
            std::memcpy(p, &x, sizeof x);
            break;
        }
        default: {
            if (blobs[i]) {
                std::memcpy(p, &*blobs[i], sizeof(ISC_QUAD));
                break;
            }
            // The size fits the two-byte count because texts beyond textLimit were refused in the
            // first pass.
            const auto len = static_cast<unsigned short>(texts[i].size());
            std::memcpy(p, &len, sizeof len);
            std::memcpy(p + 2, texts[i].data(), len);
            break;
        }
        }
    }
}

ITransaction *Statement::transaction() const
{
    // The turn is checked first, so a thread that does not hold the connection gets the message
    // about the running query and does not touch the transaction.
    m_db.requireOwnTurn();
    if (!m_db.transaction())
        throw DbError(noTransactionText());
    return m_db.transaction();
}

void Statement::execute(const Row &params)
{
    guarded(&m_db.codePage(), u"Banco de dados: o servidor recusou o comando"_s, [&] {
        noteWrite();
        Input in;
        bind(params, in);
        Status s;
        // No output buffer is passed, so values that the command returns are dropped; open is the
        // way to read them.
        m_st->execute(&s, transaction(), in.meta.get(), in.data(), nullptr, nullptr);
    });
}

std::unique_ptr<Cursor> Statement::open(const Row &params)
{
    return guarded(&m_db.codePage(), u"Banco de dados: o servidor recusou a consulta"_s, [&] {
        if (!m_readsOnly)
            noteWrite();
        Input in;
        bind(params, in);
        Status s;
        fb::Owned<IResultSet, fb::End> rs(m_st->openCursor(&s, transaction(), in.meta.get(), in.data(), m_out.get(), 0));
        // The cursor releases its metadata when it ends, so it gets a reference of its own and the
        // statement keeps the other.
        m_out->addRef();
        fb::Owned<IMessageMetadata> out(m_out.get());
        return std::unique_ptr<Cursor>(new Cursor(m_db, std::move(rs), std::move(out), m_outNames, m_outLayout));
    });
}

// ---------------------------------------------------------------- Database

CursorHolder::CursorHolder(Database &db) : m_connection(&db)
{
    // Registers the holder's address, so that close can have its cursors released before the
    // statements and the attachment go. The destructor takes it off the list again.
    db.m_cursorHolders.push_back(this);
}

CursorHolder::~CursorHolder()
{
    // The pointer is null when the database was destroyed first, and then there is no list left to
    // leave.
    if (m_connection)
        std::erase(m_connection->m_cursorHolders, this);
}

Database::Database() : m_codePage(std::make_unique<CodePage>()) {}

Database::~Database()
{
    try {
        close();
    } catch (...) {
    }
    // Holders may outlive the database. Clearing their pointer keeps their destructors from
    // reaching into it.
    for (CursorHolder *holder : m_cursorHolders)
        holder->m_connection = nullptr;
}

void Database::releaseHeldCursors() noexcept
{
    // Walk a copy, and skip a holder that went away meanwhile (a closing listing tells the window).
    const std::vector<CursorHolder *> holders = m_cursorHolders;
    for (CursorHolder *holder : holders) {
        if (std::find(m_cursorHolders.begin(), m_cursorHolders.end(), holder) != m_cursorHolders.end())
            holder->releaseCursors();
    }
}

void Database::setParams(const ConnectionParams &params)
{
    // Stores the settings for the next open and leaves an existing attachment alone. An unknown
    // code page is not reported here: the old one stays in use and the error is kept for open to
    // throw.
    m_params = params;
    m_paramsError.clear();
    if (m_codePage->name() == params.codePage)
        return;
    try {
        m_codePage = std::make_unique<CodePage>(params.codePage);
    } catch (const common::Error &e) {
        m_paramsError = e.message() + u" (setting DatabaseCodePage)"_s;
    }
}

void Database::open()
{
    if (m_att)
        return;
    if (!m_paramsError.isEmpty())
        throw DbError(m_paramsError);
    m_att = attach(m_params, *m_codePage, false);
}

void Database::startTransaction()
{
    // A running transaction is kept, so repeated calls are harmless and do not renew its snapshot.
    if (m_tra)
        return;
    requireOwnTurn();
    if (!m_att)
        throw DbError(u"Banco de dados %1: a conexão não está aberta"_s.arg(m_params.databaseName));
    m_tra = guarded(m_codePage.get(), u"Banco de dados: não foi possível iniciar a transação"_s, [&] {
        Status st;
        // The server's default kind (snapshot, read-write), but a locked row is waited for only so
        // long, never for as long as the other connection lives.
        fb::Owned<IXpbBuilder, fb::Dispose> tpb(
            master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0));
        tpb->insertTag(&st, isc_tpb_concurrency);
        tpb->insertTag(&st, isc_tpb_write);
        tpb->insertTag(&st, isc_tpb_wait);
        // A timeout of zero or less in the settings becomes one second.
        tpb->insertInt(&st, isc_tpb_lock_timeout, std::max(1, m_params.lockTimeoutSeconds));
        // A new snapshot can show rows that other connections committed since the last one, so it
        // counts as a change although nothing was written here.
        ++m_changeCount;
        return OwnedTransaction(
            m_att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st)));
    });
}

void Database::ensureConnection()
{
    open();
    startTransaction();
}

void Database::commitRetaining()
{
    if (!m_tra)
        throw DbError(noTransactionText());
    requireOwnTurn();
    guarded(m_codePage.get(), u"Banco de dados: a confirmação (commit) do que foi gravado falhou"_s, [&] {
        ++m_changeCount;
        Status st;
        // Makes the changes permanent but keeps the same transaction handle and its context, so
        // open cursors and m_tra remain usable.
        m_tra->commitRetaining(&st);
    });
}

void Database::lendTo(std::thread::id borrower)
{
    // From here on requireOwnTurn refuses every thread but the borrower, the lender included,
    // until takeBack. The watcher is told after the change in both directions.
    m_borrower = borrower;
    if (m_lendWatcher)
        m_lendWatcher(true);
}

void Database::takeBack()
{
    m_borrower = std::thread::id();
    if (m_lendWatcher)
        m_lendWatcher(false);
}

CallThread &Database::callThread()
{
    if (!m_callThread)
        m_callThread = std::make_unique<CallThread>();
    return *m_callThread;
}

void Database::requireOwnTurn() const
{
    // Read once, so that both comparisons judge the same value. The default id means that the
    // connection is lent to nobody, and then any thread passes.
    const std::thread::id borrower = m_borrower;
    if (borrower != std::thread::id() && borrower != std::this_thread::get_id())
        throw DbError(u"Banco de dados: uma consulta longa ainda está em andamento; aguarde o fim dela ou "
                      "pressione Parar"_s);
}

// Makes no check of the turn, because it has to work while another thread is inside a call on this
// attachment. The cancelled call fails in its own thread.
void Database::cancelRunningCall()
{
    if (!m_att)
        return;
    try {
        Status st;
        m_att->cancelOperation(&st, fb_cancel_raise);
    } catch (const FbException &) {
        // Nothing ran any more: there was nothing to end.
    }
}

void Database::dropPendingCancel()
{
    if (!m_att)
        return;
    try {
        // Disabling cancels drops a pending request; enabling them again leaves none behind.
        Status st;
        // A cancel that arrives after its call has ended would otherwise strike the next one. The
        // order matters: the other way round, cancels would stay disabled.
        m_att->cancelOperation(&st, fb_cancel_disable);
        m_att->cancelOperation(&st, fb_cancel_enable);
    } catch (const FbException &) {
    }
}

void Database::freeStatements()
{
    // References handed out by prepare are invalid after this.
    m_statements.clear();
}

void Database::close()
{
    // A cursor or statement ended after the detach would be ended on an attachment that is gone.
    releaseHeldCursors();
    freeStatements();
    if (m_tra) {
        try {
            // Pending work is committed on closing, not rolled back. If the commit fails, the
            // owner rolls back and the error is swallowed, so that the detach below still takes
            // place. The move leaves m_tra empty either way.
            commitOrRollBack(std::move(m_tra));
        } catch (const FbException &) {
        }
    }
    m_att.reset();
}

// The cache is keyed by the exact text, so a difference in spacing makes a second entry. The
// reference stays good until freeStatements or close. A text the server refuses is not cached, as
// prepareOwned throws before the entry is made.
Statement &Database::prepare(const QString &sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return *it->second;
    Statement &ref = *m_statements.emplace(sql, prepareOwned(sql)).first->second;
    return ref;
}

std::unique_ptr<Statement> Database::prepareOwned(const QString &sql)
{
    if (!transaction())
        throw DbError(noTransactionText());
    requireOwnTurn();
    // The SQL is encoded with the same code page as the values. Having the metadata sent along
    // with the reply saves the Statement constructor from asking for it separately.
    return guarded(m_codePage.get(), u"Banco de dados: o servidor recusou o comando"_s, [&] {
        Status s;
        const std::string text = m_codePage->encode(sql);
        fb::Owned<IStatement, fb::End> st(m_att->prepare(&s, transaction(), static_cast<unsigned>(text.size()),
                                                          text.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA));
        return std::unique_ptr<Statement>(new Statement(*this, std::move(st), sql));
    });
}

void Database::execute(const QString &sql, const Row &params)
{
    prepareOwned(sql)->execute(params);
}

QList<Row> Database::queryAll(const QString &sql, const Row &params)
{
    auto stmt = prepareOwned(sql);
    // Declared after the statement and therefore destroyed before it, which is the order the
    // server needs.
    auto cursor = stmt->open(params);
    QList<Row> rows;
    Row row;
    while (cursor->fetch(row))
        rows.append(row);
    return rows;
}

QVariant Database::queryValue(const QString &sql, const Row &params)
{
    auto stmt = prepareOwned(sql);
    auto cursor = stmt->open(params);
    Row row;
    QVariant v;
    // No row and a null in the first column both give a null result, so a caller cannot tell them
    // apart.
    if (cursor->fetch(row) && !row.isEmpty())
        v = row.first();
    cursor->close();
    return v;
}

// Runs work in a separate transaction beside the working one. Being read committed, it sees what
// others have committed by now, which the snapshot in m_tra does not. Calls must not be nested:
// the inner one would leave m_committedRead null for the rest of the outer work.
void Database::inOwnTransaction(bool write, const std::function<void()> &work)
{
    requireOwnTurn();
    if (!m_att)
        throw DbError(u"Banco de dados %1: a conexão não está aberta"_s.arg(m_params.databaseName));
    OwnedTransaction tra = guarded(m_codePage.get(), u"Banco de dados: não foi possível iniciar a transação"_s, [&] {
        Status st;
        fb::Owned<IXpbBuilder, fb::Dispose> tpb(
            master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::TPB, nullptr, 0));
        tpb->insertTag(&st, isc_tpb_read_committed);
        tpb->insertTag(&st, isc_tpb_rec_version);
        tpb->insertTag(&st, write ? isc_tpb_write : isc_tpb_read);
        tpb->insertTag(&st, isc_tpb_wait);
        tpb->insertInt(&st, isc_tpb_lock_timeout, std::max(1, m_params.lockTimeoutSeconds));
        return OwnedTransaction(m_att->startTransaction(&st, tpb->getBufferLength(&st), tpb->getBuffer(&st)));
    });
    // Set back before the transaction ends, however the work ends (a failed one is rolled back).
    m_committedRead = tra.get();
    try {
        work();
    } catch (...) {
        // Cleared before tra is rolled back on the way out, so m_committedRead does not point at a
        // transaction that has ended.
        m_committedRead = nullptr;
        throw;
    }
    m_committedRead = nullptr;
    guarded(m_codePage.get(), u"Banco de dados: a confirmação (commit) do que foi gravado falhou"_s,
            [&] { commitOrRollBack(std::move(tra)); });
}

QList<Row> Database::queryCommitted(const QString &sql, const Row &params)
{
    QList<Row> rows;
    // queryAll reads the rows to the end, blobs included, so nothing in the result depends on the
    // transaction once it is committed.
    inOwnTransaction(false, [&] { rows = queryAll(sql, params); });
    return rows;
}

void Database::executeCommitted(const QString &sql, const Row &params)
{
    inOwnTransaction(true, [&] { execute(sql, params); });
}

// Cuts comments and blank lines and ends a statement at a semicolon that closes a line. The lines
// "create table T (", "A integer -- key", ");" and "commit" give two statements, the last one
// without needing a semicolon. A script must therefore not hold two dashes inside a quoted text,
// nor a body whose inner lines end in semicolons.
QStringList Database::splitScript(const QString &script)
{
    QStringList out;
    QString current;
    const QStringList lines = script.split(QLatin1Char('\n'));
    for (QString line : lines) {
        const qsizetype comment = line.indexOf(u"--"_s);
        if (comment >= 0)
            line.truncate(comment);
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (!current.isEmpty())
            current += QLatin1Char('\n');
        current += line;
        if (current.endsWith(QLatin1Char(';'))) {
            current.chop(1);
            out << current;
            current.clear();
        }
    }
    if (!current.trimmed().isEmpty())
        out << current;
    return out;
}

void Database::create(const ConnectionParams &params, const QString &script)
{
    CodePage cp(params.codePage);
    OwnedAttachment att = attach(params, cp, true);
    guarded(&cp, u"Banco de dados %1: o esquema não pôde ser criado"_s.arg(params.databaseName), [&] {
        for (const QString &stmt : splitScript(script)) {
            Status st;
            // Each statement gets its own transaction, because a later one may use a table that
            // exists only after the commit. If one fails, it is rolled back and the earlier ones
            // remain in the new database.
            OwnedTransaction tra(att->startTransaction(&st, 0, nullptr));
            const std::string text = cp.encode(stmt);
            att->execute(&st, tra.get(), static_cast<unsigned>(text.size()), text.c_str(), 3, nullptr, nullptr,
                         nullptr, nullptr);
            commitOrRollBack(std::move(tra));
        }
        Status st;
        // Detached explicitly so that a failure is reported; the owner's deleter would swallow it.
        att->detach(&st);
        att.release();
    });
}

void Database::drop(const ConnectionParams &params)
{
    CodePage cp(params.codePage);
    OwnedAttachment att = attach(params, cp, false);
    guarded(&cp, u"Banco de dados %1: não foi possível apagá-lo"_s.arg(params.databaseName), [&] {
        Status st;
        att->dropDatabase(&st);
        // Dropping the database also ends the attachment, so the owner must not detach it again.
        // If the drop throws, this line is not reached and the owner detaches as usual.
        att.release();
    });
}

} // namespace store
