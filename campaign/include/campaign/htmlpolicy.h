#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

// What a campaign's HTML may hold: one table of the elements, attributes and addresses mail readers
// render, judged over an HTML5 parse of the text. The text is never written anew: what the table
// does not keep is cut out of the operator's own text, so an export and a new import give it back.
namespace campaign {

// A part of the HTML that the check cut out: what it was and the line it began on.
struct HtmlRemoval {
    int line = 0;
    QString what; // "<iframe>", "o atributo srcdoc de <iframe>", ...
};

// "<iframe> (linha 3)", one line per kind of part, its lines after it (at most a few).
QStringList removalNotes(const QList<HtmlRemoval> &removed);

// Where an HTML's pictures come from: files of its folder (an import) or the campaign's own inline
// parts, referenced as cid: (a stored campaign).
enum class PictureSource { Folder, Campaign };

// A picture the HTML takes from its folder (img src, CSS url()), or a cid: reference of a stored
// campaign: [start, end) covers the address, without its quotes, in the checked HTML's UTF-8.
struct PictureUse {
    qsizetype start = 0;
    qsizetype end = 0;
    QString url; // as the reader sees it: entities and CSS escapes decoded
    int line = 0;
};

struct CheckedHtml {
    QByteArray utf8; // the HTML, the removed parts cut out
    QList<HtmlRemoval> removed;
    QList<PictureUse> pictures;
    QString html() const { return QString::fromUtf8(utf8); }
};

// Judges the HTML against the table. Refused, as common::Error "<place>, linha N: ...": a script, a
// form, an on... attribute, a javascript:, vbscript: or data: address in any attribute (after
// entities, blanks and control characters), CSS with url() to anything but the pictures, expression(),
// @import or behavior, a picture that is not a file of the folder (Folder), a cid: without its part
// (cids, for Campaign), a NUL or another control character but tab, CR and LF. Cut out and listed:
// frames, objects, form controls, meta, base, link, elements and attributes outside the table,
// links other than http:, https:, mailto: and #, conditional comments, tags the parse drops.
// Pictures on the web (http:, https:) stay as they are.
CheckedHtml checkHtml(const QString &html, const QString &place, PictureSource source,
                      const QSet<QString> &cids = {});

// A NUL or another control character (tab, CR and LF apart) of the text is common::Error
// "<place>, linha N: ...".
void checkControlCharacters(const QString &text, const QString &place);

} // namespace campaign
