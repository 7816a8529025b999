#pragma once

// Pictures for the photo tests, written by Qt's image writer. Header only: a test program that includes
// it links Qt's GUI module, the support library does not.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

// A picture of one colour as JPEG bytes (Qt's default quality).
inline QByteArray jpegPicture(int width, int height, Qt::GlobalColor color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}
