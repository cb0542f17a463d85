// Draws the campaign picture that goes out with every campaign e-mail and writes it as a JPEG.
// Usage: make_campaign_picture <output.jpg> (the suffix picks the format)

#include <campaign/company.h>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QTextStream>

// Paints from back to front, each shape covering what lies below it. Returns 0 when the picture is
// written, 1 when saving fails and 2 for a wrong argument count.
int main(int argc, char *argv[])
{
    // Runs during the build, where there is no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before text is drawn, and reads the platform variable as it starts, so that is
    // set above.
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 2) {
        QTextStream(stderr) << "usage: make_campaign_picture <output.jpg>\n";
        return 2;
    }

    // The pixels start uninitialised; the gradient fill below covers them all.
    QImage image(600, 300, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, image.height());
    sky.setColorAt(0, QColor(0x1d, 0x4e, 0x89));
    sky.setColorAt(1, QColor(0x0b, 0x2a, 0x4a));
    painter.fillRect(image.rect(), sky);

    // A stack of documents: the invoices the product issues.
    for (int i = 0; i < 3; ++i) {
        // Each sheet lies 14 pixels further right and down, so the last one, at (458, 88), is on
        // top.
        const QRectF sheet(430 + i * 14, 60 + i * 14, 110, 150);
        painter.setPen(QPen(QColor(0x9a, 0xb4, 0xd0), 2));
        painter.setBrush(QColor(0xf4, 0xf7, 0xfb));
        painter.drawRoundedRect(sheet, 6, 6);
    }
    painter.setPen(QPen(QColor(0x5b, 0x86, 0xb5), 4, Qt::SolidLine, Qt::RoundCap));
    for (int row = 0; row < 6; ++row) {
        // Rows run from y = 110 to 200, inside the top sheet; odd ones stop 20 pixels short, like
        // uneven text.
        const qreal y = 110 + row * 18;
        painter.drawLine(QPointF(474, y), QPointF(row % 2 ? 540 : 560, y));
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x3c, 0xb3, 0x71));
    // Centred near the top sheet's lower right corner (568, 238), so the disc overhangs it.
    painter.drawEllipse(QPointF(556, 222), 24, 24);
    painter.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(545, 222), QPointF(553, 231), QPointF(568, 213)}));

    QFont font(QStringLiteral("DejaVu Sans"));
    painter.setPen(Qt::white);
    // Sized in pixels, so the layout does not depend on the screen's resolution. The painter keeps
    // a copy of the font, hence setFont() after each change.
    font.setPixelSize(34);
    font.setBold(true);
    painter.setFont(font);
    // The point is the left end of the baseline, not the top of the text.
    painter.drawText(QPointF(30, 80), QStringLiteral("NFe • NFCe • CTe"));
    font.setPixelSize(20);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QPointF(30, 125), QStringLiteral("Sistema completo e acessível"));
    painter.drawText(QPointF(30, 155), QStringLiteral("para a sua empresa"));
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(QColor(0xcf, 0xe0, 0xf2));
    painter.drawText(QPointF(30, 225), campaign::company::name());
    painter.drawText(QPointF(30, 250), campaign::company::mainPhone());
    painter.drawText(QPointF(30, 275), campaign::company::webAddress());
    // Finishes painting before the image is saved.
    painter.end();

    if (!image.save(args.at(1), nullptr, 80)) {
        QTextStream(stderr) << "cannot write " << args.at(1) << '\n';
        return 1;
    }
    return 0;
}
