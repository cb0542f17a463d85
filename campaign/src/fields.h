#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace campaign {

enum class Field { Nome, Fantasia, Cnpj, Cidade, Estado, Email, Descadastro };

// One "{{NAME}}" in a text: [start, end) covers the braces.
struct FieldRef {
    qsizetype start = 0;
    qsizetype end = 0;
    QString name;
};

// Every "{{...}}" of the text, in order; "{{" without its "}}" on the same line is text.
QList<FieldRef> fieldRefs(const QString &text);
std::optional<Field> fieldByName(QStringView name);
// The line (from 1) the position lies on.
int lineAt(const QString &text, qsizetype position);

} // namespace campaign

namespace campaign {

// A picture the HTML refers to (img src, CSS url()): [start, end) covers the address alone, without
// its quotes.
struct PictureRef {
    qsizetype start = 0;
    qsizetype end = 0;
    QString url;
};
QList<PictureRef> pictureRefs(const QString &html);

} // namespace campaign
