#include <campaign/returnkey.h>

#include <common/error.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

constexpr qsizetype kSecretBytes = 32;
// 128 of the 256 bits: far beyond guessing, and short enough for a Message-ID per recipient.
constexpr qsizetype kTagBytes = 16;
// An EMAIL field holds at most 100 characters, so a message has a handful of recipients at most.
constexpr qsizetype kMaxTags = 20;

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString fileError(const QString &path, const QString &what)
{
    return u"Arquivo de chave dos retornos %1: %2"_s.arg(QDir::toNativeSeparators(path), what);
}

bool isTag(const QByteArray &part)
{
    if (part.size() != kTagBytes * 2)
        return false;
    return std::all_of(part.cbegin(), part.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Compares without an early exit, so the time taken tells nothing about the tag.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

ReturnKey::ReturnKey(QByteArray secret) : m_secret(std::move(secret)) {}

QString ReturnKey::fileName()
{
    return u"Avisora.key"_s;
}

ReturnKey ReturnKey::loadOrCreate(const QString &path)
{
    QFile file(path);
    if (!file.exists()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QByteArray secret(kSecretBytes, Qt::Uninitialized);
        QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(secret.data()),
                                             reinterpret_cast<quint32 *>(secret.data() + secret.size()));
        // Written under another name and renamed, so a half-written key is never read; created
        // owner-only, so the secret is never readable by others, not even for a moment.
        const QString temporary = path + u".new"_s;
        QFile::remove(temporary);
        QFile out(temporary);
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, kOwnerOnly))
            throw common::Error(fileError(temporary, out.errorString()));
        const QByteArray text = secret.toHex() + '\n';
        if (out.write(text) != text.size() || !out.flush()) {
            out.close();
            QFile::remove(temporary);
            throw common::Error(fileError(temporary, out.errorString()));
        }
        out.close();
        // Another instance may have made the key meanwhile: then that one is the key.
        if (!QFile::rename(temporary, path))
            QFile::remove(temporary);
    }
    if (!file.open(QIODevice::ReadOnly))
        throw common::Error(fileError(path, file.errorString()));
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther;
    if (file.permissions() & others)
        file.setPermissions(kOwnerOnly);
    const QByteArray text = file.read(4 * kSecretBytes).trimmed();
    const QByteArray secret = QByteArray::fromHex(text);
    if (text.size() != 2 * kSecretBytes || secret.size() != kSecretBytes || secret.toHex() != text.toLower())
        throw common::Error(fileError(path, u"não contém uma chave de %1 dígitos hexadecimais"_s.arg(2 * kSecretBytes)));
    return ReturnKey(secret);
}

QByteArray ReturnKey::tag(int campaign, const QString &address) const
{
    // The line break keeps the number and the address apart: campaign 1 with "2x" and campaign 12
    // with "x" would otherwise give the same data. Trimming and lower-casing let an address match
    // however it was typed. Any change here invalidates the tags in mail already sent.
    const QByteArray data = QByteArray::number(campaign) + '\n' + address.trimmed().toLower().toUtf8();
    return QMessageAuthenticationCode::hash(data, m_secret, QCryptographicHash::Sha256).left(kTagBytes).toHex();
}

QByteArray ReturnKey::idTag(int campaign, const QStringList &addresses) const
{
    QByteArray out = 'c' + QByteArray::number(campaign);
    for (const QString &a : addresses.mid(0, kMaxTags))
        out += '.' + tag(campaign, a);
    return out;
}

bool ReturnKey::vouchesFor(const QByteArray &messageId, const QString &address) const
{
    QByteArray id = messageId.trimmed();
    if (id.startsWith('<') && id.endsWith('>'))
        id = id.mid(1, id.size() - 2);
    const qsizetype at = id.lastIndexOf('@');
    if (at <= 0)
        return false;
    const QList<QByteArray> parts = id.left(at).split('.');
    // The tags are the trailing parts; the campaign part stands right before them.
    qsizetype first = parts.size();
    while (first > 0 && isTag(parts[first - 1]) && parts.size() - first < kMaxTags)
        --first;
    if (first == parts.size() || first == 0)
        return false;
    const QByteArray campaignPart = parts[first - 1];
    if (campaignPart.size() < 2 || campaignPart.size() > 10 || campaignPart[0] != 'c')
        return false;
    bool ok = false;
    const int campaign = campaignPart.mid(1).toInt(&ok);
    if (!ok || campaignPart.mid(1) != QByteArray::number(campaign))
        return false;
    const QByteArray expected = tag(campaign, address);
    bool found = false;
    for (qsizetype i = first; i < parts.size(); ++i)
        found |= sameBytes(parts[i], expected);
    return found;
}

} // namespace campaign
