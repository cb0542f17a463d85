#include <campaign/campaigns.h>

#include "fields.h"
#include <store/owntables.h>
#include <store/schema.h>

#include <campaign/message.h>
#include <common/error.h>
#include <mailer/mime.h>
#include <store/lentcall.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace campaign {

// ---------------------------------------------------------------- scanning

QList<FieldRef> fieldRefs(const QString &text)
{
    // Positions are offsets into text, with end just past the closing braces: "Oi {{NOME}}!" gives
    // start 3, end 11 and the name NOME. The name is taken exactly as typed, blanks included, and
    // may be unknown; fieldByName decides that.
    QList<FieldRef> out;
    qsizetype at = 0;
    while ((at = text.indexOf(u"{{"_s, at)) >= 0) {
        const qsizetype close = text.indexOf(u"}}"_s, at + 2);
        const qsizetype lineEnd = text.indexOf(u'\n', at);
        // A field has to close on the line where it opens. CampaignTemplate::compile relies on
        // this, as it splits the text into lines before it looks for fields. Only the two opening
        // braces are skipped here, so a proper field after a stray "{{" is still found.
        if (close < 0 || (lineEnd >= 0 && lineEnd < close)) {
            at += 2;
            continue;
        }
        out.append({at, close + 2, text.sliced(at + 2, close - at - 2)});
        at = close + 2;
    }
    return out;
}

// The lookup is exact and case-sensitive: {{nome}} or {{ NOME }} finds nothing, which
// checkCampaign turns into an error. A new field has to be added here, in personalFieldNames and
// in the size of FieldValues.
std::optional<Field> fieldByName(QStringView name)
{
    static const QHash<QString, Field> fields{
        {u"NOME"_s, Field::Nome},     {u"FANTASIA"_s, Field::Fantasia}, {u"CNPJ"_s, Field::Cnpj},
        {u"CIDADE"_s, Field::Cidade}, {u"ESTADO"_s, Field::Estado},     {u"EMAIL"_s, Field::Email},
        {u"DESCADASTRO"_s, Field::Descadastro},
    };
    const auto it = fields.constFind(name.toString());
    if (it == fields.cend())
        return std::nullopt;
    return *it;
}

int lineAt(const QString &text, qsizetype position)
{
    // Lines count from 1: position 3 in "ab\ncd" has one line end before it and gives 2. The
    // position is clamped because first() must not be asked for more than the text holds.
    return int(text.first(std::min(position, text.size())).count(u'\n')) + 1;
}

QList<PictureRef> pictureRefs(const QString &html)
{
    // img src="...", src='...' or src=...; CSS url(...), quoted or not.
    static const QRegularExpression img(uR"re(<img\b[^>]*?\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>"']+)))re"_s,
                                        QRegularExpression::CaseInsensitiveOption);
    // Both patterns have three groups, for a double-quoted, a single-quoted and a bare URL, so the
    // loop below can treat their matches alike. A new alternative needs a group in both and a
    // higher loop limit.
    static const QRegularExpression css(uR"re(\burl\(\s*(?:"([^"]*)"|'([^']*)'|([^)"'\s]+))\s*\))re"_s,
                                        QRegularExpression::CaseInsensitiveOption);
    QList<PictureRef> out;
    for (const QRegularExpression *re : {&img, &css}) {
        auto it = re->globalMatch(html);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            for (int group = 1; group <= 3; ++group) {
                // Exactly one of the three groups takes part in a match, and the others report -1.
                // Testing the start and not the text keeps an empty src="" in the result. The
                // stored range covers the URL alone, without its quotes.
                if (m.capturedStart(group) >= 0) {
                    out.append({m.capturedStart(group), m.capturedEnd(group), m.captured(group)});
                    break;
                }
            }
        }
    }
    // The two patterns run one after the other, so without the sort every CSS picture would come
    // after the img ones, and checkCampaign would not report the first bad reference in the
    // document.
    std::sort(out.begin(), out.end(), [](const PictureRef &a, const PictureRef &b) { return a.start < b.start; });
    return out;
}

// ---------------------------------------------------------------- campaigns

const CampaignPicture *Campaign::picture(const QString &cid) const
{
    // The comparison is case-sensitive. The pointer returned leads into the pictures list, so it
    // holds only until that list changes or the campaign goes away; an unknown cid gives nullptr.
    for (const CampaignPicture &p : pictures) {
        if (p.cid == cid)
            return &p;
    }
    return nullptr;
}

QSet<QString> cidsOf(const Campaign &c)
{
    QSet<QString> out;
    for (const CampaignPicture &p : c.pictures)
        out.insert(p.cid);
    return out;
}

QString builtInCampaignName()
{
    return u"Primeira Campanha (Out-2016)"_s;
}

QString pickerText(int number, const QString &name)
{
    // The name goes in last, so a "%1" or "%2" typed in a campaign name is shown as it stands and
    // not replaced.
    return u"%1 - %2"_s.arg(number).arg(name);
}

QStringList personalFieldNames()
{
    return {u"NOME"_s, u"FANTASIA"_s, u"CNPJ"_s, u"CIDADE"_s, u"ESTADO"_s, u"EMAIL"_s, u"DESCADASTRO"_s};
}

namespace {

// Throws at the first unknown field, with part naming the subject, HTML or text in the message,
// and the line counted within that part.
void checkFieldsOf(const QString &part, const QString &text)
{
    for (const FieldRef &f : fieldRefs(text)) {
        // The field name and the list of valid names go in through a single arg() call, which
        // fills both places at once. With chained calls, a field typed as {{%4}} would itself be
        // replaced by the list.
        if (!fieldByName(f.name))
            throw common::Error(u"%1, linha %2: o campo {{%3}} não existe; os campos são %4"_s.arg(part)
                                    .arg(lineAt(text, f.start))
                                    .arg(f.name, u"{{"_s + personalFieldNames().join(u"}}, {{"_s) + u"}}"_s));
    }
}

} // namespace

CheckedHtml checkCampaign(const Campaign &c)
{
    if (c.number == kBuiltInCampaign)
        throw common::Error(u"A campanha 1 é a mensagem do próprio programa e não pode ser alterada; duplique-a"_s);
    if (c.number < 1)
        throw common::Error(u"Campanha: o número %1 não serve; use 2 ou mais"_s.arg(c.number));
    if (c.name.trimmed().isEmpty())
        throw common::Error(u"Campanha %1: o nome está vazio"_s.arg(c.number));
    if (c.subject.trimmed().isEmpty())
        throw common::Error(u"Campanha %1: o assunto está vazio"_s.arg(c.number));
    checkFieldsOf(u"Assunto"_s, c.subject);
    checkFieldsOf(u"HTML"_s, c.html);
    if (!c.text.isNull()) {
        checkFieldsOf(u"Texto"_s, c.text);
        checkControlCharacters(c.text, u"Texto"_s);
    }
    static const QRegularExpression plainCid(u"^[A-Za-z0-9._-]{1,100}$"_s);
    static const QStringList types{u"image/png"_s, u"image/jpeg"_s, u"image/gif"_s, u"image/webp"_s};
    for (const CampaignPicture &p : c.pictures) {
        if (!plainCid.match(p.cid).hasMatch() || !types.contains(p.type))
            throw common::Error(u"Imagem %1 (%2): o nome só pode ter letras sem acento, algarismos, ponto, hífen e "
                                "sublinhado, e o tipo deve ser PNG, JPEG, GIF ou WebP"_s.arg(p.cid, p.type));
    }
    return checkHtml(c.html, u"HTML"_s, PictureSource::Campaign, cidsOf(c));
}

// Works in stages whose order matters: hidden parts go first, blanks collapse before real line
// breaks are put in, links are written out while their tags still exist, the other tags go next,
// and entities are decoded only then. Fields in braces pass through untouched, so the result can
// be parsed for fields like any other text.
QString plainTextOf(const QString &html)
{
    QString s = html;
    // The \1 ties the end tag to the name that opened it, so a style block inside the head does
    // not end the match early. These blocks usually span lines, hence the dot that matches line
    // ends.
    static const QRegularExpression hidden(u"<(head|style|script|title)\\b.*?</\\1\\s*>"_s,
                                           QRegularExpression::CaseInsensitiveOption |
                                               QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression comment(u"<!--.*?-->"_s, QRegularExpression::DotMatchesEverythingOption);
    s.remove(hidden);
    s.remove(comment);
    // Blanks and line ends of the source are one blank, as a mail reader shows them.
    static const QRegularExpression blanks(u"\\s+"_s);
    s.replace(blanks, u" "_s);
    // The dot does not match line ends here. That is enough only because all blanks were collapsed
    // above, so a link spread over several source lines is already on one.
    static const QRegularExpression link(u"<a\\b[^>]*?\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')[^>]*>(.*?)</a\\s*>"_s,
                                         QRegularExpression::CaseInsensitiveOption);
    QString linked;
    qsizetype last = 0;
    auto it = link.globalMatch(s);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        linked += s.sliced(last, m.capturedStart() - last);
        // A group that took no part in the match is null, while href="" is empty but not null, so
        // this picks the quoting style that was really used.
        const QString href = m.captured(1).isNull() ? m.captured(2) : m.captured(1);
        const QString text = m.captured(3);
        linked += text;
        QString shown = href;
        if (shown.startsWith(u"mailto:"_s, Qt::CaseInsensitive))
            shown = shown.sliced(7);
        static const QRegularExpression tags(u"<[^>]*>"_s);
        // The address is added only when it tells the reader something new: not when it is empty,
        // points within the page, or equals the visible text, with mailto: left out of that
        // comparison. A link with the text Sair and the href {{DESCADASTRO}} becomes "Sair
        // ({{DESCADASTRO}})", so the unsubscribe field reaches the text part too.
        if (!href.isEmpty() && QString(text).remove(tags).trimmed() != shown && !href.startsWith(u'#'))
            linked += u" ("_s + href + u')';
        last = m.capturedEnd();
    }
    // Without any link, linked is empty and last is 0, so the text stays as it was.
    s = linked + s.sliced(last);
    static const QRegularExpression lineBreak(u"<br\\s*/?>"_s, QRegularExpression::CaseInsensitiveOption);
    // Both opening and closing block tags give an empty line, so two paragraphs in a row produce
    // more line ends than wanted. The loop over the lines at the end reduces each run to a single
    // empty line.
    static const QRegularExpression blockEnd(u"</(p|div|h[1-6]|table|ul|ol|blockquote)\\s*>|<(p|h[1-6]|table|hr)\\b[^>]*>"_s,
                                             QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression rowEnd(u"</(tr|li)\\s*>"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression item(u"<li\\b[^>]*>"_s, QRegularExpression::CaseInsensitiveOption);
    s.replace(lineBreak, u"\n"_s);
    s.replace(blockEnd, u"\n\n"_s);
    s.replace(rowEnd, u"\n"_s);
    s.replace(item, u"- "_s);
    static const QRegularExpression tag(u"<[^>]*>"_s);
    // Has to run before the entities are decoded: "a &lt; b &gt; c" would otherwise turn into
    // something this pattern takes for a tag, and the b would be lost.
    s.remove(tag);

    static const QHash<QString, QChar> named{
        {u"nbsp"_s, QChar(0xA0)}, {u"amp"_s, u'&'},  {u"lt"_s, u'<'},   {u"gt"_s, u'>'},  {u"quot"_s, u'"'},
        {u"apos"_s, u'\''},       {u"copy"_s, QChar(0xA9)}, {u"reg"_s, QChar(0xAE)}, {u"ordm"_s, QChar(0xBA)},
        {u"ordf"_s, QChar(0xAA)}, {u"deg"_s, QChar(0xB0)},  {u"euro"_s, QChar(0x20AC)}, {u"middot"_s, QChar(0xB7)},
        {u"laquo"_s, QChar(0xAB)}, {u"raquo"_s, QChar(0xBB)}, {u"ndash"_s, QChar(0x2013)}, {u"mdash"_s, QChar(0x2014)},
        {u"hellip"_s, QChar(0x2026)},
    };
    // The accented letters of the Latin-1 range, by their entity names.
    static const QHash<QString, QChar> accented = [] {
        QHash<QString, QChar> h;
        const std::pair<const char *, const char *> rows[] = {
            {"acute", "\u00e1\u00e9\u00ed\u00f3\u00fa\u00c1\u00c9\u00cd\u00d3\u00da"},
            {"grave", "\u00e0\u00e8\u00ec\u00f2\u00f9\u00c0\u00c8\u00cc\u00d2\u00d9"},
            {"circ", "\u00e2\u00ea\u00ee\u00f4\u00fb\u00c2\u00ca\u00ce\u00d4\u00db"},
            {"uml", "\u00e4\u00eb\u00ef\u00f6\u00fc\u00c4\u00cb\u00cf\u00d6\u00dc"},
        };
        // The order of these ten letters must match the order in each row above. Index 2 is "i",
        // so with the suffix "acute" it gives the name "iacute" and the third letter of that row.
        // Names keep their case, since Aacute and aacute are different letters.
        const QString vowels = u"aeiouAEIOU"_s;
        for (const auto &[suffix, letters] : rows) {
            const QString l = QString::fromUtf8(letters);
            for (qsizetype i = 0; i < vowels.size(); ++i)
                h.insert(vowels.at(i) + QString::fromLatin1(suffix), l.at(i));
        }
        for (const auto &[name, c] : {std::pair{"atilde", 0xE3}, {"otilde", 0xF5}, {"ntilde", 0xF1}, {"Atilde", 0xC3},
                                      {"Otilde", 0xD5}, {"Ntilde", 0xD1}, {"ccedil", 0xE7}, {"Ccedil", 0xC7}})
            h.insert(QString::fromLatin1(name), QChar(c));
        return h;
    }();
    // The closing semicolon is required, so a lone "&" in running text is left alone.
    static const QRegularExpression entity(u"&(#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6}|[A-Za-z]{2,8});"_s);
    QString decoded;
    last = 0;
    auto e = entity.globalMatch(s);
    while (e.hasNext()) {
        const QRegularExpressionMatch m = e.next();
        decoded += s.sliced(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        // Starts as the entity itself, so an unknown name or an unusable number stays in the text
        // as typed. Each match is decoded once and the result is not scanned again: "&amp;lt;"
        // becomes "&lt;" and not a bracket.
        QString replacement = m.captured();
        if (name.startsWith(u'#')) {
            bool ok = false;
            const uint code = name.startsWith(u"#x"_s, Qt::CaseInsensitive) ? name.sliced(2).toUInt(&ok, 16)
                                                                              : name.sliced(1).toUInt(&ok, 10);
            // Zero, the surrogate range and values past the end of Unicode are not characters, so
            // such entities keep their written form. "&#233;" passes and gives the letter with
            // code 233.
            if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
                const char32_t c = code;
                replacement = QString::fromUcs4(&c, 1);
            }
        } else if (named.contains(name)) {
            replacement = named.value(name);
        } else if (accented.contains(name)) {
            replacement = accented.value(name);
        }
        decoded += replacement;
        last = m.capturedEnd();
    }
    s = decoded + s.sliced(last);
    // Comes after decoding so that it catches no-break spaces written as a character, as &nbsp; or
    // as &#160; alike.
    s.replace(QChar(0xA0), u' ');

    QStringList lines;
    int blank = 0;
    for (const QString &raw : s.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty()) {
            // Empty lines before the first text are dropped, and of each later run only the first
            // is kept. The lines "", "A", "", "", "B", "" come out as "A", "", "B" once the loop
            // below has removed the last empty one.
            if (!lines.isEmpty() && ++blank == 1)
                lines << QString();
            continue;
        }
        blank = 0;
        lines << line;
    }
    while (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines.join(u'\n');
}

// Nothing here blocks a save: the result is a list of messages for the operator, empty when there
// is nothing to say. What must be refused belongs in checkCampaign.
QStringList campaignWarnings(const Campaign &c)
{
    QStringList out;
    // The size is measured in UTF-8 bytes, since an accented letter takes two. Exactly 102400
    // bytes gives no warning, and 102401 is shown as 100 KB because the division rounds down.
    const qsizetype htmlBytes = c.html.toUtf8().size();
    if (htmlBytes > 100 * 1024)
        out << u"Atenção: o HTML tem %1 KB; grandes provedores cortam mensagens com mais de 100 KB"_s.arg(htmlBytes / 1024);
    for (const CampaignPicture &p : c.pictures) {
        if (p.data.size() > 1024 * 1024)
            out << u"Atenção: a imagem %1 tem %2 KB; imagens acima de 1 MB tornam a mensagem lenta e suspeita"_s
                       .arg(p.fileName)
                       .arg(p.data.size() / 1024);
    }
    for (const PictureRef &r : pictureRefs(c.html)) {
        if (r.url.startsWith(u"http://"_s, Qt::CaseInsensitive) || r.url.startsWith(u"https://"_s, Qt::CaseInsensitive))
            out << u"Atenção: a imagem %1 (linha %2) fica na internet; muitos leitores de e-mail não a mostram"_s
                       .arg(r.url)
                       .arg(lineAt(c.html, r.start));
    }
    // Only the HTML is searched, so a field present just in the subject or in the separate text
    // does not silence the warning.
    const auto hasUnsubscribe = [](const QString &text) {
        const QList<FieldRef> refs = fieldRefs(text);
        return std::any_of(refs.cbegin(), refs.cend(), [](const FieldRef &f) { return f.name == u"DESCADASTRO"_s; });
    };
    if (!hasUnsubscribe(c.html))
        out << u"Atenção: a campanha não tem o campo {{DESCADASTRO}}; sem um link de descadastro visível, mais "
               "destinatários marcam a mensagem como spam"_s;
    return out;
}

// Gives the program's own message as an ordinary campaign the operator can edit. No number is
// assigned here; the caller has to set one of 2 or more before saveCampaign takes it. Throws when
// the picture file cannot be opened.
Campaign builtInCampaignCopy(const QString &pictureDir)
{
    Campaign c;
    c.name = builtInCampaignName();
    c.subject = CampaignMessage::subject();
    QStringList lines = CampaignMessage::htmlLines();
    while (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    c.html = lines.join(u'\n');
    const QString name = campaignPictureFileName();
    // An empty pictureDir stands for the program's own directory. Passed on to QDir as it is, it
    // would mean the current working directory, which depends on how the program was started.
    QFile file(QDir(pictureDir.isEmpty() ? QCoreApplication::applicationDirPath() : pictureDir).filePath(name));
    if (!file.open(QIODevice::ReadOnly))
        throw common::Error(u"Arquivo %1: não foi possível abri-lo\n%2"_s.arg(QDir::toNativeSeparators(file.fileName()),
                                                                             file.errorString()));
    // The file name serves as the cid too, so the picture survives saveCampaign only if the HTML
    // refers to it as cid: followed by that same name.
    c.pictures.append({name, name, u"image/jpeg"_s, file.read(16 * 1024 * 1024)});
    return c;
}

// ---------------------------------------------------------------- storage

namespace {

// Both limits repeat the VARCHAR sizes of NOME, REMETENTE_NOME and ASSUNTO in
// ensureCampaignTables, so they have to change together.
constexpr qsizetype kNameBytes = 400;
constexpr qsizetype kSubjectBytes = 1000;

void checkLength(const QString &what, const QString &text, qsizetype maxBytes)
{
    // Counts bytes and not letters, as the text is stored in UTF-8: 201 times "ã" is 402 bytes and
    // fails a limit of 400.
    if (text.toUtf8().size() > maxBytes)
        throw common::Error(u"Campanha: %1 passa de %2 bytes"_s.arg(what).arg(maxBytes));
}

QString contentKey(const CampaignPicture &p)
{
    return QString::fromLatin1(QCryptographicHash::hash(p.data, QCryptographicHash::Sha256).toHex());
}

// The picture's bytes, once for every revision and campaign that holds them.
void keepContent(store::Database &db, const QString &key, const CampaignPicture &p)
{
    if (db.queryValue(u"select 1 from CMP_IMAGENS_CONTEUDO where SHA256 = ?"_s, {key}).isNull())
        db.execute(u"insert into CMP_IMAGENS_CONTEUDO (SHA256, DADOS) values (?, ?)"_s, {key, p.data});
}

// The revision's own rows: its text, and its pictures by content.
void writeRevision(store::Database &db, const Campaign &c, const QDateTime &savedAt)
{
    const QVariant sender = c.senderName.isNull() ? QVariant() : QVariant(c.senderName.toUtf8());
    const QVariant text = c.text.isNull() ? QVariant() : QVariant(c.text.toUtf8());
    db.execute(u"insert into CMP_CAMPANHAS_REVISOES (NUMERO, REVISAO, NOME, ASSUNTO, REMETENTE_NOME, HTML, TEXTO, "
               "SALVA_EM) values (?, ?, ?, ?, ?, ?, ?, ?)"_s,
               {c.number, c.revision, c.name.toUtf8(), c.subject.toUtf8(), sender, c.html.toUtf8(), text, savedAt});
    for (const CampaignPicture &p : c.pictures) {
        const QString key = contentKey(p);
        keepContent(db, key, p);
        db.execute(u"insert into CMP_CAMPANHAS_REV_IMAGENS (NUMERO, REVISAO, CID, ARQUIVO, TIPO, SHA256) "
                   "values (?, ?, ?, ?, ?, ?)"_s,
                   {c.number, c.revision, p.cid.toUtf8(), p.fileName.toUtf8(), p.type, key});
    }
}

// The current pictures: only those that changed are written.
void writeCurrentPictures(store::Database &db, const Campaign &c)
{
    QHash<QString, QString> stored; // cid -> what it is now
    for (const store::Row &r : db.queryAll(u"select cast(CID as blob sub_type 0), cast(ARQUIVO as blob sub_type 0), "
                                           "TIPO, SHA256 from CMP_CAMPANHAS_IMAGENS where NUMERO = ?"_s,
                                           {c.number}))
        stored.insert(store::utf8Text(r.at(0)), store::utf8Text(r.at(1)) + u'|' + store::trimmed(r.at(2).toString()) + u'|' +
                                             store::trimmed(r.at(3).toString()));
    QSet<QString> kept;
    for (const CampaignPicture &p : c.pictures) {
        const QString key = contentKey(p);
        if (stored.value(p.cid) == p.fileName + u'|' + p.type + u'|' + key) {
            kept.insert(p.cid);
            continue;
        }
        db.execute(u"delete from CMP_CAMPANHAS_IMAGENS where NUMERO = ? and CID = ?"_s, {c.number, p.cid.toUtf8()});
        db.execute(u"insert into CMP_CAMPANHAS_IMAGENS (NUMERO, CID, ARQUIVO, TIPO, DADOS, SHA256) values (?, ?, ?, ?, ?, ?)"_s,
                   {c.number, p.cid.toUtf8(), p.fileName.toUtf8(), p.type, p.data, key});
        kept.insert(p.cid);
    }
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        if (!kept.contains(it.key()))
            db.execute(u"delete from CMP_CAMPANHAS_IMAGENS where NUMERO = ? and CID = ?"_s, {c.number, it.key().toUtf8()});
    }
}

bool hasRevisions(store::Database &db)
{
    return store::columnExists(db, u"CMP_CAMPANHAS"_s, u"REVISAO"_s);
}

// Campaigns saved before there were revisions become their revision 1.
void keepFirstRevisions(store::Database &db)
{
    const QList<store::Row> old = db.queryAll(
        u"select c.NUMERO from CMP_CAMPANHAS c where not exists "
        "(select 1 from CMP_CAMPANHAS_REVISOES r where r.NUMERO = c.NUMERO)"_s);
    for (const store::Row &r : old) {
        std::optional<Campaign> c = loadCampaign(db, r.at(0).toInt());
        if (!c)
            continue;
        c->revision = std::max(1, c->revision);
        db.execute(u"update CMP_CAMPANHAS set REVISAO = ? where NUMERO = ?"_s, {c->revision, c->number});
        writeRevision(db, *c, c->changedAt.isValid() ? c->changedAt : QDateTime::currentDateTime());
    }
    if (!old.isEmpty())
        db.commitRetaining();
}

} // namespace

void requireCampaignTables(store::Database &db)
{
    store::requireStep(db, store::step::kCampaignRevisions);
    keepFirstRevisions(db);
}

QList<CampaignSummary> listCampaigns(store::Database &db, bool withArchived)
{
    QList<CampaignSummary> out{{kBuiltInCampaign, builtInCampaignName(), CampaignMessage::subject(), false, {}}};
    // Reading makes nothing: a base whose user may not create tables still lists campaign 1.
    db.ensureConnection();
    if (!store::tableExists(db, u"CMP_CAMPANHAS"_s))
        return out;
    const QString sql =
        u"select NUMERO, cast(NOME as blob sub_type 0), cast(ASSUNTO as blob sub_type 0), ARQUIVADA, ALTERADA_EM "
        "from CMP_CAMPANHAS where NUMERO <> 1 %1 order by NUMERO"_s.arg(withArchived ? QString() : u"and ARQUIVADA <> 'S'"_s);
    for (const store::Row &r : db.queryAll(sql))
        out.append({r.at(0).toInt(), store::utf8Text(r.at(1)), store::utf8Text(r.at(2)), r.at(3).toString() == u"S"_s, r.at(4).toDateTime()});
    return out;
}

namespace {

// The campaign's row without its pictures.
std::optional<Campaign> readCampaignRow(store::Database &db, int number)
{
    if (number == kBuiltInCampaign)
        return std::nullopt;
    db.ensureConnection();
    if (!store::tableExists(db, u"CMP_CAMPANHAS"_s))
        return std::nullopt;
    const QList<store::Row> rows = db.queryAll(
        u"select NUMERO, cast(NOME as blob sub_type 0), cast(ASSUNTO as blob sub_type 0), "
        "cast(REMETENTE_NOME as blob sub_type 0), HTML, TEXTO, CRIADA_EM, ALTERADA_EM, ARQUIVADA, %1 "
        "from CMP_CAMPANHAS where NUMERO = ?"_s.arg(hasRevisions(db) ? u"REVISAO"_s : u"cast(null as integer)"_s),
        {number});
    if (rows.isEmpty())
        return std::nullopt;
    const store::Row &r = rows.constFirst();
    Campaign c;
    c.number = r.at(0).toInt();
    c.name = store::utf8Text(r.at(1));
    c.subject = store::utf8Text(r.at(2));
    c.senderName = store::utf8Text(r.at(3));
    c.html = store::utf8Text(r.at(4));
    c.text = store::utf8Text(r.at(5));
    c.createdAt = r.at(6).toDateTime();
    c.changedAt = r.at(7).toDateTime();
    c.archived = r.at(8).toString() == u"S"_s;
    c.revision = r.at(9).isNull() ? 1 : r.at(9).toInt();
    return c;
}

// Up to `limit` more of the campaign's pictures, after the last one it holds in the key's order: each
// page walks the key from where the last one ended.
qsizetype readPictures(store::Database &db, Campaign &c, int limit)
{
    store::Statement &query = db.prepare(
        u"select first ? cast(CID as blob sub_type 0), cast(ARQUIVO as blob sub_type 0), TIPO, DADOS "
        "from CMP_CAMPANHAS_IMAGENS where NUMERO = ? and CID > ? order by NUMERO, CID"_s);
    const QByteArray after = c.pictures.isEmpty() ? QByteArray() : c.pictures.constLast().cid.toUtf8();
    const std::unique_ptr<store::Cursor> cursor = query.open({limit, c.number, after});
    store::Row p;
    qsizetype read = 0;
    while (cursor->fetch(p)) {
        c.pictures.append({store::utf8Text(p.at(0)), store::utf8Text(p.at(1)), store::trimmed(p.at(2).toString()), p.at(3).toByteArray()});
        ++read;
    }
    return read;
}

} // namespace

std::optional<Campaign> loadCampaign(store::Database &db, int number)
{
    std::optional<Campaign> c = readCampaignRow(db, number);
    if (c) {
        while (readPictures(db, *c, 1000) == 1000) {
        }
    }
    return c;
}

CampaignLoad loadCampaignToSend(store::Database &db, int number, common::EventPump &events, const LoadProgress &progress)
{
    CampaignLoad load;
    qsizetype total = 0;
    const auto stopped = [&] {
        load.stopped = true;
        load.campaign.reset();
        return load;
    };
    if (!store::runBeside(db, events, [&] {
            load.campaign = readCampaignRow(db, number);
            if (load.campaign)
                total = db.queryValue(u"select count(*) from CMP_CAMPANHAS_IMAGENS where NUMERO = ?"_s, {number}).toLongLong();
        }))
        return stopped();
    if (!load.campaign)
        return load;
    Campaign &c = *load.campaign;
    // A page of pictures read and encoded in one call: a fraction of a second.
    constexpr int kPage = 500;
    for (bool more = total > 0; more;) {
        if (!events.keepGoing())
            return stopped();
        if (!store::runBeside(db, events, [&] {
                const qsizetype from = c.pictures.size();
                more = readPictures(db, c, kPage) == kPage;
                for (qsizetype i = from; i < c.pictures.size(); ++i)
                    mailer::mime::appendBase64Lines(c.pictures[i].base64, c.pictures[i].data);
            }))
            return stopped();
        if (progress)
            progress(c.pictures.size(), std::max(total, c.pictures.size()));
    }
    return load;
}

std::optional<Campaign> loadCampaignRevision(store::Database &db, int number, int revision)
{
    db.ensureConnection();
    if (!store::tableExists(db, u"CMP_CAMPANHAS_REVISOES"_s))
        return std::nullopt;
    const QList<store::Row> rows = db.queryAll(
        u"select cast(NOME as blob sub_type 0), cast(ASSUNTO as blob sub_type 0), cast(REMETENTE_NOME as blob sub_type 0), "
        "HTML, TEXTO, SALVA_EM from CMP_CAMPANHAS_REVISOES where NUMERO = ? and REVISAO = ?"_s,
        {number, revision});
    if (rows.isEmpty())
        return std::nullopt;
    const store::Row &r = rows.constFirst();
    Campaign c;
    c.number = number;
    c.revision = revision;
    c.name = store::utf8Text(r.at(0));
    c.subject = store::utf8Text(r.at(1));
    c.senderName = store::utf8Text(r.at(2));
    c.html = store::utf8Text(r.at(3));
    c.text = store::utf8Text(r.at(4));
    c.changedAt = r.at(5).toDateTime();
    for (const store::Row &p : db.queryAll(
             u"select cast(i.CID as blob sub_type 0), cast(i.ARQUIVO as blob sub_type 0), i.TIPO, d.DADOS "
             "from CMP_CAMPANHAS_REV_IMAGENS i join CMP_IMAGENS_CONTEUDO d on d.SHA256 = i.SHA256 "
             "where i.NUMERO = ? and i.REVISAO = ? order by i.CID"_s,
             {number, revision}))
        c.pictures.append({store::utf8Text(p.at(0)), store::utf8Text(p.at(1)), store::trimmed(p.at(2).toString()), p.at(3).toByteArray()});
    return c;
}

Campaign saveCampaign(store::Database &db, Campaign c)
{
    const CheckedHtml checked = checkCampaign(c);
    c.html = checked.html();
    checkLength(u"o nome"_s, c.name, kNameBytes);
    checkLength(u"o assunto"_s, c.subject, kSubjectBytes);
    checkLength(u"o nome do remetente"_s, c.senderName, kNameBytes);
    // Only the pictures the HTML refers to go with it.
    QSet<QString> referenced;
    for (const PictureUse &use : checked.pictures)
        referenced.insert(use.url.sliced(4));
    c.pictures.removeIf([&](const CampaignPicture &p) { return !referenced.contains(p.cid); });
    for (const CampaignPicture &p : std::as_const(c.pictures)) {
        checkLength(u"o nome da imagem %1"_s.arg(p.cid), p.cid, 200);
        checkLength(u"o arquivo da imagem %1"_s.arg(p.cid), p.fileName, 1000);
    }

    requireCampaignTables(db);
    db.execute(u"SAVEPOINT CMP_SALVAR_CAMPANHA"_s);
    try {
        const QDateTime now = QDateTime::currentDateTime();
        const QVariant sender = c.senderName.isNull() ? QVariant() : QVariant(c.senderName.toUtf8());
        const QVariant text = c.text.isNull() ? QVariant() : QVariant(c.text.toUtf8());
        const QList<store::Row> current =
            db.queryAll(u"select coalesce(REVISAO, 1) from CMP_CAMPANHAS where NUMERO = ?"_s, {c.number});
        if (current.isEmpty()) {
            c.revision = 1;
            db.execute(u"insert into CMP_CAMPANHAS (NUMERO, NOME, ASSUNTO, REMETENTE_NOME, HTML, TEXTO, CRIADA_EM, "
                       "ALTERADA_EM, ARQUIVADA, REVISAO) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s,
                       {c.number, c.name.toUtf8(), c.subject.toUtf8(), sender, c.html.toUtf8(), text, now, now,
                        c.archived ? u"S"_s : u"N"_s, c.revision});
        } else {
            c.revision = current.constFirst().at(0).toInt() + 1;
            db.execute(u"update CMP_CAMPANHAS set NOME = ?, ASSUNTO = ?, REMETENTE_NOME = ?, HTML = ?, TEXTO = ?, "
                       "ALTERADA_EM = ?, ARQUIVADA = ?, REVISAO = ? where NUMERO = ?"_s,
                       {c.name.toUtf8(), c.subject.toUtf8(), sender, c.html.toUtf8(), text, now,
                        c.archived ? u"S"_s : u"N"_s, c.revision, c.number});
        }
        writeCurrentPictures(db, c);
        writeRevision(db, c, now);
        c.changedAt = now;
        db.execute(u"RELEASE SAVEPOINT CMP_SALVAR_CAMPANHA"_s);
    } catch (...) {
        try {
            db.execute(u"ROLLBACK TO SAVEPOINT CMP_SALVAR_CAMPANHA"_s);
            db.execute(u"RELEASE SAVEPOINT CMP_SALVAR_CAMPANHA"_s);
        } catch (const common::Error &) {
        }
        throw;
    }
    db.commitRetaining();
    return c;
}

int sentContactCount(store::Database &db, int number)
{
    db.ensureConnection();
    return db.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = ?"_s, {number}).toInt();
}

void setCampaignArchived(store::Database &db, int number, bool archived)
{
    if (number == kBuiltInCampaign)
        throw common::Error(u"A campanha 1 é a mensagem do próprio programa e não pode ser arquivada"_s);
    requireCampaignTables(db);
    db.execute(u"update CMP_CAMPANHAS set ARQUIVADA = ?, ALTERADA_EM = ? where NUMERO = ?"_s,
               {archived ? u"S"_s : u"N"_s, QDateTime::currentDateTime(), number});
    db.commitRetaining();
}

int nextCampaignNumber(store::Database &db)
{
    requireCampaignTables(db);
    return std::max(2, db.queryValue(u"select coalesce(max(NUMERO), 0) + 1 from CMP_CAMPANHAS"_s).toInt());
}

} // namespace campaign
