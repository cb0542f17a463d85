#include <statistics/paradoxtable.h>

#include <common/error.h>
#include <store/codepage.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTime>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <statistics/pxowned.h>

using namespace Qt::StringLiterals;

namespace statistics {

const QList<DeclaredField> &statisticsFields()
{
    using T = DeclaredType;
    static const QList<DeclaredField> fields = {
        {u"NOME"_s, T::String, 40},        {u"CIDADE"_s, T::String, 40},
        {u"ESTADO"_s, T::String, 2},       {u"ENDERECO"_s, T::String, 40},
        {u"BAIRRO"_s, T::String, 20},      {u"NUMERO"_s, T::Integer},
        {u"COMPLEMENTO"_s, T::String, 20}, {u"TELEFONE1"_s, T::String, 15},
        {u"TELEFONE2"_s, T::String, 15},   {u"CGC"_s, T::String, 14},
        {u"E_Mail"_s, T::String, 60},      {u"Cod_Clifor"_s, T::Integer},
        {u"Filial"_s, T::SmallInt},        {u"Nome_1"_s, T::String, 60},
        {u"Tipo"_s, T::String, 1},         {u"Email"_s, T::String, 255},
        {u"Dt_manutencao"_s, T::Date},
    };
    return fields;
}

namespace {

// The fixed part of every header; tables of version 4 and later continue it up to kDataHeaderEnd.
constexpr qint64 kBaseHeader = 0x58;
constexpr qint64 kDataHeaderEnd = 0x78;
constexpr qint64 kBlockHeader = 6;
// Paradox counts days from 1 January of the year 1; pxlib's day numbers start 1721425 days earlier.
constexpr long kDayNumberOffset = 1721425;
constexpr int kMaxFieldName = 255;

unsigned u8(const std::vector<unsigned char> &h, size_t at) { return h[at]; }
unsigned u16(const std::vector<unsigned char> &h, size_t at) { return h[at] | (h[at + 1] << 8); }
qint16 i16(const std::vector<unsigned char> &h, size_t at) { return static_cast<qint16>(u16(h, at)); }
quint32 u32(const std::vector<unsigned char> &h, size_t at)
{
    return h[at] | (h[at + 1] << 8) | (h[at + 2] << 16) | (static_cast<quint32>(h[at + 3]) << 24);
}

// The bytes a field takes in a record, from its type and the size byte of its descriptor; -1 for a
// type or size no Paradox table has.
int recordWidth(int type, int size)
{
    switch (type) {
    case pxfAlpha:
    case pxfBytes:
        return size >= 1 ? size : -1;
    case pxfShort:
        return size == 2 ? 2 : -1;
    case pxfDate:
    case pxfLong:
    case pxfTime:
    case pxfAutoInc:
        return size == 4 ? 4 : -1;
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp:
        return size == 8 ? 8 : -1;
    case pxfLogical:
        return size == 1 ? 1 : -1;
    case pxfMemoBLOb:
    case pxfBLOb:
    case pxfFmtMemoBLOb:
    case pxfOLE:
    case pxfGraphic:
        return size >= 10 && size <= 240 ? size : -1;
    case pxfBCD:
        return size <= 32 ? 17 : -1; // the size byte holds the number of decimals
    default:
        return -1;
    }
}

QString typeName(int type)
{
    switch (type) {
    case pxfAlpha: return u"String"_s;
    case pxfDate: return u"Date"_s;
    case pxfShort: return u"SmallInt"_s;
    case pxfLong: return u"Integer"_s;
    case pxfCurrency: return u"Currency"_s;
    case pxfNumber: return u"Float"_s;
    case pxfLogical: return u"Boolean"_s;
    case pxfMemoBLOb: return u"Memo"_s;
    case pxfBLOb: return u"Blob"_s;
    case pxfFmtMemoBLOb: return u"FmtMemo"_s;
    case pxfOLE: return u"ParadoxOle"_s;
    case pxfGraphic: return u"Graphic"_s;
    case pxfTime: return u"Time"_s;
    case pxfTimestamp: return u"DateTime"_s;
    case pxfAutoInc: return u"AutoInc"_s;
    case pxfBCD: return u"BCD"_s;
    case pxfBytes: return u"Bytes"_s;
    default: return u"Unknown"_s;
    }
}

QString typeName(DeclaredType type)
{
    switch (type) {
    case DeclaredType::String: return u"String"_s;
    case DeclaredType::Integer: return u"Integer"_s;
    case DeclaredType::SmallInt: return u"SmallInt"_s;
    case DeclaredType::Date: return u"Date"_s;
    }
    return QString();
}

bool compatible(DeclaredType declared, int type)
{
    switch (declared) {
    case DeclaredType::String:
        return type == pxfAlpha;
    case DeclaredType::Integer:
    case DeclaredType::SmallInt:
        return type == pxfShort || type == pxfLong || type == pxfAutoInc;
    case DeclaredType::Date:
        return type == pxfDate || type == pxfTime || type == pxfTimestamp;
    }
    return false;
}

// The code page a table's header names for its text; windows-1252 when it names none or one this
// machine does not know.
std::unique_ptr<store::CodePage> tableCodePage(unsigned dosCodePage)
{
    if (dosCodePage != 0 && dosCodePage != 1252) {
        const QString name = dosCodePage >= 1250 && dosCodePage <= 1258
                                 ? u"windows-%1"_s.arg(dosCodePage)
                                 : u"CP%1"_s.arg(dosCodePage);
        try {
            return std::make_unique<store::CodePage>(name);
        } catch (const common::Error &) {
        }
    }
    return std::make_unique<store::CodePage>(u"windows-1252"_s);
}

bool allZero(const char *p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

} // namespace

struct ParadoxTable::Impl {
    // Reads len bytes at pos; false when they do not lie wholly inside the file or cannot be read.
    bool readAt(qint64 pos, qint64 len, void *out)
    {
        if (pos < 0 || len < 0 || pos > fileSize || len > fileSize - pos)
            return false;
        if (fseeko(fp.get(), static_cast<off_t>(pos), SEEK_SET) != 0)
            return false;
        return std::fread(out, 1, static_cast<size_t>(len), fp.get()) == static_cast<size_t>(len);
    }

    statistics::OwnedFile fp;
    QString pxError;
    qint64 fileSize = 0;
    std::unique_ptr<store::CodePage> codePage;
    int recordSize = 0;
    int recordCount = 0;

    struct Block {
        qint64 dataPos;
        int records;
    };
    std::vector<Block> blocks; // in stored order, only those that hold records

    struct Bound {
        int offset;
        int width;
        int type;
    };
    std::vector<Bound> bound; // per declared field

    std::vector<char> data; // the records of the current block
    int block = -1;
    int inBlock = 0;
    bool eof = true;

    // Last, so it goes first: pxlib reads through fp and reports into pxError until it is gone.
    statistics::OwnedPxDoc doc;
};

ParadoxTable::ParadoxTable(const QString &name, QList<DeclaredField> fields)
    : m_name(name), m_fields(std::move(fields))
{
}

ParadoxTable::~ParadoxTable() = default;

QString ParadoxTable::filePath() const
{
    if (m_databaseName.isEmpty() || m_tableName.isEmpty() || QDir::isAbsolutePath(m_tableName))
        return m_tableName;
    return QDir(m_databaseName).filePath(m_tableName);
}

void ParadoxTable::fail(const QString &message) const
{
    throw common::Error(u"%1: %2"_s.arg(m_name, message));
}

bool ParadoxTable::isOpen() const
{
    return m_impl != nullptr;
}

void ParadoxTable::close()
{
    m_impl.reset();
}

void ParadoxTable::open()
{
    if (m_impl)
        return;
    if (m_tableName.isEmpty())
        fail(u"Missing TableName property"_s);
    const QString path = filePath();
    auto t = std::make_unique<Impl>();

    // Opened without waiting, so a FIFO in the list's place fails below instead of holding the window.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        t->fp.reset(::fdopen(fd, "rb"));
        if (!t->fp)
            ::close(fd);
    }
    if (!t->fp) {
        const int err = errno;
        fail(u"Tabela %1: não foi possível abri-la\n%2"_s.arg(path, QString::fromLocal8Bit(std::strerror(err))));
    }
    struct stat st;
    if (fstat(fileno(t->fp.get()), &st) != 0 || !S_ISREG(st.st_mode))
        fail(u"Tabela %1: não é um arquivo comum"_s.arg(path));
    t->fileSize = st.st_size;

    const QString notATable = u"\"%1\" is not a Paradox table"_s.arg(path);
    const QString damaged = u"Table \"%1\" is damaged: %2"_s;

    // The header is checked in full here, since pxlib trusts every number in it.
    std::vector<unsigned char> h(kBaseHeader);
    if (!t->readAt(0, kBaseHeader, h.data()))
        fail(notATable);
    const int recordSize = static_cast<int>(u16(h, 0x00));
    const qint64 headerSize = u16(h, 0x02);
    const unsigned fileType = u8(h, 0x04);
    const unsigned blockKiB = u8(h, 0x05);
    const qint32 numRecords = static_cast<qint32>(u32(h, 0x06));
    const unsigned fileBlocks = u16(h, 0x0C);
    const unsigned firstBlock = u16(h, 0x0E);
    const int numFields = i16(h, 0x21);
    const quint32 encryption1 = u32(h, 0x25);
    const unsigned version = u8(h, 0x39);
    if ((fileType != pxfFileTypIndexDB && fileType != pxfFileTypNonIndexDB) || blockKiB < 1 || blockKiB > 32
        || version < 3 || version > 12 || recordSize == 0 || numFields < 1 || numFields > 255
        || headerSize < kBaseHeader)
        fail(notATable);
    const qint64 blockSize = blockKiB * 1024;
    const int recordsPerBlock = static_cast<int>((blockSize - kBlockHeader) / recordSize);
    if (headerSize > t->fileSize)
        fail(damaged.arg(path, u"the file is shorter than its header"_s));
    if (recordsPerBlock < 1)
        fail(damaged.arg(path, u"a record is larger than a data block"_s));

    h.resize(static_cast<size_t>(headerSize));
    if (!t->readAt(0, headerSize, h.data()))
        fail(damaged.arg(path, u"the header cannot be read"_s));
    const bool dataHeader = version >= 5;
    const qint64 fieldInfo = dataHeader ? kDataHeaderEnd : kBaseHeader;
    quint32 encryption = encryption1;
    unsigned dosCodePage = 0;
    if (dataHeader) {
        if (headerSize < kDataHeaderEnd)
            fail(damaged.arg(path, u"the header is too short"_s));
        if (encryption1 == 0xFF00FF00u)
            encryption = u32(h, 0x5C);
        dosCodePage = u16(h, 0x6A);
    }
    if (encryption != 0 && encryption != 0xFF00FF00u)
        fail(u"Table \"%1\" is protected by a password"_s.arg(path));

    // Field descriptors, the table name pointer, one name pointer per field, the table name, and the
    // field names, each ending in NUL: all of it inside the header.
    const qint64 tableNameLength = version >= 12 ? 261 : 79;
    qint64 names = fieldInfo + numFields * 2 + 4 + numFields * 4 + tableNameLength;
    if (names > headerSize)
        fail(damaged.arg(path, u"the field descriptions do not fit in the header"_s));
    int widthSum = 0;
    for (int i = 0; i < numFields; ++i) {
        const int w = recordWidth(static_cast<int>(u8(h, fieldInfo + 2 * i)), static_cast<int>(u8(h, fieldInfo + 2 * i + 1)));
        if (w < 0)
            fail(damaged.arg(path, u"field %1 has an unknown type or size"_s.arg(i + 1)));
        widthSum += w;
    }
    if (widthSum != recordSize)
        fail(damaged.arg(path, u"the record size does not match its fields"_s));
    for (int i = 0; i < numFields; ++i) {
        const auto *start = h.data() + names;
        const auto *end = static_cast<const unsigned char *>(std::memchr(start, 0, static_cast<size_t>(headerSize - names)));
        if (!end || end - start > kMaxFieldName)
            fail(damaged.arg(path, u"the field names do not fit in the header"_s));
        names += (end - start) + 1;
    }

    // The data blocks: the header's count must lie inside the file, and the chain from the first
    // block must visit each block at most once and hold exactly the records the header counts.
    const qint64 blocksInFile = std::min<qint64>((t->fileSize - headerSize) / blockSize, 0xFFFF);
    if (numRecords < 0 || fileBlocks > blocksInFile)
        fail(damaged.arg(path, u"the file is shorter than its data blocks"_s));
    if (static_cast<qint64>(numRecords) > static_cast<qint64>(fileBlocks) * recordsPerBlock)
        fail(damaged.arg(path, u"the header counts more records than the file holds"_s));
    std::vector<bool> visited(fileBlocks + 1, false);
    qint64 counted = 0;
    unsigned next = firstBlock;
    while (next != 0) {
        if (next > fileBlocks || visited[next])
            fail(damaged.arg(path, u"the chain of data blocks is broken"_s));
        visited[next] = true;
        const qint64 pos = headerSize + (next - 1) * blockSize;
        unsigned char bh[kBlockHeader];
        if (!t->readAt(pos, kBlockHeader, bh))
            fail(damaged.arg(path, u"a data block cannot be read"_s));
        const std::vector<unsigned char> head(bh, bh + kBlockHeader);
        const int addDataSize = i16(head, 4);
        // The size of a block's records beyond its first one: a multiple of the record size.
        if ((addDataSize + recordSize) % recordSize != 0 || addDataSize < -recordSize)
            fail(damaged.arg(path, u"a data block has an impossible size"_s));
        const int records = (addDataSize + recordSize) / recordSize;
        if (records > recordsPerBlock)
            fail(damaged.arg(path, u"a data block has an impossible size"_s));
        if (records > 0)
            t->blocks.push_back({pos + kBlockHeader, records});
        counted += records;
        next = u16(head, 0);
    }
    if (counted != numRecords)
        fail(damaged.arg(path, u"its data blocks hold %1 records, its header counts %2"_s
                                   .arg(counted)
                                   .arg(numRecords)));

    // pxlib reads the same header for the field list the table is checked against.
    t->doc.reset(PX_new3(
        [](pxdoc_t *, int type, const char *msg, void *data) {
            if (type != PX_Warning)
                static_cast<Impl *>(data)->pxError = QString::fromLocal8Bit(msg);
        },
        nullptr, nullptr, nullptr, t.get()));
    if (!t->doc)
        fail(u"Tabela %1: memória insuficiente para abri-la"_s.arg(path));
    if (PX_open_fp(t->doc.get(), t->fp.get()) < 0)
        fail(damaged.arg(path, t->pxError.isEmpty() ? u"the header cannot be read"_s : t->pxError));
    if (PX_get_num_fields(t->doc.get()) != numFields || PX_get_recordsize(t->doc.get()) != recordSize
        || PX_get_num_records(t->doc.get()) != numRecords)
        fail(damaged.arg(path, u"the header cannot be read"_s));
    t->codePage = tableCodePage(dosCodePage);
    t->recordSize = recordSize;
    t->recordCount = numRecords;

    struct Actual {
        QString name;
        int type;
        int width;
        int offset;
    };
    std::vector<Actual> actual;
    int offset = 0;
    for (int i = 0; i < numFields; ++i) {
        const pxfield_t *f = PX_get_field(t->doc.get(), i);
        const int type = static_cast<unsigned char>(f->px_ftype);
        const int width = recordWidth(type, type == pxfBCD ? f->px_fdc : f->px_flen);
        if (width < 0)
            fail(damaged.arg(path, u"field %1 has an unknown type or size"_s.arg(i + 1)));
        actual.push_back({t->codePage->decode(f->px_fname, std::strlen(f->px_fname)), type, width, offset});
        offset += width;
    }
    if (offset != recordSize)
        fail(damaged.arg(path, u"the record size does not match its fields"_s));

    for (const DeclaredField &d : std::as_const(m_fields)) {
        const Actual *match = nullptr;
        for (const Actual &a : actual) {
            if (a.name.compare(d.name, Qt::CaseInsensitive) == 0) {
                match = &a;
                break;
            }
        }
        if (!match)
            fail(u"Field '%1' not found"_s.arg(d.name));
        if (!compatible(d.type, match->type))
            fail(u"Type mismatch for field '%1', expecting: %2 actual: %3"_s
                     .arg(d.name, typeName(d.type), typeName(match->type)));
        t->bound.push_back({match->offset, match->width, match->type});
    }

    m_impl = std::move(t);
    first();
}

int ParadoxTable::recordCount() const
{
    if (!m_impl)
        fail(u"Tabela %1: não está aberta"_s.arg(m_tableName));
    return m_impl->recordCount;
}

void ParadoxTable::loadBlock(int block)
{
    Impl &t = *m_impl;
    const Impl::Block &b = t.blocks[static_cast<size_t>(block)];
    t.data.resize(static_cast<size_t>(b.records) * static_cast<size_t>(t.recordSize));
    if (!t.readAt(b.dataPos, static_cast<qint64>(t.data.size()), t.data.data()))
        fail(u"Table \"%1\" is damaged: a data block cannot be read"_s.arg(filePath()));
    t.block = block;
    t.inBlock = 0;
}

void ParadoxTable::first()
{
    if (!m_impl)
        fail(u"Tabela %1: não está aberta"_s.arg(m_tableName));
    m_impl->eof = m_impl->blocks.empty();
    if (!m_impl->eof)
        loadBlock(0);
}

void ParadoxTable::next()
{
    if (!m_impl)
        fail(u"Tabela %1: não está aberta"_s.arg(m_tableName));
    Impl &t = *m_impl;
    if (t.eof)
        return;
    if (++t.inBlock < t.blocks[static_cast<size_t>(t.block)].records)
        return;
    if (static_cast<size_t>(t.block) + 1 >= t.blocks.size()) {
        // Stays on the last record, as a table at its end does.
        t.inBlock = t.blocks[static_cast<size_t>(t.block)].records - 1;
        t.eof = true;
        return;
    }
    loadBlock(t.block + 1);
}

bool ParadoxTable::eof() const
{
    return !m_impl || m_impl->eof;
}

int ParadoxTable::fieldIndex(const QString &name) const
{
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        if (m_fields.at(i).name.compare(name, Qt::CaseInsensitive) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

QString ParadoxTable::text(const QString &fieldName) const
{
    const int i = fieldIndex(fieldName);
    if (i < 0)
        fail(u"Field '%1' not found"_s.arg(fieldName));
    return text(i);
}

QString ParadoxTable::text(int declaredIndex) const
{
    if (!m_impl)
        fail(u"Tabela %1: não está aberta"_s.arg(m_tableName));
    const Impl &t = *m_impl;
    if (t.block < 0 || declaredIndex < 0 || static_cast<size_t>(declaredIndex) >= t.bound.size())
        return QString();
    const Impl::Bound &b = t.bound[static_cast<size_t>(declaredIndex)];
    char *p = const_cast<char *>(t.data.data()) + static_cast<size_t>(t.inBlock) * static_cast<size_t>(t.recordSize)
              + b.offset;
    if (b.type == pxfAlpha) {
        const void *nul = std::memchr(p, 0, static_cast<size_t>(b.width));
        const size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - p) : static_cast<size_t>(b.width);
        return t.codePage->decode(p, n);
    }
    // A number or date of all zero bytes is null (pxlib reads it as the smallest value).
    if (allZero(p, b.width))
        return QString();
    switch (b.type) {
    case pxfShort: {
        short v = 0;
        PX_get_data_short(t.doc.get(), p, b.width, &v);
        return QString::number(v);
    }
    case pxfLong:
    case pxfAutoInc: {
        long v = 0;
        PX_get_data_long(t.doc.get(), p, b.width, &v);
        return QString::number(v);
    }
    case pxfDate: {
        long v = 0;
        PX_get_data_long(t.doc.get(), p, b.width, &v);
        int y = 0, m = 0, d = 0;
        PX_SdnToGregorian(v + kDayNumberOffset, &y, &m, &d);
        return QDate(y, m, d).toString(Qt::ISODate);
    }
    case pxfTime: {
        long v = 0;
        PX_get_data_long(t.doc.get(), p, b.width, &v);
        return QTime::fromMSecsSinceStartOfDay(static_cast<int>(v % 86400000)).toString(Qt::ISODate);
    }
    case pxfTimestamp: {
        double v = 0;
        PX_get_data_double(t.doc.get(), p, b.width, &v);
        if (!std::isfinite(v) || v < 0 || v > 1e15)
            return QString();
        const double days = std::floor(v / 86400000.0);
        int y = 0, m = 0, d = 0;
        PX_SdnToGregorian(static_cast<long>(days) + kDayNumberOffset, &y, &m, &d);
        const int ms = static_cast<int>(v - days * 86400000.0);
        return QDate(y, m, d).toString(Qt::ISODate) + QLatin1Char(' ')
               + QTime::fromMSecsSinceStartOfDay(ms).toString(Qt::ISODate);
    }
    default:
        return QString();
    }
}

} // namespace statistics
