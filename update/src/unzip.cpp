#include <update/unzip.h>

#include <common/error.h>

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryFile>
#include <QStorageInfo>

#include <zip.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace Qt::StringLiterals;

namespace update {

namespace {

struct ArchiveCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

common::Error openError(int code, const QString &archive)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return common::Error(u"%1: %2"_s.arg(QDir::toNativeSeparators(archive), text));
}

QString baseName(const QString &stored)
{
    const qsizetype cut = std::max(stored.lastIndexOf(u'/'), stored.lastIndexOf(u'\\'));
    return stored.mid(cut + 1);
}

// Why a member must not be written into the folder; empty when it may.
QString unsafeReason(zip_t *za, zip_uint64_t index, const QString &stored, const QString &base)
{
    if (stored.startsWith(u'/') || stored.startsWith(u'\\'))
        return u"absolute member name"_s;
    if (stored.size() >= 2 && stored[1] == u':' && stored[0].unicode() < 0x80 && stored[0].isLetter())
        return u"member name with a drive"_s;
    for (const QString &part : stored.split(QRegularExpression(u"[/\\\\]"_s))) {
        if (part == QLatin1String(".."))
            return u"member name leaving the folder"_s;
    }
    if (base.count(u'.') == base.size())
        return u"member name made of dots"_s;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        ((attributes >> 16) & S_IFMT) == S_IFLNK)
        return u"link member"_s;
    return {};
}

struct Member {
    zip_uint64_t index;
    QString base;
    qint64 size;
};

} // namespace

RefusedMembers unpackArchive(const QString &archive, const QString &folder,
                             const std::function<void(qint64, qint64)> &progress, const UnpackLimits &limits)
{
    QDir().mkpath(folder);
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &code));
    if (!za)
        throw openError(code, archive);

    RefusedMembers refused;
    std::vector<Member> members;
    qint64 total = 0;
    qint64 freeBytes = QStorageInfo(folder).bytesAvailable();
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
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
            refused << reason + u": "_s + stored;
            continue;
        }
        const qint64 size = (st.valid & ZIP_STAT_SIZE) && st.size <= zip_uint64_t(std::numeric_limits<qint64>::max())
                                ? qint64(st.size)
                                : std::numeric_limits<qint64>::max();
        if (size > limits.memberBytes || (freeBytes >= 0 && size > freeBytes)) {
            refused << u"member too large (%1 bytes): %2"_s.arg(size).arg(stored);
            continue;
        }
        if (freeBytes >= 0)
            freeBytes -= size;
        members.push_back({zip_uint64_t(i), base, size});
        total += size;
    }

    const mode_t fileCreationMask = umask(0);
    umask(fileCreationMask);
    const QDir target(folder);
    std::vector<char> buffer(256 * 1024);
    qint64 done = 0;
    if (progress)
        progress(0, total);
    for (const Member &m : members) {
        std::unique_ptr<zip_file_t, MemberCloser> in(zip_fopen_index(za.get(), m.index, 0));
        if (!in)
            throw common::Error(QString::fromUtf8(zip_strerror(za.get())));
        // The old file stays until the new one is whole; an interrupted member leaves nothing behind.
        // No sync to disk: the package stays on the server, so a member lost to a crash can be fetched again.
        QTemporaryFile out(target.filePath(u".avisora-unzip-XXXXXX"_s));
        if (!out.open())
            throw common::Error(u"%1: %2"_s.arg(folder, out.errorString()));
        qint64 written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw common::Error(QString::fromUtf8(zip_file_strerror(in.get())));
            if (n == 0)
                break;
            written += n;
            if (written > m.size)
                throw common::Error(u"member data larger than its stated size: %1"_s.arg(m.base));
            if (out.write(buffer.data(), n) != n)
                throw common::Error(u"%1: %2"_s.arg(out.fileName(), out.errorString()));
            done += n;
            if (progress)
                progress(done, total);
        }
        if (!out.flush())
            throw common::Error(u"%1: %2"_s.arg(out.fileName(), out.errorString()));
        // A temporary file is private; the member gets the permissions of any new file of this user.
        fchmod(out.handle(), 0666 & ~fileCreationMask);
        const QString path = target.filePath(m.base);
        if (std::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(path).constData()) != 0)
            throw common::Error(u"%1: %2"_s.arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        out.setAutoRemove(false);
    }
    return refused;
}

} // namespace update
