#include <statistics/paradoxtable.h>

#include <common/error.h>
#include <store/codepage.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QTime>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Field types as a table's field descriptors number them.
enum FieldType : int {
    kAlpha = 0x01,
    kDate = 0x02,
    kShort = 0x03,
    kLong = 0x04,
    kCurrency = 0x05,
    kNumber = 0x06,
    kLogical = 0x09,
    kMemo = 0x0C,
    kBlob = 0x0D,
    kFmtMemo = 0x0E,
    kOle = 0x0F,
    kGraphic = 0x10,
    kTime = 0x14,
    kTimestamp = 0x15,
    kAutoInc = 0x16,
    kBcd = 0x17,
    kBytes = 0x18,
};

// The file types of a table with a key and of one without; the other types are index files.
constexpr unsigned kKeyedTable = 0;
constexpr unsigned kPlainTable = 2;
// The fixed part of every header; tables of version 4 and later continue it up to kDataHeaderEnd.
constexpr qint64 kBaseHeader = 0x58;
constexpr qint64 kDataHeaderEnd = 0x78;
constexpr quint32 kNoPassword = 0xFF00FF00u;
// A data block starts with the next block's number, the previous one's and the offset of its last record.
constexpr qint64 kBlockHeader = 6;
// Day 1 of a date field is 1 January of the year 1, the day after Julian day 1721425.
constexpr qint64 kJulianDayBeforeDayOne = 1721425;
constexpr qint64 kMsPerDay = 86400000;
constexpr int kMaxFieldName = 255;

unsigned le16(const unsigned char *p) { return p[0] | (p[1] << 8); }
quint32 le32(const unsigned char *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<quint32>(p[3]) << 24);
}
quint64 be(const unsigned char *p, int n)
{
    quint64 v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Numbers are stored big-endian with the sign bit turned over, so that their bytes sort as their values do.
qint64 storedInteger(const unsigned char *p, int width)
{
    const quint64 v = be(p, width) ^ (quint64(1) << (8 * width - 1));
    return width == 2 ? qint64(static_cast<qint16>(v)) : qint64(static_cast<qint32>(v));
}

// A negative double has all its bits turned over, a positive one only its sign bit.
double storedDouble(const unsigned char *p)
{
    constexpr quint64 sign = quint64(1) << 63;
    const quint64 v = be(p, 8);
    return std::bit_cast<double>((v & sign) ? v ^ sign : ~v);
}

QString dayText(qint64 day)
{
    return QDate::fromJulianDay(day + kJulianDayBeforeDayOne).toString(Qt::ISODate);
}

// The bytes a field takes in a record, from its type and the size byte of its descriptor; -1 for a
// type or size no Paradox table has.
int recordWidth(int type, int size)
{
    switch (type) {
    case kAlpha:
    case kBytes:
        return size >= 1 ? size : -1;
    case kShort:
        return size == 2 ? 2 : -1;
    case kDate:
    case kLong:
    case kTime:
    case kAutoInc:
        return size == 4 ? 4 : -1;
    case kCurrency:
    case kNumber:
    case kTimestamp:
        return size == 8 ? 8 : -1;
    case kLogical:
        return size == 1 ? 1 : -1;
    case kMemo:
    case kBlob:
    case kFmtMemo:
    case kOle:
    case kGraphic:
        return size >= 10 && size <= 240 ? size : -1;
    case kBcd:
        return size <= 32 ? 17 : -1; // the size byte holds the number of decimals
    default:
        return -1;
    }
}

QString typeName(int type)
{
    switch (type) {
    case kAlpha: return u"String"_s;
    case kDate: return u"Date"_s;
    case kShort: return u"SmallInt"_s;
    case kLong: return u"Integer"_s;
    case kCurrency: return u"Currency"_s;
    case kNumber: return u"Float"_s;
    case kLogical: return u"Boolean"_s;
    case kMemo: return u"Memo"_s;
    case kBlob: return u"Blob"_s;
    case kFmtMemo: return u"FmtMemo"_s;
    case kOle: return u"ParadoxOle"_s;
    case kGraphic: return u"Graphic"_s;
    case kTime: return u"Time"_s;
    case kTimestamp: return u"DateTime"_s;
    case kAutoInc: return u"AutoInc"_s;
    case kBcd: return u"BCD"_s;
    case kBytes: return u"Bytes"_s;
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
        return type == kAlpha;
    case DeclaredType::Integer:
    case DeclaredType::SmallInt:
        return type == kShort || type == kLong || type == kAutoInc;
    case DeclaredType::Date:
        return type == kDate || type == kTime || type == kTimestamp;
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

bool allZero(const unsigned char *p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

struct FileClose {
    void operator()(FILE *fp) const { std::fclose(fp); }
};

// What the header says, each number checked against the file before it is used.
struct Header {
    std::vector<unsigned char> bytes; // the whole header
    int recordSize = 0;
    qint64 blockSize = 0;
    int recordsPerBlock = 0;
    qint32 numRecords = 0;
    unsigned fileBlocks = 0;
    unsigned firstBlock = 0;
    int numFields = 0;
    unsigned version = 0;
    unsigned dosCodePage = 0;
    qint64 size() const { return static_cast<qint64>(bytes.size()); }
};

struct TableField {
    QString name;
    int type;
    int width;
    int offset;
};

// A refusal of the file being opened; open() puts the component's name before it.
struct Refused {
    QString message;
};

QString damaged(const QString &path, const QString &why)
{
    return u"Table \"%1\" is damaged: %2"_s.arg(path, why);
}

} // namespace

struct ParadoxTable::Impl {
    struct Bound {
        int offset;
        int width;
        int type;
    };

    // Reads len bytes at pos; false when they do not lie wholly inside the file or cannot be read.
    bool readAt(qint64 pos, qint64 len, void *out)
    {
        if (pos < 0 || len < 0 || pos > fileSize || len > fileSize - pos)
            return false;
        if (fseeko(fp.get(), static_cast<off_t>(pos), SEEK_SET) != 0)
            return false;
        return std::fread(out, 1, static_cast<size_t>(len), fp.get()) == static_cast<size_t>(len);
    }

    void openFile(const QString &path);
    Header readHeader(const QString &path);
    std::vector<TableField> readFields(const Header &h, const QString &path) const;
    void readBlockChain(const Header &h, const QString &path);
    static Bound bind(const DeclaredField &declared, const std::vector<TableField> &fields);

    std::unique_ptr<FILE, FileClose> fp;
    qint64 fileSize = 0;
    std::unique_ptr<store::CodePage> codePage;
    int recordSize = 0;
    int recordCount = 0;

    struct Block {
        qint64 dataPos;
        int records;
    };
    std::vector<Block> blocks; // in stored order, only those that hold records

    std::vector<Bound> bound; // per declared field

    std::vector<unsigned char> data; // the records of the current block
    int block = -1;
    int inBlock = 0;
    bool eof = true;
};

void ParadoxTable::Impl::openFile(const QString &path)
{
    // Opened without waiting, so a FIFO in the list's place fails below instead of holding the window.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        fp.reset(::fdopen(fd, "rb"));
        if (!fp)
            ::close(fd);
    }
    if (!fp) {
        const int err = errno;
        throw Refused{u"Tabela %1: não foi possível abri-la\n%2"_s.arg(path, QString::fromLocal8Bit(std::strerror(err)))};
    }
    struct stat st;
    if (fstat(fileno(fp.get()), &st) != 0 || !S_ISREG(st.st_mode))
        throw Refused{u"Tabela %1: não é um arquivo comum"_s.arg(path)};
    fileSize = st.st_size;
}

Header ParadoxTable::Impl::readHeader(const QString &path)
{
    const QString notATable = u"\"%1\" is not a Paradox table"_s.arg(path);
    Header h;
    std::vector<unsigned char> &b = h.bytes;
    b.resize(kBaseHeader);
    if (!readAt(0, kBaseHeader, b.data()))
        throw Refused{notATable};
    h.recordSize = static_cast<int>(le16(&b[0x00]));
    const qint64 headerSize = le16(&b[0x02]);
    const unsigned fileType = b[0x04];
    const unsigned blockKiB = b[0x05];
    h.numRecords = static_cast<qint32>(le32(&b[0x06]));
    h.fileBlocks = le16(&b[0x0C]);
    h.firstBlock = le16(&b[0x0E]);
    h.numFields = static_cast<qint16>(le16(&b[0x21]));
    quint32 encryption = le32(&b[0x25]);
    h.version = b[0x39];
    if ((fileType != kKeyedTable && fileType != kPlainTable) || blockKiB < 1 || blockKiB > 32 || h.version < 3
        || h.version > 12 || h.recordSize == 0 || h.numFields < 1 || h.numFields > 255 || headerSize < kBaseHeader)
        throw Refused{notATable};
    h.blockSize = blockKiB * 1024;
    h.recordsPerBlock = static_cast<int>((h.blockSize - kBlockHeader) / h.recordSize);
    if (headerSize > fileSize)
        throw Refused{damaged(path, u"the file is shorter than its header"_s)};
    if (h.recordsPerBlock < 1)
        throw Refused{damaged(path, u"a record is larger than a data block"_s)};

    b.resize(static_cast<size_t>(headerSize));
    if (!readAt(0, headerSize, b.data()))
        throw Refused{damaged(path, u"the header cannot be read"_s)};
    if (h.version >= 5) {
        if (headerSize < kDataHeaderEnd)
            throw Refused{damaged(path, u"the header is too short"_s)};
        if (encryption == kNoPassword)
            encryption = le32(&b[0x5C]);
        h.dosCodePage = le16(&b[0x6A]);
    }
    if (encryption != 0 && encryption != kNoPassword)
        throw Refused{u"Table \"%1\" is protected by a password"_s.arg(path)};
    return h;
}

// The field descriptors (type and size), the table name pointer, one name pointer per field, the
// table name, and the field names, each ending in NUL: all of it inside the header.
std::vector<TableField> ParadoxTable::Impl::readFields(const Header &h, const QString &path) const
{
    const qint64 fieldInfo = h.version >= 5 ? kDataHeaderEnd : kBaseHeader;
    const qint64 tableNameLength = h.version >= 12 ? 261 : 79;
    qint64 names = fieldInfo + h.numFields * 2 + 4 + h.numFields * 4 + tableNameLength;
    if (names > h.size())
        throw Refused{damaged(path, u"the field descriptions do not fit in the header"_s)};
    std::vector<TableField> fields;
    int offset = 0;
    for (int i = 0; i < h.numFields; ++i) {
        const int type = h.bytes[static_cast<size_t>(fieldInfo + 2 * i)];
        const int width = recordWidth(type, h.bytes[static_cast<size_t>(fieldInfo + 2 * i + 1)]);
        if (width < 0)
            throw Refused{damaged(path, u"field %1 has an unknown type or size"_s.arg(i + 1))};
        fields.push_back({QString(), type, width, offset});
        offset += width;
    }
    if (offset != h.recordSize)
        throw Refused{damaged(path, u"the record size does not match its fields"_s)};
    for (TableField &f : fields) {
        const auto *start = reinterpret_cast<const char *>(h.bytes.data() + names);
        const auto *end = static_cast<const char *>(std::memchr(start, 0, static_cast<size_t>(h.size() - names)));
        if (!end || end - start > kMaxFieldName)
            throw Refused{damaged(path, u"the field names do not fit in the header"_s)};
        f.name = codePage->decode(start, static_cast<size_t>(end - start));
        names += (end - start) + 1;
    }
    return fields;
}

// The data blocks: the header's count must lie inside the file, and the chain from the first block
// must visit each block at most once and hold exactly the records the header counts.
void ParadoxTable::Impl::readBlockChain(const Header &h, const QString &path)
{
    const qint64 blocksInFile = std::min<qint64>((fileSize - h.size()) / h.blockSize, 0xFFFF);
    if (h.numRecords < 0 || h.fileBlocks > blocksInFile)
        throw Refused{damaged(path, u"the file is shorter than its data blocks"_s)};
    if (static_cast<qint64>(h.numRecords) > static_cast<qint64>(h.fileBlocks) * h.recordsPerBlock)
        throw Refused{damaged(path, u"the header counts more records than the file holds"_s)};
    std::vector<bool> visited(h.fileBlocks + 1, false);
    qint64 counted = 0;
    for (unsigned next = h.firstBlock; next != 0;) {
        if (next > h.fileBlocks || visited[next])
            throw Refused{damaged(path, u"the chain of data blocks is broken"_s)};
        visited[next] = true;
        const qint64 pos = h.size() + (next - 1) * h.blockSize;
        unsigned char head[kBlockHeader];
        if (!readAt(pos, kBlockHeader, head))
            throw Refused{damaged(path, u"a data block cannot be read"_s)};
        // The offset of the block's last record: a multiple of the record size, -1 record when empty.
        const int lastOffset = static_cast<qint16>(le16(head + 4));
        if (lastOffset < -h.recordSize || (lastOffset + h.recordSize) % h.recordSize != 0)
            throw Refused{damaged(path, u"a data block has an impossible size"_s)};
        const int records = (lastOffset + h.recordSize) / h.recordSize;
        if (records > h.recordsPerBlock)
            throw Refused{damaged(path, u"a data block has an impossible size"_s)};
        if (records > 0)
            blocks.push_back({pos + kBlockHeader, records});
        counted += records;
        next = le16(head);
    }
    if (counted != h.numRecords)
        throw Refused{damaged(path, u"its data blocks hold %1 records, its header counts %2"_s
                                        .arg(counted)
                                        .arg(h.numRecords))};
}

ParadoxTable::Impl::Bound ParadoxTable::Impl::bind(const DeclaredField &d, const std::vector<TableField> &fields)
{
    const auto match = std::find_if(fields.begin(), fields.end(), [&](const TableField &f) {
        return f.name.compare(d.name, Qt::CaseInsensitive) == 0;
    });
    if (match == fields.end())
        throw Refused{u"Field '%1' not found"_s.arg(d.name)};
    if (!compatible(d.type, match->type))
        throw Refused{u"Type mismatch for field '%1', expecting: %2 actual: %3"_s.arg(d.name, typeName(d.type),
                                                                                   typeName(match->type))};
    return {match->offset, match->width, match->type};
}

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
    try {
        t->openFile(path);
        const Header h = t->readHeader(path);
        t->codePage = tableCodePage(h.dosCodePage);
        t->recordSize = h.recordSize;
        t->recordCount = h.numRecords;
        const std::vector<TableField> fields = t->readFields(h, path);
        t->readBlockChain(h, path);
        for (const DeclaredField &d : std::as_const(m_fields))
            t->bound.push_back(Impl::bind(d, fields));
    } catch (const Refused &r) {
        fail(r.message);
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
        fail(damaged(filePath(), u"a data block cannot be read"_s));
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
    const unsigned char *p =
        t.data.data() + static_cast<size_t>(t.inBlock) * static_cast<size_t>(t.recordSize) + b.offset;
    if (b.type == kAlpha) {
        const void *nul = std::memchr(p, 0, static_cast<size_t>(b.width));
        const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - p) : static_cast<size_t>(b.width);
        return t.codePage->decode(reinterpret_cast<const char *>(p), n);
    }
    // A number or date of all zero bytes is null.
    if (allZero(p, b.width))
        return QString();
    switch (b.type) {
    case kShort:
    case kLong:
    case kAutoInc:
        return QString::number(storedInteger(p, b.width));
    case kDate:
        return dayText(storedInteger(p, 4));
    case kTime:
        return QTime::fromMSecsSinceStartOfDay(static_cast<int>(storedInteger(p, 4) % kMsPerDay)).toString(Qt::ISODate);
    case kTimestamp: {
        const double v = storedDouble(p);
        if (!std::isfinite(v) || v < 0 || v > 1e15)
            return QString();
        const double days = std::floor(v / kMsPerDay);
        const int ms = static_cast<int>(v - days * kMsPerDay);
        return dayText(static_cast<qint64>(days)) + QLatin1Char(' ')
               + QTime::fromMSecsSinceStartOfDay(ms).toString(Qt::ISODate);
    }
    default:
        return QString();
    }
}

} // namespace statistics
