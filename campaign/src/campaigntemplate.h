#pragma once

#include "fields.h"

#include <campaign/campaigns.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <utility>

namespace campaign {

// The values of one contact's personal fields, indexed by Field.
using FieldValues = std::array<QString, 7>;

// A text split at its personal fields.
struct FieldText {
    struct Piece {
        QString literal;
        int field = -1; // a Field, or -1 for literal text
    };
    QList<Piece> pieces;
    bool hasFields = false;

    static FieldText parse(const QString &text);
    QString fill(const FieldValues &values) const;
};

// An operator's campaign made ready to render: its parts split at the fields, the lines without a
// field already in quoted-printable, the pictures already in base64. Filling it per contact then only
// encodes the lines that carry a field.
class CampaignTemplate {
public:
    explicit CampaignTemplate(const Campaign &campaign);

    const Campaign &campaign() const { return m_campaign; }
    const FieldText &subject() const { return m_subject; }
    // The HTML or the text part's body in quoted-printable, values filled (HTML-escaped ones for the HTML).
    void appendHtml(QByteArray &out, const FieldValues &escaped) const { appendBody(out, m_html, escaped); }
    void appendText(QByteArray &out, const FieldValues &values) const { appendBody(out, m_text, values); }
    // Every picture's part headers and base64 body, each starting with its boundary line.
    void appendPictures(QByteArray &out, const QByteArray &boundary) const;
    qsizetype sizeHint() const { return m_sizeHint; }

private:
    struct Line {
        QByteArray encoded; // lines without a field, joined, in quoted-printable
        FieldText fields;   // a line with fields, encoded at each render
    };
    static QList<Line> compile(const QString &text);
    static void appendBody(QByteArray &out, const QList<Line> &lines, const FieldValues &values);

    Campaign m_campaign;
    FieldText m_subject;
    QList<Line> m_html;
    QList<Line> m_text;
    // Each part's headers (after the boundary line) and its base64 body, shared with the campaign's.
    QList<std::pair<QByteArray, QByteArray>> m_pictureParts;
    qsizetype m_sizeHint = 0;
};

} // namespace campaign
