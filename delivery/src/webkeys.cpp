/*
 * Exports the web keys of the return key ring to a file and tests whether a service URL is
 * acceptable. The file is written under a temporary name beside its target, flushed and then
 * renamed over it, so a reader finds the old content or the complete new one.
 */
#include <delivery/webkeys.h>

#include <delivery/returnkey.h>
#include <common/error.h>
#include <common/webtoken.h>

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

common::Error fileError(const QString &path, int error)
{
    return common::Error(u"Não foi possível gravar a chave do descadastro em %1: %2"_s.arg(
        QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(error))));
}

} // namespace

int exportWebKeys(store::Database &db, const QString &legacyKeyFile, const QString &path)
{
    const ReturnKeyRing ring = ReturnKeyRing::open(db, legacyKeyFile);
    QMap<int, QByteArray> keys;
    for (const ReturnKey &k : ring.keys())
        keys.insert(k.id(), k.webKey());
    const QByteArray text = common::webKeyFileText(keys);
    const QString aside = path + u".tmp"_s;
    const QByteArray native = QFile::encodeName(aside);
    ::unlink(native.constData());
    // O_EXCL refuses an existing name, hence the unlink before it, which clears a leftover of an
    // interrupted run. Mode 0600 keeps the keys from other users.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw fileError(path, errno);
    const bool written = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size() && ::fsync(fd) == 0;
    // Saved at once, because close() may overwrite errno; a failed rename sets its own value, read
    // below.
    const int error = errno;
    ::close(fd);
    if (!written || ::rename(native.constData(), QFile::encodeName(path).constData()) != 0) {
        const int e = written ? errno : error;
        ::unlink(native.constData());
        throw fileError(path, e);
    }
    return static_cast<int>(keys.size());
}

bool isUsableServiceUrl(const QString &url)
{
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty() || !u.userInfo().isEmpty())
        return false;
    // Plain http is accepted just for this machine, where the traffic does not cross a network.
    return u.scheme() == u"https"_s
           || (u.scheme() == u"http"_s && (u.host() == u"127.0.0.1"_s || u.host() == u"localhost"_s));
}

} // namespace campaign
