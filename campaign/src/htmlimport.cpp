/*
 * Turns an HTML page on disk into a campaign and a campaign back into files. The import reads and
 * decodes the page, refuses active content, loads each local picture once and points its
 * references to a cid: address; the export maps those addresses back to file names and writes
 * pictures and page. Both directions replace references from last to first, because the positions
 * from pictureRefs belong to the text before any change. Problems are thrown as common::Error, so
 * an import yields a whole campaign or none.
 */
#include <campaign/htmlimport.h>

#include "fields.h"

#include <common/error.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// Limits in bytes for one file: 5,242,880 for the page and, below, 10,485,760 for each picture.
constexpr qint64 kMaxHtmlBytes = 5 * 1024 * 1024;
constexpr qint64 kMaxPictureBytes = 10 * 1024 * 1024;

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The size is tested before anything is read. The read has its own bound too, so a file that grows
// in between cannot fill the memory.
QByteArray readBounded(const QString &path, qint64 limit, const QString &what)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw common::Error(u"Arquivo %1: não foi possível abri-lo\n%2"_s.arg(native(path), file.errorString()));
    if (file.size() > limit)
        throw common::Error(u"Arquivo %1: %2 tem %3 MB; o limite é %4 MB"_s.arg(native(path), what)
                                .arg(file.size() / 1024 / 1024)
                                .arg(limit / 1024 / 1024));
    QByteArray data = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        throw common::Error(u"Arquivo %1: não foi possível lê-lo\n%2"_s.arg(native(path), file.errorString()));
    return data;
}

// The bytes must be valid UTF-8 as a whole; a single error sends the entire page through Latin-1,
// which accepts any byte. A lone E9 byte, as in an old "café", thus becomes "é".
QString decodeHtml(QByteArray bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes); // pages saved by older editors
}

// Goes by the suffix alone, not by the content. An unlisted suffix gives an empty string, which
// the import refuses.
QString pictureType(const QString &fileName)
{
    static const QHash<QString, QString> types{{u"png"_s, u"image/png"_s},   {u"jpg"_s, u"image/jpeg"_s},
                                               {u"jpeg"_s, u"image/jpeg"_s}, {u"gif"_s, u"image/gif"_s},
                                               {u"webp"_s, u"image/webp"_s}};
    return types.value(QFileInfo(fileName).suffix().toLower());
}

// On Windows a path such as C:/fotos/a.png also fits the pattern; the second test keeps it a file.
bool hasScheme(const QString &url)
{
    static const QRegularExpression scheme(u"^[A-Za-z][A-Za-z0-9+.-]*:"_s);
    return scheme.match(url).hasMatch() && !QDir::isAbsolutePath(url);
}

// A Content-ID of plain characters, made from the file's name and unique in the campaign.
QString cidFor(const QString &fileName, const QSet<QString> &taken)
{
    QString base = QFileInfo(fileName).fileName();
    for (QChar &c : base) {
        // "foto é.png" becomes "foto__.png": the space and the accented letter are each replaced.
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' && c != u'_')
            c = u'_';
    }
    base = base.left(90);
    if (base.isEmpty())
        base = u"imagem"_s;
    QString cid = base;
    const QFileInfo info(base);
    // Each try starts again from base, so a taken "logo.png" leads to "logo-2.png" and then
    // "logo-3.png", not to "logo-2-3.png".
    for (int n = 2; taken.contains(cid); ++n)
        cid = u"%1-%2%3"_s.arg(info.completeBaseName()).arg(n).arg(info.suffix().isEmpty() ? QString() : u"."_s + info.suffix());
    return cid;
}

// Where a picture is written on export: its relative path, or its bare name when the path would
// leave the folder.
QString exportName(const QString &fileName)
{
    const QString clean = QDir::cleanPath(QString(fileName).replace(u'\\', u'/'));
    // cleanPath has already resolved inner steps, so "x/../img/a.png" stays as "img/a.png", while
    // "../img/a.png" still points outside and shrinks to "a.png". Backslashes were turned first,
    // or "..\a.png" would pass on systems that do not treat them as separators.
    if (clean.isEmpty() || QDir::isAbsolutePath(clean) || clean == u".."_s || clean.startsWith(u"../"_s) ||
        clean.contains(u':'))
        return QFileInfo(clean).fileName();
    return clean;
}

// QSaveFile writes to a temporary file and puts it in place on commit, so a failed write leaves an
// existing file as it was.
void writeFile(const QString &path, const QByteArray &data)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw common::Error(u"Arquivo %1: não foi possível gravá-lo\n%2"_s.arg(native(path), file.errorString()));
}

} // namespace

ImportedHtml importCampaignHtml(const QString &htmlPath)
{
    const QString html = decodeHtml(readBounded(htmlPath, kMaxHtmlBytes, u"a página"_s));
    const QString where = u"Arquivo %1, linha %2: "_s;
    if (const auto active = activeContent(html))
        throw common::Error(where.arg(native(htmlPath)).arg(lineAt(html, active->position)) +
                            u"a página tem %1; scripts e formulários não são aceitos em e-mail"_s.arg(active->what));

    ImportedHtml out;
    Campaign &c = out.campaign;
    const QDir dir = QFileInfo(htmlPath).absoluteDir();
    QHash<QString, QString> cidByPath; // canonical path -> cid
    QSet<QString> cids;
    QSet<QString> fileNames;
    QString rewritten = html;
    const QList<PictureRef> refs = pictureRefs(html);
    // From the end, so the positions before each rewrite stay valid.
    for (auto r = refs.crbegin(); r != refs.crend(); ++r) {
        const QString url = r->url.trimmed();
        const int line = lineAt(html, r->start);
        if (url.startsWith(u"cid:"_s, Qt::CaseInsensitive))
            throw common::Error(where.arg(native(htmlPath)).arg(line) +
                                u"a imagem %1 se refere a uma parte de outra mensagem; use o arquivo da imagem"_s.arg(url));
        // Addresses with a scheme, such as https:, stay in the page as they are.
        if (url.isEmpty() || hasScheme(url))
            continue;
        QString relative = url;
        // Cuts at the first "?" or "#": "img/a.png?v=2#x" is cut at 9 and leaves "img/a.png".
        // Decoding comes afterwards, so an encoded %23 remains part of the file name.
        relative.truncate(std::min(relative.indexOf(u'?') < 0 ? relative.size() : relative.indexOf(u'?'),
                                   relative.indexOf(u'#') < 0 ? relative.size() : relative.indexOf(u'#')));
        relative = QUrl::fromPercentEncoding(relative.toUtf8());
        const QFileInfo file(dir.filePath(relative));
        if (!file.isFile())
            throw common::Error(where.arg(native(htmlPath)).arg(line) +
                                u"a imagem %1 não foi encontrada (%2); nada foi importado"_s.arg(url, native(file.absoluteFilePath())));
        const QString type = pictureType(relative);
        if (type.isEmpty())
            throw common::Error(where.arg(native(htmlPath)).arg(line) +
                                u"a imagem %1 não é PNG, JPEG, GIF nem WebP"_s.arg(url));
        // The canonical path makes different spellings of one file share a single picture and cid.
        const QString key = file.canonicalFilePath();
        QString cid = cidByPath.value(key);
        if (cid.isEmpty()) {
            CampaignPicture p;
            p.data = readBounded(file.absoluteFilePath(), kMaxPictureBytes, u"a imagem"_s);
            p.type = type;
            p.fileName = exportName(relative);
            // Different files can end up with one export name: "a.png" and "../a.png" both give
            // "a.png", and the one met second becomes "a-2.png".
            for (int n = 2; fileNames.contains(p.fileName); ++n)
                p.fileName = QFileInfo(p.fileName).completeBaseName() + u"-%1."_s.arg(n) + QFileInfo(p.fileName).suffix();
            p.cid = cid = cidFor(p.fileName, cids);
            cids.insert(cid);
            fileNames.insert(p.fileName);
            cidByPath.insert(key, cid);
            // The loop runs backwards, so prepending leaves the pictures in the order of their
            // last use in the page.
            c.pictures.prepend(p);
        }
        rewritten.replace(r->start, r->end - r->start, u"cid:"_s + cid);
    }
    c.html = rewritten;
    static const QRegularExpression title(u"<title[^>]*>(.*?)</title\\s*>"_s,
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    const QString pageTitle = title.match(html).captured(1).simplified();
    // Without a title the name falls back to the file's, but the subject stays empty.
    c.name = pageTitle.isEmpty() ? QFileInfo(htmlPath).completeBaseName() : pageTitle;
    c.subject = pageTitle;
    out.warnings = campaignWarnings(c);
    return out;
}

QString exportCampaign(const Campaign &c, const QString &folder)
{
    QDir dir(folder);
    if (!dir.mkpath(u"."_s))
        throw common::Error(u"Pasta %1: não foi possível criá-la"_s.arg(native(folder)));
    QString html = c.html;
    const QList<PictureRef> refs = pictureRefs(html);
    for (auto r = refs.crbegin(); r != refs.crend(); ++r) {
        if (!r->url.startsWith(u"cid:"_s, Qt::CaseInsensitive))
            continue;
        // A cid without a picture in the campaign is left untouched. Slashes are not encoded, so
        // "img/foto 1.png" is written as "img/foto%201.png".
        if (const CampaignPicture *p = c.picture(r->url.sliced(4)))
            html.replace(r->start, r->end - r->start, QString::fromLatin1(QUrl::toPercentEncoding(exportName(p->fileName), "/")));
    }
    for (const CampaignPicture &p : c.pictures) {
        // Must use the same exportName as the links above, or the page would not find its
        // pictures.
        const QString path = dir.filePath(exportName(p.fileName));
        if (!QFileInfo(path).absoluteDir().mkpath(u"."_s))
            throw common::Error(u"Pasta %1: não foi possível criá-la"_s.arg(native(QFileInfo(path).absolutePath())));
        writeFile(path, p.data);
    }
    // The page comes last, so a picture that cannot be written leaves no new page behind that
    // refers to it.
    const QString htmlPath = dir.filePath(u"%1.html"_s.arg(c.number));
    writeFile(htmlPath, html.toUtf8());
    return htmlPath;
}

} // namespace campaign
