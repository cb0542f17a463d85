#pragma once

#include <QString>

#include <exception>
#include <functional>

class QWidget;

// The caption of every box: the product's name, whatever the program file is called.
QString applicationTitle();

// The text of the application error box: the message with a full stop appended, unless its last
// character's code is not above that of the full stop (the stop itself, blanks, line breaks and the
// punctuation from "!" to "-"). An empty message stays empty.
QString errorBoxText(const QString &message);


// Shows the application error box with a ready text; tests replace it to count the boxes.
using ErrorBox = std::function<void(const QString &text)>;

// Error icon, one OK button, the application's title as caption.
void showApplicationErrorBox(QWidget *parent, const QString &text);
