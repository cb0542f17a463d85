#pragma once

#include <QByteArray>

// The pages a recipient's browser sees, in Portuguese, without scripts.
namespace unsubscribe::pages {

// One button that posts the one-click request to the page's own address.
QByteArray confirmForm();
QByteArray done();
QByteArray notFound();
QByteArray tooMany();
QByteArray badRequest();

} // namespace unsubscribe::pages
