// GMime first: Qt defines "signals", which GLib uses as a name.
#include <gmime/gmime.h>

#include "tempdb.h"

#include <campaign/campaigns.h>
#include <campaign/htmlimport.h>
#include <campaign/message.h>
#include <common/error.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

using namespace campaign;
using namespace Qt::Literals::StringLiterals;

namespace {

// Returns 256 bytes, each value once in rising order. NUL, CR, LF and the values above 127 are all
// present, so a store that stops at a NUL, translates line ends or converts text would change the
// data.
QByteArray allBytes()
{
    QByteArray b;
    for (int i = 0; i < 256; ++i)
        b.append(char(i));
    return b;
}

Campaign sampleCampaign(int number)
{
    Campaign c;
    c.number = number;
    c.name = u"Promoção de verão ☀"_s;
    c.subject = u"{{NOME}}, ofertas para {{CIDADE}} – 10% off"_s;
    c.html = u"<html><body>\n<p>Olá, {{NOME}} ({{CNPJ}})</p>\n<img src=\"cid:logo.png\">\n"
             "<div style=\"background:url('cid:fundo.gif')\">Até logo</div>\n"
             "<a href=\"{{DESCADASTRO}}\">Sair da lista</a>\n</body></html>"_s;
    // The first value of each picture must match a cid: reference in the HTML: logo.png is used by
    // the img, fundo.gif by the CSS. The 70000 bytes exceed 65535, so a length held in 16 bits
    // would not survive the round trip.
    c.pictures = {{u"logo.png"_s, u"img/logo.png"_s, u"image/png"_s, allBytes()},
                  {u"fundo.gif"_s, u"fundo.gif"_s, u"image/gif"_s, QByteArray(70000, 'g')}};
    return c;
}

// GoogleTest builds a new fixture for each test, so campaign numbers can be reused between tests.
// Members are destroyed in reverse order, so db goes before the temporary database it connects to.
struct CampaignStoreTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    void SetUp() override
    {
        db.setParams(temp.params());
        db.ensureConnection();
    }
};

// Creates missing parent folders and replaces an existing file. The data is on disk on return
// because the QFile closes as it goes out of scope. A failed ASSERT leaves only this helper, and
// the calling test continues.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

// Text in any character, pictures of any bytes, a null sender and text, archiving: all come back as
// stored, and campaign 1 leads every list without being stored.
TEST_F(CampaignStoreTest, SavedCampaignsLoadBackAsStoredAndListAfterCampaignOne)
{
    Campaign two = sampleCampaign(2);
    saveCampaign(db, two);
    Campaign three = sampleCampaign(3);
    three.name = u"日本語のキャンペーン"_s;
    three.senderName = u"Loja Ação"_s;
    three.text = u"Texto próprio, {{NOME}}"_s;
    saveCampaign(db, three);
    setCampaignArchived(db, 3, true);

    store::Database other; // what another workstation sees
    other.setParams(temp.params());
    other.ensureConnection();
    const std::optional<Campaign> back = loadCampaign(other, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, two.name);
    EXPECT_EQ(back->subject, two.subject);
    EXPECT_EQ(back->html, two.html);
    // A null QString differs from an empty one, so this fails if an unset sender name comes back
    // as empty text.
    EXPECT_TRUE(back->senderName.isNull());
    EXPECT_TRUE(back->text.isNull());
    EXPECT_TRUE(back->createdAt.isValid());
    ASSERT_EQ(back->pictures.size(), 2);
    const CampaignPicture *logo = back->picture(u"logo.png"_s);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->data, allBytes());
    EXPECT_EQ(logo->fileName, u"img/logo.png"_s);
    EXPECT_EQ(back->picture(u"fundo.gif"_s)->data.size(), 70000);
    const std::optional<Campaign> archived = loadCampaign(other, 3);
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->name, three.name);
    EXPECT_EQ(archived->senderName, three.senderName);
    EXPECT_EQ(archived->text, three.text);
    EXPECT_TRUE(archived->archived);
    EXPECT_FALSE(loadCampaign(other, 1));
    EXPECT_FALSE(loadCampaign(other, 4));

    // Keeps the order in which the list is returned, so the comparisons below check sorting as
    // well as membership.
    const auto numbers = [&](bool withArchived) {
        QList<int> out;
        for (const CampaignSummary &c : listCampaigns(other, withArchived))
            out << c.number;
        return out;
    };
    EXPECT_EQ(numbers(false), (QList<int>{1, 2}));
    EXPECT_EQ(numbers(true), (QList<int>{1, 2, 3}));
    EXPECT_EQ(listCampaigns(other, false).first().name, u"Primeira Campanha (Out-2016)"_s);
    // The archived campaign still holds its number. With 2 and 3 stored the next is 4; counting
    // only active campaigns would give 3 and collide.
    EXPECT_EQ(nextCampaignNumber(other), 4);
    other.close();
}

// A save that is refused, before or inside the transaction, leaves the stored campaign as it was.
TEST_F(CampaignStoreTest, ARefusedSaveChangesNothing)
{
    saveCampaign(db, sampleCampaign(2));
    // Each row makes one change to a valid campaign and names a fragment of the expected error.
    // Field names are case-sensitive: {{nome}} is refused although {{NOME}} is accepted. The
    // default-constructed message in the last row is contained in any text, so that row only
    // requires a common::Error.
    const struct {
        const char *what;
        std::function<void(Campaign &)> spoil;
        QString message;
    } cases[] = {
        {"unknown field", [](Campaign &c) { c.html += u"\n<p>{{SOBRENOME}}</p>"_s; },
         u"HTML, linha 7: o campo {{SOBRENOME}} não existe"_s},
        {"field in the subject", [](Campaign &c) { c.subject = u"Oi {{nome}}"_s; }, u"Assunto, linha 1: o campo {{nome}}"_s},
        {"script", [](Campaign &c) { c.html += u"\n<script>alert(1)</script>"_s; }, u"HTML, linha 7: a campanha tem um script"_s},
        {"picture missing", [](Campaign &c) { c.pictures.removeLast(); }, u"a imagem cid:fundo.gif não está"_s},
        {"campaign 1", [](Campaign &c) { c.number = 1; }, u"A campanha 1"_s},
        // Passes the checks; the database refuses the second picture of the same key.
        {"database refusal", [](Campaign &c) { c.pictures.append(c.pictures.first()); }, QString()},
    };
    for (const auto &k : cases) {
        // Starts again from a fresh sample so that one row's damage does not reach the next. The
        // changed name would show up in the database if part of a refused save were kept.
        Campaign c = sampleCampaign(2);
        c.name = u"mudou"_s;
        k.spoil(c);
        try {
            saveCampaign(db, c);
            ADD_FAILURE() << k.what << ": saved";
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(k.message)) << k.what << ": " << e.message().toStdString();
        }
        // Reads through the same connection that was refused, so changes left pending in its
        // transaction would be seen too, and the connection must still work after the error.
        const std::optional<Campaign> stored = loadCampaign(db, 2);
        ASSERT_TRUE(stored) << k.what;
        EXPECT_EQ(stored->name, sampleCampaign(2).name) << k.what;
        // Catches a save that deletes or replaces picture rows before failing. In the last row the
        // refused campaign has three pictures, yet two must remain.
        EXPECT_EQ(stored->pictures.size(), 2) << k.what;
    }
    EXPECT_FALSE(loadCampaign(db, 1));
}

// An HTML with two pictures (one as img, one in CSS), one missing, one on the web: the missing one
// refuses the import naming it and its line; without it the pictures become parts and the web one
// stays a link with a warning. Exported and imported again, the campaign is the same.
TEST(CampaignImport, PicturesBecomePartsAndTheExportImportsBackUnchanged)
{
    QTemporaryDir dir;
    const QString page = dir.filePath(u"site/oferta.html"_s);
    const QByteArray html = "<html><head><title>Oferta de Natal</title>\n"
                            "<style>body { background: url('img/fundo.gif') }</style></head>\n"
                            "<body><img src=\"img/logo%20novo.png\" alt=\"logo\">\n"
                            "<img src='https://cdn.example.com/banner.png'>\n"
                            "<img src=\"img/logo%20novo.png\"><p>{{NOME}}</p>\n"
                            "<img src=\"faltando.jpg\">\n"
                            "</body></html>\n";
    writeFile(page, html);
    writeFile(dir.filePath(u"site/img/logo novo.png"_s), "PNG bytes");
    writeFile(dir.filePath(u"site/img/fundo.gif"_s), "GIF bytes");
    try {
        importCampaignHtml(page);
        ADD_FAILURE() << "imported with a missing picture";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().contains(u"linha 6: a imagem faltando.jpg não foi encontrada"_s)) << e.message().toStdString();
    }

    writeFile(page, QByteArray(html).replace("<img src=\"faltando.jpg\">\n", ""));
    const ImportedHtml imported = importCampaignHtml(page);
    const Campaign &c = imported.campaign;
    EXPECT_EQ(c.name, u"Oferta de Natal"_s);
    ASSERT_EQ(c.pictures.size(), 2);
    EXPECT_EQ(c.pictures[0].cid, u"fundo.gif"_s);
    EXPECT_EQ(c.pictures[0].fileName, u"img/fundo.gif"_s);
    EXPECT_EQ(c.pictures[0].type, u"image/gif"_s);
    // The cid drops the folder and turns the space into an underscore, while fileName keeps the
    // decoded relative path for the export: img/logo novo.png gives logo_novo.png.
    EXPECT_EQ(c.pictures[1].cid, u"logo_novo.png"_s);
    EXPECT_EQ(c.pictures[1].fileName, u"img/logo novo.png"_s);
    EXPECT_EQ(c.pictures[1].data, "PNG bytes");
    EXPECT_TRUE(c.html.contains(u"url('cid:fundo.gif')"_s));
    // Both img tags name the same file, so they share one part: two references, but a single entry
    // in pictures.
    EXPECT_EQ(c.html.count(u"src=\"cid:logo_novo.png\""_s), 2);
    EXPECT_TRUE(c.html.contains(u"src='https://cdn.example.com/banner.png'"_s));
    EXPECT_TRUE(imported.warnings.join(u'\n').contains(u"https://cdn.example.com/banner.png (linha 4)"_s))
        << imported.warnings.join(u'\n').toStdString();
    // A page without the unsubscribe field is still imported; the omission is only a warning.
    EXPECT_TRUE(imported.warnings.join(u'\n').contains(u"{{DESCADASTRO}}"_s));

    Campaign numbered = c;
    numbered.number = 7;
    // The campaign number names the exported page, so 7 gives 7.html. The pictures are written
    // beside it under their fileName, which lets the second import resolve them relative to the
    // page.
    const QString exported = exportCampaign(numbered, dir.filePath(u"saida"_s));
    EXPECT_EQ(QFileInfo(exported).fileName(), u"7.html"_s);
    // The cid: reference becomes a relative path again, with the space percent-encoded as in the
    // first page.
    EXPECT_TRUE(readTextFile(exported).contains(u"src=\"img/logo%20novo.png\""_s));
    const ImportedHtml again = importCampaignHtml(exported);
    // Equal HTML requires the import to derive the same cid from the same file name each time,
    // since the references are part of the text compared.
    EXPECT_EQ(again.campaign.html, c.html);
    ASSERT_EQ(again.campaign.pictures.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(again.campaign.pictures[i].cid, c.pictures[i].cid);
        EXPECT_EQ(again.campaign.pictures[i].fileName, c.pictures[i].fileName);
        EXPECT_EQ(again.campaign.pictures[i].data, c.pictures[i].data);
    }
}

TEST(CampaignImport, ScriptsFormsAndOversizedFilesAreRefused)
{
    QTemporaryDir dir;
    const struct {
        QByteArray html;
        QString message;
    } cases[] = {
        {"<p>a</p>\n<SCRIPT src=x.js></SCRIPT>", u"linha 2: a página tem um script"_s},
        {"<form action=\"https://x\"><input></form>", u"linha 1: a página tem um formulário"_s},
        {"<p>\n<a href=\"#\" onclick=\"go()\">x</a>", u"linha 2: a página tem um script (atributo on...)"_s},
        {"<img src=\"../fora.exe\">", u"não é PNG, JPEG, GIF nem WebP"_s},
        {QByteArray(6 * 1024 * 1024, ' '), u"o limite é 5 MB"_s},
    };
    // The page is in sub, so ../fora.exe resolves to this existing file. The refusal therefore
    // comes from its type and not from a missing picture.
    writeFile(dir.filePath(u"fora.exe"_s), "MZ");
    for (const auto &k : cases) {
        const QString page = dir.filePath(u"sub/p.html"_s);
        writeFile(page, k.html);
        try {
            importCampaignHtml(page);
            ADD_FAILURE() << k.message.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(k.message)) << e.message().toStdString();
        }
    }
}

namespace {

// A flat view of the message for comparison. structure holds the top type, then one bracketed
// group per child; a multipart child also lists its own parts after its type, separated by spaces.
struct Parsed {
    QString subject;
    QString text;
    QString html;
    QStringList cids;      // of the related parts
    QStringList contentIds; // the HTML's cid: references
    QString structure;
};

QString utf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// GMime undoes the transfer encoding while writing the content to the stream. The bytes are read
// as UTF-8 whatever charset the part declares. They belong to the stream, so they are copied into
// the QString before it is released.
QString partText(GMimeObject *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream *out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(out);
    return text;
}

// Reads the message as an independent reader does: GMime, its structure, parts decoded.
Parsed parseWithGMime(const QByteArray &wire)
{
    // g_mime_init must run before other GMime calls; the flag keeps it to one run however many
    // messages are parsed.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(wire.constData(), size_t(wire.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    Parsed p;
    if (!message)
        return p;
    p.subject = utf8(g_mime_message_get_subject(message));
    GMimeObject *top = g_mime_message_get_mime_part(message);
    const auto type = [](GMimeObject *o) {
        GMimeContentType *t = g_mime_object_get_content_type(o);
        return utf8(g_mime_content_type_get_mime_type(t));
    };
    p.structure = type(top);
    if (GMIME_IS_MULTIPART(top)) {
        GMimeMultipart *alt = GMIME_MULTIPART(top);
        // Walks two levels, enough for related parts inside an alternative. A multipart nested
        // deeper would add its type to structure but its children would not be read.
        for (int i = 0; i < g_mime_multipart_get_count(alt); ++i) {
            GMimeObject *part = g_mime_multipart_get_part(alt, i);
            p.structure += u" ["_s + type(part);
            if (type(part) == u"text/plain"_s)
                p.text = partText(part);
            if (GMIME_IS_MULTIPART(part)) {
                GMimeMultipart *related = GMIME_MULTIPART(part);
                for (int j = 0; j < g_mime_multipart_get_count(related); ++j) {
                    GMimeObject *inner = g_mime_multipart_get_part(related, j);
                    p.structure += u" "_s + type(inner);
                    // Inside the related part, whatever is not text/html is taken as a picture and
                    // recorded by its Content-ID, which GMime gives without angle brackets, so it
                    // compares directly with the text after cid:.
                    if (type(inner) == u"text/html"_s)
                        p.html = partText(inner);
                    else
                        p.cids << utf8(g_mime_object_get_content_id(inner));
                }
            }
            p.structure += u"]"_s;
        }
    }
    // The parts reached above are borrowed from the message, so it is released only after their
    // text has been copied.
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    // A reference ends at a quote, a closing parenthesis or white space, so the pattern works for
    // both src="cid:logo.png" and url('cid:fundo.gif'). Matches come in document order.
    static const QRegularExpression cid(u"cid:([^\"')\\s]+)"_s);
    auto it = cid.globalMatch(p.html);
    while (it.hasNext())
        p.contentIds << it.next().captured(1);
    return p;
}

} // namespace

// Fields fill the subject, the HTML (escaped) and the text part (as they are); GMime reads the
// message as alternative text and related HTML, and every cid: reference finds its part.
TEST(OperatorCampaignMessage, FieldsAreFilledEscapedAndEveryPictureResolves)
{
    Campaign c = sampleCampaign(12);
    c.senderName = u"Loja Ação"_s;
    CampaignMessage message(u"vendas@loja.example"_s, u"Nome das Configurações"_s, c);
    message.setUnsubscribe(QString(), u"https://loja.example/sair?t={token}"_s);
    message.setRecipients({{QString(), u"ana@cliente.example"_s}});
    // One name exercises every destination: markup and quotes for the HTML escaping, and a line
    // break followed by header text for the subject.
    message.setContact({u"<b>\"A&B\"</b>\r\nBcc: x@evil.example"_s, u"AB"_s, u"12345678000199"_s, u"São Paulo"_s,
                        u"SP"_s, u"ana@cliente.example"_s});
    EXPECT_EQ(message.campaignNumber(), 12);
    const QByteArray wire = message.render();
    EXPECT_FALSE(wire.contains("\r\nBcc:")) << "a value cannot add a header";

    const Parsed p = parseWithGMime(wire);
    EXPECT_EQ(p.structure, u"multipart/alternative [text/plain] [multipart/related text/html image/png image/gif]"_s);
    // The line break is removed without a space in its place, so </b> runs straight into Bcc:. The
    // subject is plain text, so its markup characters are not escaped.
    EXPECT_EQ(p.subject, u"<b>\"A&B\"</b>Bcc: x@evil.example, ofertas para São Paulo – 10% off"_s);
    EXPECT_TRUE(p.html.contains(u"Olá, &lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt;"_s)) << p.html.toStdString();
    // The test supplies no token, so {token} becomes nothing and the link ends in t=. The same
    // address appears in the text part below.
    EXPECT_TRUE(p.html.contains(u"<a href=\"https://loja.example/sair?t=\">"_s)) << p.html.toStdString();
    EXPECT_TRUE(p.text.startsWith(u"Olá, <b>\"A&B\"</b>"_s)) << p.text.toStdString();
    EXPECT_TRUE(p.text.contains(u"Até logo"_s));
    EXPECT_TRUE(p.text.contains(u"Sair da lista (https://loja.example/sair?t=)"_s)) << p.text.toStdString();
    EXPECT_EQ(p.contentIds, (QStringList{u"logo.png"_s, u"fundo.gif"_s}));
    for (const QString &id : p.contentIds)
        EXPECT_TRUE(p.cids.contains(id)) << id.toStdString();
    // The campaign's own sender name replaces the one given to the constructor. Only the non-ASCII
    // word is encoded, so Loja stays readable.
    EXPECT_TRUE(wire.contains("From: Loja =?UTF-8?B?"));
    EXPECT_TRUE(wire.contains("List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"));
    EXPECT_TRUE(wire.contains("Message-ID: <"));
}

// Campaign 1's text, derived: paragraphs, links and entities read as a mail reader shows them.
TEST(OperatorCampaignMessage, PlainTextIsDerivedFromTheHtml)
{
    // Title and style are dropped, runs of white space become one space, and entities are decoded,
    // so &#8364; gives €. A link is followed by its address in parentheses, except the mailto
    // whose label is already that address. Fields stay unfilled.
    EXPECT_EQ(plainTextOf(u"<html><head><title>T</title><style>p{}</style></head><body>\n"
                          "<p>Promo&ccedil;&atilde;o   de\n  ver&atilde;o&nbsp;&amp; mais</p><p>Linha<br>quebrada</p>"
                          "<ul><li>um</li><li>dois</li></ul><a href=\"https://x.example\">Site</a> "
                          "<a href=\"mailto:a@x.example\">a@x.example</a> &#8364;5 {{NOME}}</body></html>"_s),
              u"Promoção de verão & mais\n\nLinha\nquebrada\n\n- um\n- dois\n\nSite (https://x.example) a@x.example €5 {{NOME}}"_s);
}

// A base made before campaigns were data: reading makes nothing, and the first save makes the tables.
TEST_F(CampaignStoreTest, ABaseWithoutTheTablesListsCampaignOneAndTheFirstSaveMakesThem)
{
    db.execute(u"drop table CMP_CAMPANHAS_IMAGENS"_s);
    db.execute(u"drop table CMP_CAMPANHAS"_s);
    // Firebird carries out table drops at commit, so they must be committed before the reads below
    // look for the tables.
    db.commitRetaining();
    EXPECT_EQ(listCampaigns(db, true).size(), 1);
    EXPECT_FALSE(loadCampaign(db, 2));
    // Asks the system catalogue directly, because an empty list alone would not show whether a
    // read had created the table.
    EXPECT_TRUE(db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'CMP_CAMPANHAS'"_s).isNull());
    saveCampaign(db, sampleCampaign(2));
    // Uses the connection that earlier found no tables, so a remembered absence would give 1 here
    // instead of 2.
    EXPECT_EQ(listCampaigns(db, true).size(), 2);
    EXPECT_EQ(loadCampaign(db, 2)->pictures.size(), 2);
}
