// Qt's side of the Windows-1251 conversions: what the window sends to the database and how it
// shows the texts that come back.
#include "app/text_codec.h"

#include <QtTest>
#include <string>

using namespace lomaxit::app;

// Checks the conversions between QString and Windows-1251 bytes in both directions, and the
// reading of messages whose encoding is not known beforehand. Tables cover chosen texts, and a
// loop sends the byte values through FromWin1251 and back through ToWin1251.
class TextCodecTest : public QObject {
  Q_OBJECT

 private slots:
  void toWin1251_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ascii") << QString("SYSDBA") << QByteArray("SYSDBA");
    QTest::newRow("cyrillic") << QString("Пётр Ёлкин")
                              << QByteArray("\xCF\xB8\xF2\xF0 \xA8\xEB\xEA\xE8\xED");
    QTest::newRow("typographic") << QString("«€№»") << QByteArray("\xAB\x88\xB9\xBB");
    QTest::newRow("no byte for it") << QString("Zoë 中") << QByteArray("Zo? ?");
    // The emoji is two UTF-16 units but gives one question mark, so four units become three bytes.
    QTest::newRow("outside the BMP is one character") << QString("a😀b") << QByteArray("a?b");
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) + "x" << QByteArray("?x");
    QTest::newRow("empty") << QString() << QByteArray();
  }
  void toWin1251() {
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(QByteArray::fromStdString(ToWin1251(text)), bytes);
  }

  void fromWin1251ReadsEveryByte() {
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the
    // loop.
    for (int b = 0; b <= 0xFF; ++b) {
      const std::string byte(1, static_cast<char>(b));
      const QString text = FromWin1251(byte);
      QCOMPARE(text.size(), 1);
      // Windows-1251 assigns no character to 0x98. It reads as U+FFFD, which has no byte to return
      // to.
      if (b == 0x98) {
        QCOMPARE(text.at(0), QChar(QChar::ReplacementCharacter));
        continue;
      }
      QCOMPARE(QByteArray::fromStdString(ToWin1251(text)), QByteArray::fromStdString(byte));
    }
    QCOMPARE(FromWin1251("\xC8\xE2\xE0\xED"), QString("Иван"));
  }

  void fromMessage_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("utf-8 stays") << QByteArray("Не могу: нет файла")
                                 << QString("Не могу: нет файла");
    // 0xE0 opens a three-byte UTF-8 sequence, but an apostrophe follows, so the bytes are not
    // valid UTF-8 and are read as Windows-1251.
    QTest::newRow("windows-1251 is read as such")
        << QByteArray("'17\xE0' is not a valid integer value")
        << QString("'17а' is not a valid integer value");
    QTest::newRow("ascii") << QByteArray("plain") << QString("plain");
  }
  void fromMessage() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(FromMessage(std::string_view(bytes.constData(), bytes.size())), text);
  }
};

QTEST_APPLESS_MAIN(TextCodecTest)

#include "text_codec_test.moc"
