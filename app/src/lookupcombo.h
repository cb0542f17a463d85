#pragma once

#include <QComboBox>
#include <QVariant>

// A picker over the values of one column; its text is the chosen value, or empty while none is chosen.
class LookupCombo : public QComboBox {
    Q_OBJECT
public:
    explicit LookupCombo(QWidget *parent = nullptr);

    // Lists the values (a null as an empty row) and chooses none.
    void setValues(const QList<QVariant> &values);
    void clearChoice();
    // Chooses the value, listed at the end when the list lacks it (a value that entered the base after
    // the list was read); the empty text chooses none.
    void choose(const QString &value);
    QString text() const;
};
