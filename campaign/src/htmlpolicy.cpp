/*
 * Judges the HTML of a campaign: it throws on scripts, forms and data: addresses, cuts unsupported
 * tags and attributes, and lists the picture addresses for the caller to rewrite. checkHtml drives
 * it, testing control characters and nesting first and then making passes in which Gumbo parses
 * the bytes and a Judge walks the tree. The Judge never edits the text; it collects byte ranges,
 * and applyCuts takes them out before the next parse, because a cut can change how the rest is
 * read. Only a pass that cuts nothing yields the result, so the picture offsets fit the returned
 * utf8.
 */
#include <campaign/htmlpolicy.h>

#include "fields.h"

#include <common/error.h>

#include <QHash>
#include <QMap>
#include <QRegularExpression>

#include <gumbo.h>

#include <algorithm>
#include <vector>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// The parser spends time in proportion to the depth at every element, so a page nested 200,000 deep
// would hold it for minutes; no mail reader shows a tenth of this.
constexpr int kMaxNesting = 5000;
// Each pass cuts what the last one found; a text that still changes after these is refused.
constexpr int kMaxPasses = 4;

// Keep leaves the tag and judges its attributes one by one, Unwrap cuts the tags but not what they
// enclose, and Remove cuts the whole subtree.
enum class Verdict { Keep, Unwrap, Remove };

using Names = QSet<QByteArray>;

// The elements mail readers render. Any other element of HTML loses its tags and keeps its content.
const Names &keptElements()
{
    static const Names names{
        "html", "head", "body", "title", "style", "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo",
        "big", "blockquote", "br", "caption", "center", "cite", "code", "col", "colgroup", "dd", "del", "details",
        "dfn", "div", "dl", "dt", "em", "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5",
        "h6", "header", "hr", "i", "img", "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "s",
        "samp", "section", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td",
        "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr"};
    return names;
}

// Active or embedding elements, and those whose content is not text: cut out whole.
const Names &removedElements()
{
    // script and form are absent because Judge::element refuses the whole page for them before it
    // consults this list.
    static const Names names{"iframe", "frame", "frameset", "object", "embed", "applet", "param", "meta", "base",
                             "link", "button", "input", "select", "option", "optgroup", "datalist", "textarea",
                             "keygen", "output", "noscript", "noembed", "noframes", "xmp", "plaintext", "template",
                             "audio", "video", "source", "track", "canvas", "map", "area", "portal", "dialog"};
    return names;
}

// Elements whose content the parser takes as text.
const Names &rawTextElements()
{
    // Judge::element marks the text inside these as seen, so that a "<b" within a style or title
    // is not taken by droppedTags for a lost tag.
    static const Names names{"script", "style", "title", "textarea", "xmp", "iframe", "noembed", "noframes",
                             "noscript", "plaintext"};
    return names;
}

bool attributeKept(const QByteArray &element, const QByteArray &name)
{
    // An attribute missing from these lists is cut, srcset and background among them. Before
    // adding one that holds an address, give it a branch in judgeAttributes, which otherwise tests
    // it only for script and data: schemes.
    static const Names global{"class", "id", "style", "title", "dir", "lang", "align", "valign", "width",
                              "height", "bgcolor", "role"};
    static const QHash<QByteArray, Names> own{
        {"a", {"href", "name", "target", "rel"}},
        {"img", {"src", "alt", "border", "hspace", "vspace"}},
        {"table", {"cellpadding", "cellspacing", "border", "summary", "frame", "rules"}},
        {"td", {"colspan", "rowspan", "nowrap", "headers", "scope", "abbr"}},
        {"th", {"colspan", "rowspan", "nowrap", "headers", "scope", "abbr"}},
        {"font", {"face", "size", "color"}},
        {"ol", {"start", "type", "reversed"}},
        {"ul", {"type"}},
        {"li", {"value", "type"}},
        {"col", {"span"}},
        {"colgroup", {"span"}},
        {"style", {"type", "media"}},
        {"hr", {"size", "noshade", "color"}},
        {"body", {"text", "link", "vlink", "alink", "leftmargin", "topmargin", "marginwidth", "marginheight"}},
        {"html", {"xmlns"}},
        {"time", {"datetime"}},
        {"details", {"open"}},
    };
    if (global.contains(name) || name.startsWith("aria-") || (element == "html" && name.startsWith("xmlns:")))
        return true;
    const auto it = own.constFind(element);
    return it != own.cend() && it->contains(name);
}

// An address as a reader acts on it: blanks and control characters anywhere are dropped.
QString compact(const QString &value)
{
    QString out;
    out.reserve(value.size());
    // Matching a scheme on the raw value would miss "Java\tScript:", which comes out here as
    // "javascript:". The result serves for comparison only, as it is lowercased and has lost its
    // blanks.
    for (const QChar c : value) {
        if (c.unicode() > 0x20 && !(c.unicode() >= 0x7f && c.unicode() <= 0x9f) && !c.isSpace())
            out += c.toLower();
    }
    return out;
}

bool isRemote(const QString &url)
{
    const QString c = compact(url);
    return c.startsWith(u"http://"_s) || c.startsWith(u"https://"_s);
}

bool hasScheme(const QString &compacted)
{
    // Expects the output of compact, hence only lowercase letters. One letter is enough, so a
    // Windows path such as "c:/a.png" counts as having a scheme.
    static const QRegularExpression scheme(u"^[a-z][a-z0-9+.-]*:"_s);
    return scheme.match(compacted).hasMatch();
}

// CSS as a reader takes it: comments dropped, escapes decoded.
QString decodeCss(const QString &css)
{
    QString out;
    out.reserve(css.size());
    // Lets judgeCss see "\75rl(" as "url(": 7 and 5 are hex digits, r is not, and U+0075 is "u".
    for (qsizetype i = 0; i < css.size(); ++i) {
        const QChar c = css.at(i);
        if (c == u'/' && i + 1 < css.size() && css.at(i + 1) == u'*') {
            const qsizetype end = css.indexOf(u"*/"_s, i + 2);
            // end is the position of the "*", so end + 1 is the "/" and the loop steps past it. A
            // comment left open swallows the rest.
            i = end < 0 ? css.size() : end + 1;
            continue;
        }
        // A backslash at the very end has nothing to escape and is kept as a character.
        if (c != u'\\' || i + 1 >= css.size()) {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        uint code = 0;
        int digits = 0;
        const auto hex = [](QChar h) {
            const char16_t u = h.unicode();
            return u >= u'0' && u <= u'9' ? int(u - u'0') : u >= u'a' && u <= u'f' ? int(u - u'a' + 10)
                                          : u >= u'A' && u <= u'F' ? int(u - u'A' + 10) : -1;
        };
        // CSS allows at most six hex digits in an escape; a seventh is ordinary text.
        while (j < css.size() && digits < 6 && hex(css.at(j)) >= 0) {
            code = code * 16 + uint(hex(css.at(j)));
            ++j;
            ++digits;
        }
        if (digits > 0) {
            // One blank after the digits ends the escape and belongs to it, so "\75 rl" is also
            // "url".
            if (j < css.size() && css.at(j).isSpace())
                ++j;
            // Zero, surrogates and values past the last code point are no characters, and become
            // the replacement character.
            const char32_t ch = code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ? 0xFFFD : code;
            out += QString::fromUcs4(&ch, 1);
            // One less than the next unread position, because the loop adds one.
            i = j - 1;
        } else if (css.at(j) != u'\n') {
            out += css.at(j);
            i = j;
        } else {
            // A backslash before a line break joins the two lines, so both are dropped.
            i = j;
        }
    }
    return out;
}

// A half-open range of bytes in the UTF-8 text, not of QString positions.
struct Cut {
    qsizetype start = 0;
    qsizetype end = 0;
};

struct Replacement {
    qsizetype start = 0;
    qsizetype end = 0;
    QByteArray text;
};

// Cuts may come in any order and overlap. For "abcdefgh" with [1, 4) and [2, 6), "a" is copied,
// the second cut starts from 4 instead of 2, and the result is "agh".
QByteArray applyCuts(const QByteArray &text, QList<Cut> cuts)
{
    std::sort(cuts.begin(), cuts.end(), [](const Cut &a, const Cut &b) { return a.start < b.start; });
    QByteArray out;
    out.reserve(text.size());
    qsizetype at = 0;
    for (const Cut &c : std::as_const(cuts)) {
        if (c.end <= at)
            continue; // inside a part already cut
        out += QByteArrayView(text).sliced(at, std::max(at, c.start) - at);
        at = c.end;
    }
    out += QByteArrayView(text).sliced(at);
    return out;
}

// The parse of one text, freed with it.
struct Parse {
    GumboOptions options = kGumboDefaultOptions;
    GumboOutput *output = nullptr;
    explicit Parse(const QByteArray &utf8)
    {
        // The parser's error list is not read here, so none is recorded.
        options.max_errors = 0;
        // The tree's original_text, original_tag and attribute pieces point into utf8 itself, so
        // the array must stay alive and unchanged while they are read.
        output = gumbo_parse_with_options(&options, utf8.constData(), size_t(utf8.size()));
    }
    ~Parse() { gumbo_destroy_output(&options, output); }
    Parse(const Parse &) = delete;
    Parse &operator=(const Parse &) = delete;
};

int nestingEstimate(const QByteArray &s);

// One pass over one parse: what it refuses (thrown), cuts and takes as pictures.
class Judge {
public:
    Judge(const QByteArray &utf8, const QString &place, PictureSource source, const QSet<QString> &cids)
        : m_text(utf8), m_place(place), m_source(source), m_cids(cids)
    {
        // Newline positions are gathered once so that lineOf can search them instead of scanning
        // the text for each message.
        for (qsizetype i = m_text.indexOf('\n'); i >= 0; i = m_text.indexOf('\n', i + 1))
            m_newlines.push_back(i);
    }

    void run(GumboNode *root);

    // Results of run: byte ranges to take out, what to tell the user about them, and the local
    // pictures. The first two differ in length, since an end tag is cut without a note of its own.
    QList<Cut> cuts;
    QList<HtmlRemoval> removed;
    QList<PictureUse> pictures;

private:
    QString noun() const { return m_source == PictureSource::Folder ? u"a página"_s : u"a campanha"_s; }
    int lineOf(qsizetype offset) const
    {
        return int(std::upper_bound(m_newlines.begin(), m_newlines.end(), offset - 1) - m_newlines.begin()) + 1;
    }
    [[noreturn]] void refuse(qsizetype offset, const QString &what) const
    {
        throw common::Error(u"%1, linha %2: %3"_s.arg(m_place).arg(lineOf(offset)).arg(what));
    }
    [[noreturn]] void refuseScript(qsizetype offset, const QString &what) const
    {
        refuse(offset, u"%1 tem %2; scripts e formulários não são aceitos em e-mail"_s.arg(noun(), what));
    }
    // Valid only for pointers the parser took from m_text.
    qsizetype offsetOf(const char *p) const { return p - m_text.constData(); }
    void remove(qsizetype start, qsizetype end, const QString &what)
    {
        cuts.append({start, end});
        removed.append({lineOf(start), what});
    }

    void element(GumboNode *node, bool inRemoved);
    void judgeAttributes(const GumboElement &e, const QByteArray &name, bool kept);
    void judgeLink(const GumboAttribute &a);
    void judgePicture(const GumboAttribute &a);
    void judgePictureUrl(const QString &url, qsizetype offset, qsizetype start, qsizetype end);
    void judgeCss(const QString &decoded, qsizetype regionStart, const QByteArray &raw);
    void comment(GumboNode *node);
    void droppedTags();
    qsizetype subtreeEnd(GumboNode *node) const;
    qsizetype attributeStart(const GumboAttribute &a) const;
    qsizetype attributeEnd(const GumboAttribute &a) const;

    // Held by reference, like the cid set: both must outlive the Judge, and the text must not
    // change while it runs.
    const QByteArray &m_text;
    QString m_place;
    PictureSource m_source;
    const QSet<QString> &m_cids;
    std::vector<qsizetype> m_newlines;
    // What the parse accounts for: start tags, comments, text of raw-text elements.
    QList<Cut> m_seen;
};

QByteArray elementName(const GumboElement &e)
{
    // Known tags have a name even when the parser added the element itself; an unknown one has to
    // be read from the source, and without a source tag the name is empty.
    if (e.tag != GUMBO_TAG_UNKNOWN)
        return QByteArray(gumbo_normalized_tagname(e.tag));
    // A copy, because gumbo_tag_from_original_text narrows the piece in place from the whole tag
    // to its name.
    GumboStringPiece piece = e.original_tag;
    if (piece.length == 0)
        return {};
    gumbo_tag_from_original_text(&piece);
    return QByteArray(piece.data, qsizetype(piece.length)).toLower();
}

void Judge::run(GumboNode *root)
{
    // Depth first without recursion: a page may nest deeper than the stack.
    std::vector<std::pair<GumboNode *, bool>> stack{{root, false}};
    while (!stack.empty()) {
        auto [node, inRemoved] = stack.back();
        stack.pop_back();
        if (node->type == GUMBO_NODE_COMMENT) {
            if (!inRemoved)
                comment(node);
            continue;
        }
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE && node->type != GUMBO_NODE_DOCUMENT)
            continue;
        const GumboVector &children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        // The flag passes down the tree: below a removed or non-HTML element nothing is cut again,
        // yet the elements are still visited, so a script inside an iframe or svg subtree is
        // refused and not just cut.
        bool childrenRemoved = inRemoved;
        if (node->type != GUMBO_NODE_DOCUMENT) {
            element(node, inRemoved);
            const QByteArray name = elementName(node->v.element);
            childrenRemoved = inRemoved || node->v.element.tag_namespace != GUMBO_NAMESPACE_HTML ||
                              removedElements().contains(name);
        }
        // Pushed last to first, so that the stack gives the children back in tree order.
        for (unsigned i = children.length; i-- > 0;)
            stack.emplace_back(static_cast<GumboNode *>(children.data[i]), childrenRemoved);
    }
    // Must follow the walk, which fills m_seen.
    droppedTags();
}

void Judge::element(GumboNode *node, bool inRemoved)
{
    const GumboElement &e = node->v.element;
    const QByteArray name = elementName(e);
    const qsizetype start = e.start_pos.offset;
    // Placed before any test of inRemoved, so these two refuse the page wherever they stand.
    if (e.tag == GUMBO_TAG_SCRIPT)
        refuseScript(start, u"um script"_s);
    if (e.tag == GUMBO_TAG_FORM)
        refuseScript(start, u"um formulário"_s);
    // Elements the parser adds, such as a missing html or tbody, have no tag in the source and
    // nothing to record.
    if (e.original_tag.length > 0)
        m_seen.append({start, start + qsizetype(e.original_tag.length)});
    if (rawTextElements().contains(name)) {
        for (unsigned i = 0; i < e.children.length; ++i) {
            const auto *child = static_cast<const GumboNode *>(e.children.data[i]);
            if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) {
                const GumboText &t = child->v.text;
                const qsizetype at = offsetOf(t.original_text.data);
                m_seen.append({at, at + qsizetype(t.original_text.length)});
                // The text node holds the CSS as parsed, while the original bytes go along so that
                // judgeCss can find the addresses in the source.
                if (name == "style" && !inRemoved)
                    judgeCss(decodeCss(QString::fromUtf8(t.text)), at,
                             QByteArray(t.original_text.data, qsizetype(t.original_text.length)));
            }
        }
    }
    // SVG and MathML are removed whole, even where an element shares its name with a kept one.
    const bool foreign = e.tag_namespace != GUMBO_NAMESPACE_HTML;
    Verdict verdict = Verdict::Keep;
    if (foreign || removedElements().contains(name))
        verdict = Verdict::Remove;
    else if (!keptElements().contains(name))
        verdict = Verdict::Unwrap;
    const bool hasTag = e.original_tag.length > 0;
    // Called for every element, since scripts in attributes are refused even in parts about to be
    // cut; the last argument only controls cutting and picture collection.
    judgeAttributes(e, name, !inRemoved && verdict == Verdict::Keep && hasTag);
    if (inRemoved || !hasTag)
        return;
    const QString shown = u"<%1>"_s.arg(QString::fromUtf8(name));
    if (verdict == Verdict::Remove) {
        const qsizetype end = subtreeEnd(node);
        remove(start, end, shown);
        // Marks the whole range as seen, so droppedTags does not report the tags inside it a
        // second time.
        m_seen.append({start, end});
    } else if (verdict == Verdict::Unwrap) {
        remove(start, start + qsizetype(e.original_tag.length), shown);
        // Appended to cuts directly so that the pair of tags yields one note, the one for the
        // start tag.
        if (e.original_end_tag.length > 0)
            cuts.append({qsizetype(e.end_pos.offset), qsizetype(e.end_pos.offset + e.original_end_tag.length)});
    }
}

void Judge::judgeAttributes(const GumboElement &e, const QByteArray &element, bool kept)
{
    for (unsigned i = 0; i < e.attributes.length; ++i) {
        const auto &a = *static_cast<const GumboAttribute *>(e.attributes.data[i]);
        const QByteArray name(a.name);
        const qsizetype at = attributeStart(a);
        // Covers onclick, onload and the rest by their prefix, whatever the element.
        if (name.startsWith("on"))
            refuseScript(at, u"um script (atributo %1)"_s.arg(QString::fromUtf8(name)));
        const QString value = QString::fromUtf8(a.value);
        const QString c = compact(value);
        for (const QString &scheme : {u"javascript:"_s, u"vbscript:"_s}) {
            if (c.startsWith(scheme))
                refuseScript(at, u"um script (%1 em %2)"_s.arg(scheme, QString::fromUtf8(name)));
        }
        // The text of alt and title is never an address, and "Data: 10/12" is common there.
        if (c.startsWith(u"data:"_s) && name != "alt" && name != "title")
            refuse(at, element == "img" && name == "src"
                           ? u"a imagem %1... vem dentro do HTML (data:); salve a imagem como arquivo"_s.arg(value.left(30))
                           : u"%1 tem um endereço data: em %2; endereços data: não são aceitos em e-mail"_s.arg(
                                 noun(), QString::fromUtf8(name)));
        // What precedes refuses the page; what follows concerns only attributes that would stay in
        // the text.
        if (!kept)
            continue;
        if (!attributeKept(element, name)) {
            remove(at, attributeEnd(a), u"o atributo %1 de <%2>"_s.arg(QString::fromUtf8(name), QString::fromUtf8(element)));
        } else if (element == "a" && name == "href") {
            judgeLink(a);
        } else if (element == "img" && name == "src") {
            judgePicture(a);
        } else if (name == "style") {
            // value has its entities decoded and its quotes gone, the original has both; judgeCss
            // compares the two spellings.
            const qsizetype from = offsetOf(a.original_value.data);
            judgeCss(decodeCss(value), from, QByteArray(a.original_value.data, qsizetype(a.original_value.length)));
        }
    }
}

void Judge::judgeLink(const GumboAttribute &a)
{
    // A link that fails loses only its href, so its text stays. This includes relative ones such
    // as "pagina.html", which have no base in a message.
    const QString value = QString::fromUtf8(a.value).trimmed();
    const QString c = compact(value);
    // The unsubscribe field is the program's own address; no other field may begin an address,
    // since a contact's value could name any scheme.
    if (c.isEmpty() || c.startsWith(u'#') || c.startsWith(u"http://"_s) || c.startsWith(u"https://"_s) ||
        c.startsWith(u"mailto:"_s) || value.startsWith(u"{{DESCADASTRO}}"_s))
        return;
    remove(attributeStart(a), attributeEnd(a),
           u"o endereço %1 de <a>, que não é http:, https:, mailto: nem #"_s.arg(value.left(60)));
}

void Judge::judgePicture(const GumboAttribute &a)
{
    qsizetype start = offsetOf(a.original_value.data);
    qsizetype end = start + qsizetype(a.original_value.length);
    // original_value includes the quotes; the range must leave them out so that the replacement
    // stays quoted.
    if (end > start && (m_text.at(start) == '"' || m_text.at(start) == '\'')) {
        ++start;
        --end;
    }
    judgePictureUrl(QString::fromUtf8(a.value), attributeStart(a), start, end);
}

// offset serves the line number in messages, while start and end are what the caller will
// overwrite. For an attribute the first lies before the other two.
void Judge::judgePictureUrl(const QString &url, qsizetype offset, qsizetype start, qsizetype end)
{
    const QString trimmed = url.trimmed();
    const QString c = compact(trimmed);
    // Empty and http(s) addresses stay as written and are not listed, so no file is looked up for
    // them.
    if (c.isEmpty() || isRemote(trimmed))
        return;
    if (c.startsWith(u"data:"_s))
        refuse(offset, u"a imagem %1... vem dentro do HTML (data:); salve a imagem como arquivo"_s.arg(trimmed.left(30)));
    // cid: is the mark of a stored campaign. A page from a folder may not have one, and in a
    // campaign it must name one of the campaign's pictures.
    if (c.startsWith(u"cid:"_s)) {
        if (m_source == PictureSource::Folder)
            refuse(offset, u"a imagem %1 se refere a uma parte de outra mensagem; use o arquivo da imagem"_s.arg(trimmed));
        if (!m_cids.contains(trimmed.sliced(4)))
            refuse(offset, u"a imagem %1 não está entre as imagens da campanha"_s.arg(trimmed));
        pictures.append({start, end, trimmed, lineOf(offset)});
        return;
    }
    // In a campaign only remote and cid: addresses are left by now, so a file path means a page
    // that did not come through the import.
    if (m_source == PictureSource::Campaign)
        refuse(offset, u"a imagem %1 não está entre as imagens da campanha; importe o HTML com as imagens ao lado "
                       "dele ou em pastas abaixo dele"_s.arg(trimmed));
    // Leaves just paths for the import to resolve; this also stops "c:/a.png" and "//host/a.png".
    // Where the path leads is checked in FolderPictures.
    if (hasScheme(c) || c.startsWith(u"//"_s))
        refuse(offset, u"a imagem %1 não é um arquivo da pasta do HTML; ponha as imagens ao lado do HTML ou em pastas "
                       "abaixo dele"_s.arg(trimmed));
    pictures.append({start, end, trimmed, lineOf(offset)});
}

void Judge::judgeCss(const QString &decoded, qsizetype regionStart, const QByteArray &raw)
{
    const QString lower = decoded.toLower();
    // Searched in the decoded, lowercased CSS, so an escape or capitals do not hide a word. One
    // match refuses the whole page.
    static const QRegularExpression banned(u"(expression\\s*\\(|@import|behavior|-moz-binding|image-set\\s*\\(|"
                                           "\\bimage\\s*\\()"_s);
    if (const QRegularExpressionMatch m = banned.match(lower); m.hasMatch())
        refuse(regionStart, u"o estilo (CSS) tem %1, que não é aceito em e-mail"_s.arg(m.captured(1)));
    static const QRegularExpression url(uR"re(\burl\(\s*(?:"([^"]*)"|'([^']*)'|([^)"'\s]*))\s*\))re"_s,
                                        QRegularExpression::CaseInsensitiveOption);
    QStringList seen;
    auto it = url.globalMatch(decoded);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // At most one of the three groups matches (double quotes, single quotes, none) and the
        // others are empty, so joining them gives the address.
        seen << (m.captured(1) + m.captured(2) + m.captured(3)).trimmed();
    }
    // Each "url(" must have been read by the pattern. An unclosed url("a.png counts as one but
    // matches none, and is refused rather than passed over.
    if (seen.size() != lower.count(u"url("_s))
        refuse(regionStart, u"o estilo (CSS) tem um url() que não se lê; escreva o endereço entre aspas"_s);
    if (seen.isEmpty())
        return;
    // The addresses are rewritten where the text has them, so the text must spell them as the reader
    // reads them.
    const QString text = QString::fromUtf8(raw);
    QList<PictureRef> written = pictureRefs(text);
    QStringList writtenUrls;
    for (const PictureRef &r : std::as_const(written))
        writtenUrls << r.url.trimmed();
    // Equal lists prove that each address found in the source is the one the reader sees, in the
    // same order, so rewriting the source bytes is enough.
    if (writtenUrls != seen)
        refuse(regionStart, u"o estilo (CSS) escreve um url() com escapes, entidades ou comentários; escreva os "
                            "endereços por extenso"_s);
    // Two positions move together: chars counts UTF-16 units of text, bytes the matching offset in
    // m_text. With regionStart 100 and "é url(a.png)", the 6 units before the address take 7
    // bytes, so it spans [107, 112).
    qsizetype chars = 0;
    qsizetype bytes = regionStart;
    for (const PictureRef &r : std::as_const(written)) {
        bytes += QStringView(text).sliced(chars, r.start - chars).toUtf8().size();
        const QStringView u = QStringView(text).sliced(r.start, r.end - r.start);
        // Blanks inside the quotes are left out of the range, which then covers exactly the
        // trimmed address.
        qsizetype lead = 0;
        while (lead < u.size() && u[lead].isSpace())
            ++lead;
        qsizetype trail = u.size();
        while (trail > lead && u[trail - 1].isSpace())
            --trail;
        const qsizetype start = bytes + u.first(lead).toUtf8().size();
        const qsizetype end = start + u.sliced(lead, trail - lead).toUtf8().size();
        // Advances over the whole address, blanks included, to stay in step with chars = r.end.
        bytes += u.toUtf8().size();
        chars = r.end;
        judgePictureUrl(u.toString(), start, start, end);
    }
}

void Judge::comment(GumboNode *node)
{
    const GumboText &t = node->v.text;
    const qsizetype at = offsetOf(t.original_text.data);
    // Recorded even when the comment is kept, so that tags written inside it are not reported as
    // dropped.
    m_seen.append({at, at + qsizetype(t.original_text.length)});
    // What Outlook reads inside a conditional comment escapes every other reader, and this check too.
    const QString text = QString::fromUtf8(t.text).trimmed().toLower();
    // Catches "<!--[if mso]>...", which goes with its content, and also lone markers such as
    // "<![if !mso]>" and "<![endif]>", which the parser reads as comments of their own. What
    // stands between lone markers stays and is judged as normal content. Other comments are kept.
    if (text.startsWith(u"[if"_s) || text.startsWith(u"[endif"_s) || text.startsWith(u"<![endif"_s))
        remove(at, at + qsizetype(t.original_text.length), u"um comentário condicional <!--%1"_s.arg(text.left(12)));
}

// Tags the parse drops (a <frame> in the body, a second <body>) are cut too: another reader may not
// drop them.
void Judge::droppedTags()
{
    // Sorted by start so that one forward sweep can follow the "<" positions; the ranges may nest,
    // hence the running maximum of their ends.
    std::sort(m_seen.begin(), m_seen.end(), [](const Cut &a, const Cut &b) { return a.start < b.start; });
    qsizetype next = 0; // index into m_seen
    qsizetype seenUpTo = 0;
    for (qsizetype i = m_text.indexOf('<'); i >= 0 && i + 1 < m_text.size(); i = m_text.indexOf('<', i + 1)) {
        while (next < m_seen.size() && m_seen.at(next).start <= i)
            seenUpTo = std::max(seenUpTo, m_seen.at(next++).end);
        // Only a letter after "<" starts a tag: "a < b" and end tags are left alone.
        if (i < seenUpTo || !isalpha(static_cast<unsigned char>(m_text.at(i + 1))))
            continue;
        // A ">" within quotes does not end the tag, so <frame title="a>b"> is cut whole.
        char quote = 0;
        qsizetype end = i + 1;
        for (; end < m_text.size(); ++end) {
            const char ch = m_text.at(end);
            if (quote)
                quote = ch == quote ? 0 : quote;
            else if (ch == '"' || ch == '\'')
                quote = ch;
            else if (ch == '>')
                break;
        }
        // Steps past the ">", or stops at the end of the text when the tag is never closed.
        end = std::min(end + 1, m_text.size());
        qsizetype nameEnd = i + 1;
        while (nameEnd < end && (isalnum(static_cast<unsigned char>(m_text.at(nameEnd))) || m_text.at(nameEnd) == ':'))
            ++nameEnd;
        remove(i, end, u"<%1> fora do lugar"_s.arg(QString::fromUtf8(m_text.sliced(i + 1, nameEnd - i - 1)).toLower()));
        // The search goes on right after the cut, so a "<" inside one of its attributes is not
        // reported again.
        i = end - 1;
    }
}

qsizetype Judge::subtreeEnd(GumboNode *node) const
{
    // The element's own end tag may be missing or lie before some of its content, so the end is
    // the furthest byte of any tag, text or comment below it. An explicit stack is used for the
    // same reason as in run.
    qsizetype end = 0;
    std::vector<const GumboNode *> stack{node};
    while (!stack.empty()) {
        const GumboNode *n = stack.back();
        stack.pop_back();
        if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
            const GumboElement &e = n->v.element;
            if (e.original_tag.length > 0)
                end = std::max(end, qsizetype(e.start_pos.offset + e.original_tag.length));
            if (e.original_end_tag.length > 0)
                end = std::max(end, qsizetype(e.end_pos.offset + e.original_end_tag.length));
            for (unsigned i = 0; i < e.children.length; ++i)
                stack.push_back(static_cast<const GumboNode *>(e.children.data[i]));
        } else if (n->type != GUMBO_NODE_DOCUMENT) {
            const GumboText &t = n->v.text;
            if (t.original_text.length > 0)
                end = std::max(end, offsetOf(t.original_text.data) + qsizetype(t.original_text.length));
        }
    }
    return end;
}

qsizetype Judge::attributeStart(const GumboAttribute &a) const
{
    // Takes the blanks before the name too: cutting foo from <td foo="1" width="2"> leaves <td
    // width="2">.
    qsizetype at = offsetOf(a.original_name.data);
    while (at > 0 && QByteArrayView(" \t\r\n\f").contains(m_text.at(at - 1)))
        --at;
    return at;
}

qsizetype Judge::attributeEnd(const GumboAttribute &a) const
{
    // The value's closing quote is part of original_value; an attribute without a value ends with
    // its name.
    if (a.original_value.length > 0)
        return offsetOf(a.original_value.data) + qsizetype(a.original_value.length);
    return offsetOf(a.original_name.data) + qsizetype(a.original_name.length);
}

// How deep the elements nest, read from the tags alone; elements whose end tag is optional are not
// counted, as they close each other.
int nestingEstimate(const QByteArray &s)
{
    static const Names flat{"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
                            "source", "track", "wbr", "p", "li", "dt", "dd", "tr", "td", "th", "option",
                            "optgroup", "thead", "tbody", "tfoot", "colgroup", "caption", "rb", "rt", "rp",
                            "image", "keygen", "frame", "basefont", "bgsound"};
    // Works on the bytes alone because it has to run before the parser does.
    // "<div><b><br></b></div>" reaches 2: br is in the flat list and does not count.
    int depth = 0;
    int deepest = 0;
    for (qsizetype i = s.indexOf('<'); i >= 0 && i + 1 < s.size(); i = s.indexOf('<', i)) {
        // Tags within a comment open nothing; a comment left open ends the scan.
        if (QByteArrayView(s).sliced(i).startsWith("<!--")) {
            const qsizetype end = s.indexOf("-->", i + 4);
            i = end < 0 ? s.size() : end + 3;
            continue;
        }
        const bool endTag = s.at(i + 1) == '/';
        qsizetype q = i + 1 + (endTag ? 1 : 0);
        const qsizetype p = q;
        while (q < s.size() && (isalnum(static_cast<unsigned char>(s.at(q))) || s.at(q) == ':' || s.at(q) == '-'))
            ++q;
        const qsizetype close = s.indexOf('>', q);
        // A "<" with no name after it, or with no ">" further on, is text. Moving one byte on
        // keeps the loop from finding it again.
        if (q == p || close < 0) {
            ++i;
            continue;
        }
        const QByteArray name = s.sliced(p, q - p).toLower();
        i = close + 1;
        if (endTag) {
            // A stray end tag must not bring the depth below zero, where it would hide as many
            // real levels later.
            if (!flat.contains(name) && depth > 0)
                --depth;
        } else if (rawTextElements().contains(name) || name == "script") {
            const qsizetype end = s.indexOf("</" + name, i);
            i = end < 0 ? s.size() : end;
        } else if (!flat.contains(name) && s.at(close - 1) != '/') {
            deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}

} // namespace

QStringList removalNotes(const QList<HtmlRemoval> &removed)
{
    QMap<QString, QList<int>> lines; // by what, in order of first line
    // The map sorts by its key, so this list is what keeps the notes in the order of their first
    // removal.
    QStringList order;
    for (const HtmlRemoval &r : removed) {
        if (!lines.contains(r.what))
            order << r.what;
        lines[r.what] << r.line;
    }
    QStringList out;
    for (const QString &what : std::as_const(order)) {
        const QList<int> &at = lines[what];
        QStringList shown;
        // With seven removals of a kind, the note shows five line numbers and then "e mais 2".
        for (qsizetype i = 0; i < std::min<qsizetype>(at.size(), 5); ++i)
            shown << QString::number(at[i]);
        QString where = at.size() == 1 ? u"linha "_s + shown.first() : u"linhas "_s + shown.join(u", "_s);
        if (at.size() > 5)
            where += u" e mais %1"_s.arg(at.size() - 5);
        out << u"%1 (%2)"_s.arg(what, where);
    }
    return out;
}

void checkControlCharacters(const QString &text, const QString &place)
{
    // Tab, CR and LF are the only characters below U+0020 let through; U+007F to U+009F are
    // refused as well. The message pads the code to four digits, as in U+000b.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if ((u < 0x20 && u != u'\t' && u != u'\r' && u != u'\n') || (u >= 0x7f && u <= 0x9f))
            throw common::Error(u"%1, linha %2: há um caractere de controle (U+%3), que não vai num e-mail; "
                                "apague-o ou salve o arquivo de novo como texto"_s.arg(place)
                                    .arg(lineAt(text, i))
                                    .arg(uint(u), 4, 16, QChar(u'0')));
    }
}

CheckedHtml checkHtml(const QString &html, const QString &place, PictureSource source, const QSet<QString> &cids)
{
    checkControlCharacters(html, place);
    CheckedHtml out;
    out.utf8 = html.toUtf8();
    // Must precede the first Parse, whose time grows with the depth; exactly 5000 levels still
    // pass.
    if (nestingEstimate(out.utf8) > kMaxNesting)
        throw common::Error(u"%1: o HTML põe mais de %2 elementos um dentro do outro; nenhum leitor de e-mail o "
                            "mostra"_s.arg(place).arg(kMaxNesting));
    for (int pass = 1;; ++pass) {
        const Parse parse(out.utf8);
        Judge judge(out.utf8, place, source, cids);
        judge.run(parse.output->document);
        // Offsets from a pass with cuts would no longer fit the shortened text, so its pictures
        // are discarded and collected anew.
        if (judge.cuts.isEmpty()) {
            out.pictures = std::move(judge.pictures);
            return out;
        }
        // The fourth pass may only confirm: three passes can cut, and if this one still finds
        // something the page is refused.
        if (pass == kMaxPasses)
            throw common::Error(u"%1: o HTML muda a cada parte removida; corrija-o num editor de HTML"_s.arg(place));
        out.removed += judge.removed;
        // Last in the pass because judge and the parse tree point into the old bytes; nothing may
        // read them after this assignment.
        out.utf8 = applyCuts(out.utf8, judge.cuts);
    }
}

} // namespace campaign
