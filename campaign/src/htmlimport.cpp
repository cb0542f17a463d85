/*
 * Turns an HTML page on disk and the pictures around it into a campaign, and writes a campaign
 * back out as such a folder. Import decodes the page, lets checkHtml cut or refuse parts of it,
 * then has FolderPictures load each picture the page refers to and puts a cid: address in its
 * place. Export runs the same check, turns the cid: addresses back into relative paths and writes
 * the pictures before the page. Picture offsets count bytes of CheckedHtml's own utf8, so
 * replacements are made on those bytes and not on the text passed in. Failures are thrown as
 * common::Error.
 */
#include <campaign/htmlimport.h>

#include "fields.h"

#include <campaign/htmlpolicy.h>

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

constexpr qint64 kMaxHtmlBytes = 5 * 1024 * 1024;
constexpr qint64 kMaxPictureBytes = 10 * 1024 * 1024;

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The size is compared before the read, so an oversized file is refused without being loaded.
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

QString decodeHtml(QByteArray bytes)
{
    // The mark goes before either decoder runs: windows-1252 would turn it into three visible
    // characters.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    // Windows-1252 text with accents rarely passes as UTF-8: its "é" is the single byte E9, an
    // error before a plain letter, so hasError decides which decoder's text is used.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    // Pages saved by older editors.
    QStringDecoder windows1252("windows-1252");
    // isValid is false where Qt has no windows-1252 codec; Latin-1 then still gives the same
    // letters from A0 up.
    return windows1252.isValid() ? QString(windows1252(bytes)) : QString::fromLatin1(bytes);
}

// A picture's type by its first bytes, never by its name: empty when it is none of the four.
QString pictureType(const QByteArray &data)
{
    if (data.startsWith("\x89PNG\r\n\x1a\n"))
        return u"image/png"_s;
    if (data.startsWith("\xFF\xD8\xFF"))
        return u"image/jpeg"_s;
    if (data.startsWith("GIF87a") || data.startsWith("GIF89a"))
        return u"image/gif"_s;
    // Bytes 4 to 7 of a RIFF file hold its length, so the WEBP mark sits at 8; the size test keeps
    // sliced(8, 4) in range.
    if (data.size() >= 12 && data.startsWith("RIFF") && data.sliced(8, 4) == "WEBP")
        return u"image/webp"_s;
    return {};
}

// A Content-ID of plain characters, made from the file's name and unique in the campaign.
QString cidFor(const QString &fileName, const QSet<QString> &taken)
{
    // "fotos/café 1.png" gives "caf__1.png": the folder is dropped and the "é" and the space each
    // become "_".
    QString base = QFileInfo(fileName).fileName();
    for (QChar &c : base) {
        if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' && c != u'_')
            c = u'_';
    }
    base = base.left(90);
    if (base.isEmpty())
        base = u"imagem"_s;
    QString cid = base;
    const QFileInfo info(base);
    // Folders are not part of the cid, so a/logo.png and b/logo.png meet here and the second
    // becomes "logo-2.png". The number goes before the suffix and is always added to the first
    // base, giving -2, -3 and so on.
    for (int n = 2; taken.contains(cid); ++n)
        cid = u"%1-%2%3"_s.arg(info.completeBaseName()).arg(n).arg(info.suffix().isEmpty() ? QString() : u"."_s + info.suffix());
    return cid;
}

// Where a picture is written on export: its relative path, or its bare name when the path would
// leave the folder.
QString exportName(const QString &fileName)
{
    // Cleaning comes first so that "x/../../a.png" shows itself as "../a.png" and is reduced to
    // "a.png". The colon test catches drive letters on systems where they do not count as
    // absolute.
    const QString clean = QDir::cleanPath(QString(fileName).replace(u'\\', u'/'));
    if (clean.isEmpty() || QDir::isAbsolutePath(clean) || clean == u".."_s || clean.startsWith(u"../"_s) ||
        clean.contains(u':'))
        return QFileInfo(clean).fileName();
    return clean;
}

void writeFile(const QString &path, const QByteArray &data)
{
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
    // earlier file of that name as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        throw common::Error(u"Arquivo %1: não foi possível gravá-lo\n%2"_s.arg(native(path), file.errorString()));
}

} // namespace

namespace {

// Replacements must be in ascending order and must not overlap, as each copied stretch begins at
// the previous end. With "src=a.png>" and [4, 9) replaced by "cid:a.png" the result is
// "src=cid:a.png>".
QByteArray replaced(const QByteArray &text, const QList<std::pair<PictureUse, QByteArray>> &replacements)
{
    QByteArray out;
    out.reserve(text.size());
    qsizetype at = 0;
    for (const auto &[use, by] : replacements) {
        out += QByteArrayView(text).sliced(at, use.start - at);
        out += by;
        at = use.end;
    }
    out += QByteArrayView(text).sliced(at);
    return out;
}

// The pictures of one import: each file of the HTML's folder once, by its real path.
class FolderPictures {
public:
    // The folder is resolved to its real path because add compares it with the real path of each
    // picture; a linked folder would otherwise match none of its own files.
    FolderPictures(const QString &htmlPath, Campaign &campaign)
        : m_htmlPath(htmlPath), m_campaign(campaign),
          m_folder(QFileInfo(QFileInfo(htmlPath).absolutePath()).canonicalFilePath())
    {
    }

    // The cid the reference becomes; refuses a file outside the folder and one that is no picture.
    QString cidOf(const PictureUse &use)
    {
        // A page often repeats an address, so a known one skips the disk. Refused addresses are
        // not stored, since add throws before the insert.
        const auto known = m_cidByUrl.constFind(use.url);
        if (known != m_cidByUrl.cend())
            return *known;
        const QString cid = add(use);
        m_cidByUrl.insert(use.url, cid);
        return cid;
    }

private:
    [[noreturn]] void refuse(const PictureUse &use, const QString &what) const
    {
        throw common::Error(u"Arquivo %1, linha %2: a imagem %3 %4"_s.arg(native(m_htmlPath)).arg(use.line).arg(use.url, what));
    }

    QString add(const PictureUse &use)
    {
        static const QString advice = u"; ponha as imagens ao lado do HTML ou em pastas abaixo dele"_s;
        QString relative = use.url;
        // The query and fragment are cut before percent-decoding, or a "#" in a file name would be
        // taken for one: "foto%231.png?v=2" becomes "foto%231.png" and then "foto#1.png".
        relative.truncate(std::min(relative.indexOf(u'?') < 0 ? relative.size() : relative.indexOf(u'?'),
                                   relative.indexOf(u'#') < 0 ? relative.size() : relative.indexOf(u'#')));
        relative = QUrl::fromPercentEncoding(relative.toUtf8()).replace(u'\\', u'/');
        // Tested after decoding, so "%2Fimg/a.png" is refused just like "/img/a.png".
        if (QDir::isAbsolutePath(relative) || relative.startsWith(u'/'))
            refuse(use, u"é um caminho absoluto, fora da pasta do HTML"_s + advice);
        const QFileInfo named(QDir(m_folder).filePath(relative));
        // Links followed: a link in the folder to a file elsewhere is elsewhere.
        const QString real = named.canonicalFilePath();
        // canonicalFilePath is empty for a file that does not exist, so this case has to be told
        // apart before the folder test.
        if (real.isEmpty())
            refuse(use, u"não foi encontrada (%1); nada foi importado"_s.arg(native(named.absoluteFilePath())) + advice);
        // The added slash keeps a sibling out: for the folder /a/mail, the file /a/mail2/x.png
        // begins with the same letters but is not inside.
        if (m_folder.isEmpty() || !real.startsWith(m_folder + u'/'))
            refuse(use, u"fica fora da pasta do HTML (%1)"_s.arg(native(real)) + advice);
        if (!QFileInfo(real).isFile())
            refuse(use, u"não é um arquivo (%1)"_s.arg(native(real)) + advice);
        // Different addresses can lead to one file, such as "a.png" and "./a.png?v=2"; they share
        // one cid and the picture is stored once.
        const auto same = m_cidByPath.constFind(real);
        if (same != m_cidByPath.cend())
            return *same;
        // readBounded has the same limit, but refusing here lets the message name the line and the
        // address in the page.
        if (const qint64 size = QFileInfo(real).size(); size > kMaxPictureBytes)
            refuse(use, u"tem %1 MB; o limite é %2 MB (%3)"_s.arg(size / 1024 / 1024).arg(kMaxPictureBytes / 1024 / 1024)
                            .arg(native(real)));
        CampaignPicture p;
        p.data = readBounded(real, kMaxPictureBytes, u"a imagem"_s);
        p.type = pictureType(p.data);
        if (p.type.isEmpty())
            refuse(use, u"não é PNG, JPEG, GIF nem WebP (%1)"_s.arg(native(real)));
        p.fileName = QDir(m_folder).relativeFilePath(real);
        for (int n = 2; m_fileNames.contains(p.fileName); ++n)
            p.fileName = QFileInfo(p.fileName).completeBaseName() + u"-%1."_s.arg(n) + QFileInfo(p.fileName).suffix();
        // m_cids must hold the cids of all earlier pictures for this one to be unique, hence the
        // insert right after.
        p.cid = cidFor(p.fileName, m_cids);
        m_cids.insert(p.cid);
        m_fileNames.insert(p.fileName);
        m_cidByPath.insert(real, p.cid);
        m_campaign.pictures.append(p);
        return p.cid;
    }

    QString m_htmlPath;
    // Filled while cidOf runs, so the campaign must outlive this object.
    Campaign &m_campaign;
    QString m_folder; // real path
    QHash<QString, QString> m_cidByUrl;
    QHash<QString, QString> m_cidByPath;
    QSet<QString> m_cids;
    QSet<QString> m_fileNames;
};

} // namespace

ImportedHtml importCampaignHtml(const QString &htmlPath)
{
    const QString html = decodeHtml(readBounded(htmlPath, kMaxHtmlBytes, u"a página"_s));
    const CheckedHtml checked = checkHtml(html, u"Arquivo "_s + native(htmlPath), PictureSource::Folder);

    ImportedHtml out;
    Campaign &c = out.campaign;
    FolderPictures pictures(htmlPath, c);
    QList<std::pair<PictureUse, QByteArray>> replacements;
    // cidOf also appends the picture to c.pictures. If it throws, the half-filled campaign is
    // dropped with out.
    for (const PictureUse &use : checked.pictures)
        replacements.append({use, "cid:" + pictures.cidOf(use).toUtf8()});
    c.html = QString::fromUtf8(replaced(checked.utf8, replacements));
    static const QRegularExpression title(u"<title[^>]*>(.*?)</title\\s*>"_s,
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption);
    const QString pageTitle = title.match(c.html).captured(1).simplified();
    // Without a title the campaign is named after the file, while the subject stays empty. Both
    // are set before campaignWarnings looks at the campaign.
    c.name = pageTitle.isEmpty() ? QFileInfo(htmlPath).completeBaseName() : pageTitle;
    c.subject = pageTitle;
    out.removed = removalNotes(checked.removed);
    out.warnings = campaignWarnings(c);
    return out;
}

QString exportCampaign(const Campaign &c, const QString &folder)
{
    QDir dir(folder);
    if (!dir.mkpath(u"."_s))
        throw common::Error(u"Pasta %1: não foi possível criá-la"_s.arg(native(folder)));
    // The references are found as the import finds them, so the file imports back the same.
    const CheckedHtml checked = checkHtml(c.html, u"HTML"_s, PictureSource::Campaign, cidsOf(c));
    QList<std::pair<PictureUse, QByteArray>> replacements;
    // checkHtml has refused cids outside the set it was given, so the lookup finds its picture;
    // sliced(4) drops "cid:". Encoding keeps a "#", "?" or blank in a name from breaking the
    // address, and import decodes it again.
    for (const PictureUse &use : checked.pictures)
        replacements.append({use, QUrl::toPercentEncoding(exportName(c.picture(use.url.sliced(4))->fileName), "/")});
    const QByteArray html = replaced(checked.utf8, replacements);
    // The page is written last, so a picture that fails leaves no new page pointing at missing
    // files. Pictures the page does not use are written too.
    for (const CampaignPicture &p : c.pictures) {
        const QString path = dir.filePath(exportName(p.fileName));
        // A name like "fotos/a.png" needs its subfolder before the file can be opened.
        if (!QFileInfo(path).absoluteDir().mkpath(u"."_s))
            throw common::Error(u"Pasta %1: não foi possível criá-la"_s.arg(native(QFileInfo(path).absolutePath())));
        writeFile(path, p.data);
    }
    const QString htmlPath = dir.filePath(u"%1.html"_s.arg(c.number));
    writeFile(htmlPath, html);
    return htmlPath;
}

} // namespace campaign
