// GMime first: Qt defines "signals", which GLib uses as a name.
#include <gmime/gmime.h>

#include "fake_operator.h"
#include "tempdb.h"

#include <campaign/campaigns.h>
#include <campaign/htmlimport.h>
#include <campaign/message.h>
#include <common/error.h>
#include <store/schema.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

using namespace campaign;
using namespace Qt::Literals::StringLiterals;

namespace {

// Each byte value once, from 0 to 255, so the result holds NUL, CR and LF as well as sequences
// that are not valid UTF-8. A picture that went through text anywhere on its way to the database
// and back would no longer compare equal.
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
    // The second picture is longer than 65535 bytes, so a length or a block kept in 16 bits could
    // not hold it whole.
    c.pictures = {{u"logo.png"_s, u"img/logo.png"_s, u"image/png"_s, allBytes()},
                  {u"fundo.gif"_s, u"fundo.gif"_s, u"image/gif"_s, QByteArray(70000, 'g')}};
    return c;
}

// GoogleTest builds a new fixture for each test, so no test sees the campaigns of another. Members
// are destroyed in reverse order, so db goes before the temporary database it is connected to;
// keep temp declared first.
struct CampaignStoreTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    void SetUp() override
    {
        db.setParams(temp.params());
        db.ensureConnection();
    }
};

// The file signature by which a picture counts as PNG, whatever its name. Tests append text to it
// to get files that pass as PNG and still differ in content.
const QByteArray kPng("\x89PNG\r\n\x1a\n", 8);

// Replaces the file if it is there, which lets a test rewrite the same page for each case. The
// QFile closes as the function ends, so the data is on disk before the caller imports it.
void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes
    // on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

// Text in any character, pictures of any bytes, a null sender and text, archiving: all come back as
// stored, and campaign 1 leads every list without being stored.
TEST_F(CampaignStoreTest, SavedCampaignsLoadBackAsStoredAndListAfterCampaignOne)
{
    // Saved just as sampled, with a null sender name and a null text, for the null checks further
    // down.
    Campaign two = sampleCampaign(2);
    saveCampaign(db, two);
    Campaign three = sampleCampaign(3);
    three.name = u"日本語のキャンペーン"_s;
    three.senderName = u"Loja Ação"_s;
    three.text = u"Texto próprio, {{NOME}}"_s;
    saveCampaign(db, three);
    setCampaignArchived(db, 3, true);

    // A second connection sees only committed work, so this also proves that the save and the
    // archiving were committed when they returned.
    store::Database other; // what another workstation sees
    other.setParams(temp.params());
    other.ensureConnection();
    const std::optional<Campaign> back = loadCampaign(other, 2);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, two.name);
    EXPECT_EQ(back->subject, two.subject);
    EXPECT_EQ(back->html, two.html);
    // Null, not merely empty: an empty string that is not null would fail here, so the database
    // must keep the two apart.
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
    // Campaign 1 appears in the list yet cannot be loaded, and a number not yet used gives an
    // empty optional, not an error.
    EXPECT_FALSE(loadCampaign(other, 1));
    EXPECT_FALSE(loadCampaign(other, 4));

    const auto numbers = [&](bool withArchived) {
        QList<int> out;
        for (const CampaignSummary &c : listCampaigns(other, withArchived))
            out << c.number;
        return out;
    };
    // Comparing lists checks the order too: campaign 1 first, then the stored ones by rising
    // number.
    EXPECT_EQ(numbers(false), (QList<int>{1, 2}));
    EXPECT_EQ(numbers(true), (QList<int>{1, 2, 3}));
    EXPECT_EQ(listCampaigns(other, false).first().name, u"Primeira Campanha (Out-2016)"_s);
    // The archived campaign 3 still holds its number. Were it left out of the count, the next one
    // would be 3 again and collide with it.
    EXPECT_EQ(nextCampaignNumber(other), 4);
    other.close();
}

// A save that is refused, before or inside the transaction, leaves the stored campaign as it was.
TEST_F(CampaignStoreTest, ARefusedSaveChangesNothing)
{
    saveCampaign(db, sampleCampaign(2));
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
        Campaign c = sampleCampaign(2);
        // Changed in each case, whatever else is spoilt, so that a save that wrote the campaign
        // before failing shows up as a changed name.
        c.name = u"mudou"_s;
        k.spoil(c);
        try {
            saveCampaign(db, c);
            // Records the failure without leaving the loop, so the stored campaign is still
            // checked and the remaining cases still run.
            ADD_FAILURE() << k.what << ": saved";
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(k.message)) << k.what << ": " << e.message().toStdString();
        }
        // Read again after each case. The name shows whether the campaign was overwritten, the
        // picture count whether its pictures were removed or added to.
        const std::optional<Campaign> stored = loadCampaign(db, 2);
        ASSERT_TRUE(stored) << k.what;
        EXPECT_EQ(stored->name, sampleCampaign(2).name) << k.what;
        EXPECT_EQ(stored->pictures.size(), 2) << k.what;
    }
    EXPECT_FALSE(loadCampaign(db, 1));
}

// Each save is the next revision and the earlier ones stay readable, pictures included; the bytes of
// a picture are kept once, so a save that changes only the subject rewrites no picture. A save
// stores the HTML with what the check cuts out.
TEST_F(CampaignStoreTest, EverySaveIsANewRevisionAndPicturesAreKeptOnceByContent)
{
    Campaign c = sampleCampaign(2);
    EXPECT_EQ(saveCampaign(db, c).revision, 1);
    // RDB$DB_KEY is Firebird's own locator of a row. It is binary, hence the cast to octets and
    // the comparison as bytes. Joined over the whole table, the keys grow when a save adds rows,
    // so an equal value means that the picture rows were left alone.
    const auto rowKeys = [&] {
        return db.queryValue(u"select list(cast(RDB$DB_KEY as varchar(8) character set octets)) from CMP_CAMPANHAS_IMAGENS"_s)
            .toByteArray();
    };
    const QByteArray before = rowKeys();
    c.subject = u"Outro assunto"_s;
    EXPECT_EQ(saveCampaign(db, c).revision, 2);
    EXPECT_EQ(rowKeys(), before) << "a subject-only save rewrote the pictures";
    // An iframe is cut out and the save goes on, whereas a script refuses the save.
    c.html += u"\n<iframe src=\"https://x.example\"></iframe>"_s;
    c.pictures.removeLast();
    // The reference has to go together with its picture: a cid: left in the HTML without a picture
    // would refuse the save.
    c.html.replace(u"url('cid:fundo.gif')"_s, u"none"_s);
    // The returned campaign is the one as stored. Here it differs from c, whose HTML still has the
    // iframe.
    const Campaign third = saveCampaign(db, c);
    EXPECT_EQ(third.revision, 3);
    EXPECT_FALSE(third.html.contains(u"iframe"_s));

    const std::optional<Campaign> now = loadCampaign(db, 2);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->revision, 3);
    EXPECT_EQ(now->html, third.html);
    EXPECT_EQ(now->pictures.size(), 1);
    const std::optional<Campaign> first = loadCampaignRevision(db, 2, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->subject, sampleCampaign(2).subject);
    EXPECT_EQ(first->html, sampleCampaign(2).html);
    ASSERT_EQ(first->pictures.size(), 2);
    EXPECT_EQ(first->picture(u"logo.png"_s)->data, allBytes());
    EXPECT_EQ(loadCampaignRevision(db, 2, 2)->subject, u"Outro assunto"_s);
    // A revision that was never saved gives nothing; it does not fall back to the latest one.
    EXPECT_FALSE(loadCampaignRevision(db, 2, 4));
    // Two contents for three revisions. Revision 3 dropped fundo.gif, but its bytes must stay,
    // because revisions 1 and 2 still show it.
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_IMAGENS_CONTEUDO"_s).toInt(), 2);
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
    // The name on disk has a space where the page writes %20, so the import must decode the
    // address before it looks for the file.
    writeFile(dir.filePath(u"site/img/logo novo.png"_s), kPng + "logo");
    writeFile(dir.filePath(u"site/img/fundo.gif"_s), "GIF89a fundo");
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
    // The key is the file name without its folder and with the space turned into an underscore.
    // The file name below keeps folder and space, which is what the export needs to put the
    // picture back.
    EXPECT_EQ(c.pictures[1].cid, u"logo_novo.png"_s);
    EXPECT_EQ(c.pictures[1].fileName, u"img/logo novo.png"_s);
    EXPECT_EQ(c.pictures[1].data, kPng + "logo");
    EXPECT_TRUE(c.html.contains(u"url('cid:fundo.gif')"_s));
    // Both img tags now point at the single logo part.
    EXPECT_EQ(c.html.count(u"src=\"cid:logo_novo.png\""_s), 2);
    EXPECT_TRUE(c.html.contains(u"src='https://cdn.example.com/banner.png'"_s));
    EXPECT_TRUE(imported.warnings.join(u'\n').contains(u"https://cdn.example.com/banner.png (linha 4)"_s))
        << imported.warnings.join(u'\n').toStdString();
    // The page has no {{DESCADASTRO}}, which earns a warning and does not refuse the import.
    EXPECT_TRUE(imported.warnings.join(u'\n').contains(u"{{DESCADASTRO}}"_s));

    // The export names its file after the campaign number, so the copy gets one first: 7 gives
    // 7.html.
    Campaign numbered = c;
    numbered.number = 7;
    const QString exported = exportCampaign(numbered, dir.filePath(u"saida"_s));
    EXPECT_EQ(QFileInfo(exported).fileName(), u"7.html"_s);
    // The export turns each cid: back into a relative, percent-encoded path, so that the page
    // opens from its folder and can be imported again.
    EXPECT_TRUE(readTextFile(exported).contains(u"src=\"img/logo%20novo.png\""_s));
    const ImportedHtml again = importCampaignHtml(exported);
    // Equal only if the second import derives the same keys from the exported paths, since those
    // keys are part of the HTML.
    EXPECT_EQ(again.campaign.html, c.html);
    ASSERT_EQ(again.campaign.pictures.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(again.campaign.pictures[i].cid, c.pictures[i].cid);
        EXPECT_EQ(again.campaign.pictures[i].fileName, c.pictures[i].fileName);
        EXPECT_EQ(again.campaign.pictures[i].data, c.pictures[i].data);
    }
}

// Whatever would run, or read a file the operator did not put beside the page, refuses the import
// and names its line: scripts however they are spelt, pictures outside the folder however they get
// there, a text file named .png, control characters.
TEST(CampaignImport, ActiveContentAndFilesOutsideTheFolderAreRefused)
{
    QTemporaryDir dir;
    const QString site = dir.filePath(u"site"_s);
    // This file has a valid PNG signature, so when it is refused the reason is its place and not
    // its content.
    writeFile(dir.filePath(u"segredo/x.png"_s), kPng + "secret");
    writeFile(site + u"/fake.png"_s, "only text");
    // The signature is valid here too, which leaves the size as the only ground for refusal: just
    // over 11 MB against a limit of 10 MB.
    writeFile(site + u"/grande.png"_s, kPng + QByteArray(11 * 1024 * 1024, 'x'));
    QDir().mkpath(site + u"/real"_s);
    // One link to a file and one to a folder. Both names lie inside the page's folder, but what
    // they lead to does not, so a check of the path's text alone would let them through.
    ASSERT_TRUE(QFile::link(dir.filePath(u"segredo/x.png"_s), site + u"/logo.png"_s));
    ASSERT_TRUE(QFile::link(dir.filePath(u"segredo"_s), site + u"/img"_s));
    // Several cases hide a word behind an escape: &#x61; is the letter a, \6f in CSS is the letter
    // o, %2e%2e is two dots. The check must look at the decoded value, while the message quotes a
    // picture's address as the page wrote it. The case with a NUL gives its length of 13, as the
    // text would otherwise end there. The nested one is 200000 times 5 bytes, about 1 MB, so it
    // stays under the 5 MB limit and is refused for its depth.
    const struct {
        QByteArray html;
        QString message;
    } cases[] = {
        {"<p>a</p>\n<SCRIPT src=x.js></SCRIPT>", u"linha 2: a página tem um script;"_s},
        {"<form action=\"https://x\"><input></form>", u"linha 1: a página tem um formulário"_s},
        {"<p>\n<a href=\"#\" onclick=\"go()\">x</a>", u"linha 2: a página tem um script (atributo onclick)"_s},
        {"<svg/onload=alert(1)>", u"linha 1: a página tem um script (atributo onload)"_s},
        {"<a href=\"jav&#x61;script:alert(1)\">x</a>", u"um script (javascript: em href)"_s},
        {"<a href=\"java\tscript:alert(1)\">x</a>", u"um script (javascript: em href)"_s},
        {"<a href=\"java&#10;script:alert(1)\">x</a>", u"um script (javascript: em href)"_s},
        {"<a href=\" javascript:alert(1)\">x</a>", u"um script (javascript: em href)"_s},
        {"<a href=\"VBScript:msgbox(1)\">x</a>", u"um script (vbscript: em href)"_s},
        {"<img src=\"data:image/png;base64,AAAA\">", u"salve a imagem como arquivo"_s},
        {"<p style=\"width: expression(alert(1))\">", u"expression("_s},
        {"<style>@imp\\6frt url(https://x/y.css);</style>", u"@import"_s},
        {QByteArray("<p>a\n\nb\0c</p>", 13), u"linha 3: há um caractere de controle (U+0000)"_s},
        {"<img src=\"logo.png\">", u"a imagem logo.png fica fora da pasta do HTML"_s},
        {"<p>\n<img src=\"img/x.png\">", u"linha 2: a imagem img/x.png fica fora da pasta do HTML"_s},
        {"<img src=\"../segredo/x.png\">", u"a imagem ../segredo/x.png fica fora da pasta do HTML"_s},
        {"<img src=\"%2e%2e/segredo/x.png\">", u"a imagem %2e%2e/segredo/x.png fica fora da pasta do HTML"_s},
        {"<div style=\"background: url(../segredo/x.png)\">", u"a imagem ../segredo/x.png fica fora da pasta"_s},
        {"<img src=\"/etc/passwd\">", u"é um caminho absoluto"_s},
        {"<img src=\"file:///etc/passwd\">", u"não é um arquivo da pasta do HTML"_s},
        {"<img src=\"fake.png\">", u"a imagem fake.png não é PNG, JPEG, GIF nem WebP"_s},
        {"<p>\n<img src=\"grande.png\">", u"linha 2: a imagem grande.png tem 11 MB; o limite é 10 MB"_s},
        {QByteArray(6 * 1024 * 1024, ' '), u"o limite é 5 MB"_s},
        {QByteArray("<div>").repeated(200000), u"mais de 5000 elementos um dentro do outro"_s},
    };
    for (const auto &k : cases) {
        const QString page = site + u"/p.html"_s;
        // The same page is overwritten each time, so the pictures and links beside it serve each
        // case.
        writeFile(page, k.html);
        try {
            importCampaignHtml(page);
            ADD_FAILURE() << k.html.left(80).toStdString() << ": imported";
        } catch (const common::Error &e) {
            // The page is cut to 80 bytes in the output, as some of these pages are megabytes
            // long.
            EXPECT_TRUE(e.message().contains(k.message)) << k.html.left(80).toStdString() << ": " << e.message().toStdString();
            // A picture outside the folder is a mistake the operator can put right, so these
            // messages must also say where pictures belong.
            if (k.message.contains(u"fora da pasta"_s)) {
                EXPECT_TRUE(e.message().contains(u"ponha as imagens ao lado do HTML ou em pastas abaixo dele"_s));
            }
        }
    }
}

// Frames, objects, form controls and the like are cut out of the operator's text, and only they:
// the rest stays byte for byte, and each cut part is listed with its line.
TEST(CampaignImport, EmbeddedContentIsCutOutAndListed)
{
    QTemporaryDir dir;
    const QString page = dir.filePath(u"p.html"_s);
    const QByteArray kept = "<html><head><title>T</title></head><body>\n<p class=\"a\">Olá {{NOME}}</p>\n";
    writeFile(page, kept +
                        "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>\n"
                        "<meta http-equiv=\"refresh\" content=\"0;url=https://x\">\n"
                        "<object data=\"x.swf\"><embed src=\"x.swf\"></object>\n"
                        "<button formaction=\"https://x\">Ir</button>\n"
                        "<a href=\"https://ok.example\" ping=\"https://t.example\">ok</a>\n"
                        "<a href=\"tel:123\">fone</a>\n"
                        "</body></html>\n");
    const ImportedHtml imported = importCampaignHtml(page);
    EXPECT_EQ(imported.campaign.html,
              QString::fromUtf8(kept + "\n\n\n\n<a href=\"https://ok.example\">ok</a>\n<a>fone</a>\n</body></html>\n"));
    // The list follows the order of the page. The embed inside the object has no entry of its own,
    // and the script inside srcdoc goes with its iframe without refusing the import.
    EXPECT_EQ(imported.removed,
              (QStringList{u"<iframe> (linha 3)"_s, u"<meta> (linha 4)"_s, u"<object> (linha 5)"_s, u"<button> (linha 6)"_s,
                           u"o atributo ping de <a> (linha 7)"_s,
                           u"o endereço tel:123 de <a>, que não é http:, https:, mailto: nem # (linha 8)"_s}));
}

namespace {

// What the tests compare, copied out of GMime's objects so that it outlives them.
struct Parsed {
    QString subject;
    QString text;
    QString html;
    QStringList cids;      // of the related parts
    QStringList contentIds; // the HTML's cid: references
    // The top type, then one bracket for each child with the types nested in it, such as
    // multipart/alternative [text/plain] [multipart/related text/html image/png]. One comparison
    // thus checks both kinds and order.
    QString structure;
};

QString utf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// Writing the content to a stream undoes its transfer encoding, such as base64, so the result is
// the text a reader would see. The bytes are taken as UTF-8.
QString partText(GMimeObject *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream *out = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, out);
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
    // The byte array belongs to the stream, so the copy has to be made before the stream is
    // released.
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
    g_object_unref(out);
    return text;
}

// Reads the message as an independent reader does: GMime, its structure, parts decoded.
Parsed parseWithGMime(const QByteArray &wire)
{
    // GMime must be initialised before its first use, and this function is called by whichever
    // test comes first.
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
    // Gives type and subtype without parameters such as the charset, so that it can be compared
    // with plain names.
    const auto type = [](GMimeObject *o) {
        GMimeContentType *t = g_mime_object_get_content_type(o);
        return utf8(g_mime_content_type_get_mime_type(t));
    };
    p.structure = type(top);
    if (GMIME_IS_MULTIPART(top)) {
        GMimeMultipart *alt = GMIME_MULTIPART(top);
        for (int i = 0; i < g_mime_multipart_get_count(alt); ++i) {
            GMimeObject *part = g_mime_multipart_get_part(alt, i);
            p.structure += u" ["_s + type(part);
            if (type(part) == u"text/plain"_s)
                p.text = partText(part);
            // Only one further level is read, as deep as the expected message goes. Inside it,
            // whatever is not text/html is taken for a picture and gives its content id.
            if (GMIME_IS_MULTIPART(part)) {
                GMimeMultipart *related = GMIME_MULTIPART(part);
                for (int j = 0; j < g_mime_multipart_get_count(related); ++j) {
                    GMimeObject *inner = g_mime_multipart_get_part(related, j);
                    p.structure += u" "_s + type(inner);
                    if (type(inner) == u"text/html"_s)
                        p.html = partText(inner);
                    else
                        p.cids << utf8(g_mime_object_get_content_id(inner));
                }
            }
            p.structure += u"]"_s;
        }
    }
    // The parts read above are borrowed from the message and are not released one by one, so this
    // must come after the last use of them.
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    // The key ends at a quote, a closing bracket or white space, so src="cid:logo.png" and
    // url('cid:fundo.gif') both give just the name. Matches come in the order of the HTML.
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
    // No token is given, so {token} is filled with nothing and the links expected below end in t=.
    message.setUnsubscribe(QString(), u"https://loja.example/sair?t={token}"_s);
    message.setRecipients({{QString(), u"ana@cliente.example"_s}});
    // The name carries markup, quotes, an ampersand and a line break followed by what looks like a
    // header, so one value tests the subject, the HTML and the text at once.
    message.setContact({u"<b>\"A&B\"</b>\r\nBcc: x@evil.example"_s, u"AB"_s, u"12345678000199"_s, u"São Paulo"_s,
                        u"SP"_s, u"ana@cliente.example"_s});
    EXPECT_EQ(message.campaignNumber(), 12);
    const QByteArray wire = message.render();
    EXPECT_FALSE(wire.contains("\r\nBcc:")) << "a value cannot add a header";

    const Parsed p = parseWithGMime(wire);
    EXPECT_EQ(p.structure, u"multipart/alternative [text/plain] [multipart/related text/html image/png image/gif]"_s);
    // The line break is dropped and its two sides join as </b>Bcc:, which keeps the value inside
    // the subject header.
    EXPECT_EQ(p.subject, u"<b>\"A&B\"</b>Bcc: x@evil.example, ofertas para São Paulo – 10% off"_s);
    EXPECT_TRUE(p.html.contains(u"Olá, &lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt;"_s)) << p.html.toStdString();
    EXPECT_TRUE(p.html.contains(u"<a href=\"https://loja.example/sair?t=\">"_s)) << p.html.toStdString();
    // The sample has no text of its own, so this part is derived from the HTML. The b tags of the
    // name survive as typed: a value filled in must not be read as markup nor shown escaped.
    EXPECT_TRUE(p.text.startsWith(u"Olá, <b>\"A&B\"</b>"_s)) << p.text.toStdString();
    EXPECT_TRUE(p.text.contains(u"Até logo"_s));
    EXPECT_TRUE(p.text.contains(u"Sair da lista (https://loja.example/sair?t=)"_s)) << p.text.toStdString();
    EXPECT_EQ(p.contentIds, (QStringList{u"logo.png"_s, u"fundo.gif"_s}));
    // A reference without its part would show as a broken picture in the mail reader.
    for (const QString &id : p.contentIds)
        EXPECT_TRUE(p.cids.contains(id)) << id.toStdString();
    // The campaign's own sender name wins over the one given to the constructor. Its ASCII word
    // stays readable and the accented one becomes an encoded word.
    EXPECT_TRUE(wire.contains("From: Loja =?UTF-8?B?"));
    EXPECT_TRUE(wire.contains("List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"));
    EXPECT_TRUE(wire.contains("Message-ID: <"));
}

// Campaign 1's text, derived: paragraphs, links and entities read as a mail reader shows them.
TEST(OperatorCampaignMessage, PlainTextIsDerivedFromTheHtml)
{
    // The input covers the rules one by one: title and style are left out, runs of white space
    // shrink to one space, paragraphs are set apart by an empty line while br gives a single
    // break, and list items start with a dash. A link shows its address in brackets, except a
    // mailto whose text is already the address. Fields stay unfilled.
    EXPECT_EQ(plainTextOf(u"<html><head><title>T</title><style>p{}</style></head><body>\n"
                          "<p>Promo&ccedil;&atilde;o   de\n  ver&atilde;o&nbsp;&amp; mais</p><p>Linha<br>quebrada</p>"
                          "<ul><li>um</li><li>dois</li></ul><a href=\"https://x.example\">Site</a> "
                          "<a href=\"mailto:a@x.example\">a@x.example</a> &#8364;5 {{NOME}}</body></html>"_s),
              u"Promoção de verão & mais\n\nLinha\nquebrada\n\n- um\n- dois\n\nSite (https://x.example) a@x.example €5 {{NOME}}"_s);
}

// A base made before campaigns were data: reading makes nothing, a save names the step it needs, and
// once the steps are applied at connection the save goes in.
TEST_F(CampaignStoreTest, ABaseWithoutTheTablesListsCampaignOneAndASaveNamesItsStep)
{
    db.execute(u"drop table CMP_CAMPANHAS_IMAGENS"_s);
    db.execute(u"drop table CMP_CAMPANHAS"_s);
    // Dropping the tables is not enough: while these steps are recorded as done, applying the
    // schema would pass over them.
    db.execute(u"delete from CMP_ESQUEMA where PASSO in (7, 17)"_s);
    // Firebird carries out a drop at commit, so without this the reads below would not meet a base
    // that lacks the tables.
    db.commitRetaining();
    EXPECT_EQ(listCampaigns(db, true).size(), 1);
    EXPECT_FALSE(loadCampaign(db, 2));
    // RDB$RELATIONS is Firebird's catalogue of tables. A null here means that listing and loading
    // did not create the table on the side.
    EXPECT_TRUE(db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'CMP_CAMPANHAS'"_s).isNull());
    try {
        saveCampaign(db, sampleCampaign(2));
        ADD_FAILURE() << "a campaign was saved without its table";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().contains(u"a tabela CMP_CAMPANHAS, que o passo 7"_s)) << e.message().toStdString();
    }
    // The steps get the connection parameters and not db. Closing first ends this connection's use
    // of the database, which could otherwise hold up changes to its tables.
    db.close();
    EXPECT_TRUE(store::applySchemaSteps(temp.params(), store::SchemaScope::AtConnection).complete());
    // Nothing here reopens db after the close, so the save also has to connect again.
    saveCampaign(db, sampleCampaign(2));
    EXPECT_EQ(listCampaigns(db, true).size(), 2);
    EXPECT_EQ(loadCampaign(db, 2)->pictures.size(), 2);
}

// A campaign about to be sent is read a page of pictures at a time, each page encoded for the
// message as it comes: the same campaign and the same message as read whole, the count told after
// each page; a stop between pages leaves nothing.
TEST_F(CampaignStoreTest, ACampaignToSendIsReadInPagesOfPicturesAndAStopLeavesNothing)
{
    Campaign c = sampleCampaign(7);
    // With the sample's two this makes 1102 pictures: two full pages of 500 and a last one of 102,
    // so the short page is tested too. The number is padded to four digits, p0000.png to
    // p1099.png, so order by name and order by number agree.
    for (int i = 0; i < 1100; ++i) {
        const QString cid = u"p%1.png"_s.arg(i, 4, 10, QLatin1Char('0'));
        c.html += u"<img src=\"cid:%1\">\n"_s.arg(cid);
        // The number in the data makes each content different, so a picture put under the wrong
        // key would be noticed.
        c.pictures.append({cid, cid, u"image/png"_s, kPng + QByteArray::number(i)});
    }
    saveCampaign(db, c);
    const std::optional<Campaign> whole = loadCampaign(db, 7);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->pictures.size(), 1102);

    CountingEventPump events;
    QList<std::pair<qsizetype, qsizetype>> progress;
    const CampaignLoad load = loadCampaignToSend(db, 7, events, [&](qsizetype read, qsizetype total) {
        progress.append({read, total});
    });
    ASSERT_FALSE(load.stopped);
    ASSERT_TRUE(load.campaign);
    // The total is known from the first call, and the last call has both counts equal.
    EXPECT_EQ(progress, (QList<std::pair<qsizetype, qsizetype>>{{500, 1102}, {1000, 1102}, {1102, 1102}}));
    ASSERT_EQ(load.campaign->pictures.size(), whole->pictures.size());
    for (qsizetype i = 0; i < whole->pictures.size(); ++i) {
        EXPECT_EQ(load.campaign->pictures[i].cid, whole->pictures[i].cid);
        EXPECT_EQ(load.campaign->pictures[i].data, whole->pictures[i].data);
        // The encoded form must be there when the load ends, not left for the first render.
        EXPECT_FALSE(load.campaign->pictures[i].base64.isEmpty());
    }
    // Pins what could differ between two renders, the date among it, so that the messages can be
    // compared byte for byte.
    const RenderOptions fixed{"limite", QDateTime(QDate(2026, 12, 1), QTime(9, 0)), "id"};
    const auto wire = [&](const Campaign &campaign) {
        CampaignMessage message(u"vendas@loja.example"_s, QString(), campaign);
        message.setRecipients({{QString(), u"ana@cliente.example"_s}});
        return message.render(fixed);
    };
    EXPECT_EQ(wire(*load.campaign), wire(*whole));

    std::stop_source stop;
    events.setStopToken(stop.get_token());
    // The stop is requested from the progress call after the first page and reaches the load
    // through the event pump's token, so it is noticed before all the pictures are read.
    const CampaignLoad stopped = loadCampaignToSend(db, 7, events, [&](qsizetype, qsizetype) { stop.request_stop(); });
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.campaign);

    // The pump still holds the stopped token. An empty token can never be stopped, so the next
    // load runs to its own end.
    events.setStopToken({});
    // No campaign 99 is stored. The result has no campaign, as after a stop, and only the stopped
    // flag tells the two apart.
    const CampaignLoad none = loadCampaignToSend(db, 99, events, {});
    EXPECT_FALSE(none.stopped);
    EXPECT_FALSE(none.campaign);
}
