/*
 * Unpacks a zip archive flat into one folder: directories inside the archive are dropped and a
 * member lands under its last name part. A first pass over the entries reads no content; it
 * collects acceptable members, notes refused ones and adds up the stated sizes. A second pass
 * writes each member to a temporary directory under its index, counting real bytes against the
 * limits, and renames move the finished files into the folder at the end. A refused member only
 * adds a line to the returned list, while a breach of the archive's limits or an I/O error throws.
 */
#include <update/unzip.h>

#include <common/error.h>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>
#include <QStorageInfo>

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace update {

namespace {

// The archive is opened read-only, so discarding it frees the handle with nothing to write back.
struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// zip_open leaves only a code when it fails, as there is no archive to ask. The text is copied
// into a QString before zip_error_fini releases the error that owns it.
common::Error openError(int code, const QString &archive)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return common::Error(u"%1: %2"_s.arg(QDir::toNativeSeparators(archive), text));
}

// Both separators count, whatever the platform: "a/b\c.sql" gives "c.sql". With no separator
// lastIndexOf gives -1, so the whole name is kept; "dir/" gives an empty string, which the caller
// takes as a folder entry.
QString baseName(const QString &stored)
{
    const qsizetype cut = std::max(stored.lastIndexOf(u'/'), stored.lastIndexOf(u'\\'));
    return stored.mid(cut + 1);
}

// Why a member must not be written into the folder; empty when it may.
QString unsafeReason(zip_t *za, zip_uint64_t index, const QString &stored, const QString &base)
{
    if (stored.startsWith(u'/') || stored.startsWith(u'\\'))
        return u"nome de membro com caminho absoluto"_s;
    // A name like "C:x.sql" has no separator, so baseName would keep the drive prefix.
    if (stored.size() >= 2 && stored[1] == u':' && stored[0].unicode() < 0x80 && stored[0].isLetter())
        return u"nome de membro com unidade de disco"_s;
    // Whole parts are compared, so "a/../b.sql" is refused but "a..b.sql" passes.
    for (const QString &part : stored.split(QRegularExpression(u"[/\\\\]"_s))) {
        if (part == QLatin1String(".."))
            return u"nome de membro que sai da pasta"_s;
    }
    if (base.count(u'.') == base.size())
        return u"nome de membro feito só de pontos"_s;
    // For entries made on Unix the upper 16 bits hold the file mode. When the attributes can't be
    // read, the member is not refused on this ground.
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK)
        return u"membro que é um atalho (link)"_s;
    return {};
}

struct Member {
    zip_uint64_t index;
    QString base;
    qint64 size;       // as the archive states it
    qint64 packedSize; // as the archive states it
};

// Staged files are named by index, so members sharing a name don't collide while both exist.
QString staged(const QTemporaryDir &dir, zip_uint64_t index)
{
    return dir.filePath(QString::number(index));
}

} // namespace

// Returns the refused members; the others are in the folder by then. `progress` may be empty, and
// limits.maxRatio must not be zero, as it is used as a divisor.
RefusedMembers unpackArchive(const QString &archive, const QString &folder,
                             const std::function<void(qint64, qint64)> &progress, const UnpackLimits &limits,
                             const QStringList &reservedNames)
{
    QDir().mkpath(folder);
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &code));
    if (!za)
        throw openError(code, archive);

    RefusedMembers refused;
    std::vector<Member> members;
    qint64 stated = 0;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count > limits.maxMembers)
        throw ArchiveRefused(u"pacote recusado: tem %1 membros, mais que o limite de %2"_s.arg(count).arg(limits.maxMembers));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            throw common::Error(QString::fromUtf8(zip_strerror(za.get())));
        const QString stored = QString::fromUtf8(st.name);
        const QString base = baseName(stored);
        if (base.isEmpty())
            continue; // a folder entry: folders are not made
        if (const QString reason = unsafeReason(za.get(), zip_uint64_t(i), stored, base); !reason.isEmpty()) {
            refused << u"membro recusado: "_s + reason + u": "_s + stored;
            continue;
        }
        // Case is ignored: "PACK.ZIP" is refused when "pack.zip" is reserved.
        if (reservedNames.contains(base, Qt::CaseInsensitive)) {
            // It would take the place of an archive of the same run, unpacked or still to be.
            refused << u"membro recusado: tem o nome de um pacote desta execução: "_s + stored;
            continue;
        }
        // A missing or oversized stated size becomes the largest qint64, and the sum stops there
        // instead of overflowing. A missing packed size becomes 0, which makes the ratio bound 0,
        // so such a member is refused at its first byte.
        constexpr qint64 unknown = std::numeric_limits<qint64>::max();
        const auto bounded = [](zip_uint64_t v) { return v <= zip_uint64_t(unknown) ? qint64(v) : unknown; };
        const qint64 size = (st.valid & ZIP_STAT_SIZE) ? bounded(st.size) : unknown;
        const qint64 packed = (st.valid & ZIP_STAT_COMP_SIZE) ? bounded(st.comp_size) : 0;
        members.push_back({zip_uint64_t(i), base, size, packed});
        stated = size > unknown - stated ? unknown : stated + size;
    }

    // The bound is counted as bytes are written; the stated sizes only refuse early what cannot fit.
    qint64 budget = limits.totalBytes;
    // A tenth of the free space is left alone: with 1000 bytes free at most 900 may be written. A
    // negative value means the free space is unknown, and only the configured limit holds.
    if (const qint64 freeBytes = QStorageInfo(folder).bytesAvailable(); freeBytes >= 0)
        budget = std::min(budget, freeBytes - freeBytes / 10);
    const auto refuseArchive = [&] {
        return ArchiveRefused(u"pacote recusado: descompactado passaria de %1 bytes (limite do pacote e do espaço livre)"_s
                                  .arg(budget));
    };
    if (stated > budget)
        throw refuseArchive();

    // Made inside the target folder so that the renames stay on one file system. Its destructor
    // deletes whatever is still staged, on a throw too.
    QTemporaryDir aside(QDir(folder).filePath(u".avisora-unzip-XXXXXX"_s));
    if (!aside.isValid())
        throw common::Error(u"%1: %2"_s.arg(folder, aside.errorString()));
    // Member index by name as it will land: of two with the same name the later one remains.
    std::vector<std::pair<QString, zip_uint64_t>> written;
    // rename replaces a file of the same name already in the folder.
    const auto putInPlace = [&] {
        const QDir target(folder);
        for (const auto &[base, index] : written) {
            const QString path = target.filePath(base);
            if (std::rename(QFile::encodeName(staged(aside, index)).constData(), QFile::encodeName(path).constData()) != 0)
                throw common::Error(u"%1: %2"_s.arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        }
    };

    std::vector<char> buffer(256 * 1024);
    qint64 done = 0;
    if (progress)
        progress(0, stated);
    for (const Member &m : members) {
        std::unique_ptr<zip_file_t, MemberCloser> in(zip_fopen_index(za.get(), m.index, 0));
        if (!in)
            throw common::Error(QString::fromUtf8(zip_strerror(za.get())));
        const QString path = staged(aside, m.index);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw common::Error(u"%1: %2"_s.arg(folder, out.errorString()));
        // Dividing first avoids overflow in the product. With maxRatio 100, a member packed into
        // 50 bytes may grow to 5000.
        const qint64 ratioBound =
            m.packedSize > (std::numeric_limits<qint64>::max() / limits.maxRatio) ? std::numeric_limits<qint64>::max()
                                                                                   : m.packedSize * limits.maxRatio;
        QString refusal;
        qint64 memberBytes = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            // The half-written member is dropped, but those finished before it are still delivered
            // before the error goes out.
            if (n < 0) {
                const QString text = QString::fromUtf8(zip_file_strerror(in.get()));
                out.remove();
                putInPlace();
                throw common::Error(text);
            }
            if (n == 0)
                break;
            // Bytes are counted before they are written, so a chunk that breaks a limit never
            // reaches the file.
            memberBytes += n;
            done += n;
            // Tested before the budget, so a member that breaks both costs only itself and not the
            // whole archive.
            if (memberBytes > ratioBound) {
                refusal = u"membro recusado: descompactado passa de %1 vezes o tamanho compactado: %2"_s.arg(limits.maxRatio)
                              .arg(m.base);
                // The refused member's file is removed, so its bytes go back to the budget.
                done -= memberBytes;
                break;
            }
            if (done > budget)
                throw refuseArchive();
            if (memberBytes > m.size)
                throw common::Error(u"membro maior que o tamanho declarado no pacote: %1"_s.arg(m.base));
            if (out.write(buffer.data(), n) != n)
                throw common::Error(u"%1: %2"_s.arg(out.fileName(), out.errorString()));
            if (progress)
                progress(done, stated);
        }
        if (!refusal.isEmpty()) {
            out.remove();
            refused << refusal;
            continue;
        }
        // QFile buffers writes, so a full disk may show only here.
        if (!out.flush())
            throw common::Error(u"%1: %2"_s.arg(out.fileName(), out.errorString()));
        // Scripts, never programs: no member keeps an exec bit, whatever the archive says.
        ::fchmod(out.handle(), 0644);
        out.close();
        // Runs only once the later member is complete, so a refused duplicate leaves the earlier
        // one standing. With "a/x.sql" at index 0 and "b/x.sql" at 3, staged file "0" is deleted
        // and "3" becomes x.sql.
        std::erase_if(written, [&](const auto &w) {
            if (w.first != m.base)
                return false;
            QFile::remove(staged(aside, w.second));
            return true;
        });
        written.emplace_back(m.base, m.index);
    }
    putInPlace();
    return refused;
}

} // namespace update
