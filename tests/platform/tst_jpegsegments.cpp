/*
 * Builds small JPEG byte streams from hand-made segments and checks them with WalkJpegHeader, the
 * segment kind tests, FindXmpPacket and JpegRunsToItsEnd. Each whole stream is SOI, the header
 * segments, an SOS segment, coded scan bytes and EOI. The broken cases cut or corrupt one of those
 * parts. Each states whether the header walk and the check for a complete file should still pass.
 */
#include "platform/media/JpegSegments.h"

#include <QtTest>

using namespace kalvuna;
using namespace Qt::StringLiterals;

namespace {

// Prefixes the payload with 0xFF, the marker and a big-endian length that counts the two length
// bytes but not the marker. For example, a 4-byte payload gets length 6, written as 0x00 0x06.
QByteArray Segment(uchar marker, const QByteArray &payload)
{
    const qsizetype length = payload.size() + 2;
    QByteArray bytes;
    bytes += char(0xFF);
    bytes += char(marker);
    bytes += char(length >> 8);
    bytes += char(length & 0xFF);
    return bytes + payload;
}

const QByteArray Soi = "\xFF\xD8"_ba;
const QByteArray Eoi = "\xFF\xD9"_ba;
const QByteArray App0 = Segment(0xE0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"_ba);
const QByteArray Exif = Segment(0xE1, "Exif\0\0II*\0"_ba);
const QByteArray Xmp = Segment(0xE1, "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"_ba);
const QByteArray Iptc = Segment(0xED, "Photoshop 3.0\0"
                                      "8BIM"_ba);
const QByteArray Dqt = Segment(0xDB, QByteArray(65, '\x01'));
const QByteArray Sos = Segment(0xDA, "\x01\x01\x00\x00\x3F\x00"_ba);
// Coded bytes with a stuffed 0xFF and a restart marker, which are no end of the scan.
const QByteArray Coded = "\x12\x34\xFF\x00\x56\xFF\xD0\x78"_ba;

QByteArray Jpeg(const QByteArray &header)
{
    return Soi + header + Sos + Coded + Eoi;
}

} // namespace

class TestJpegSegments : public QObject {
    Q_OBJECT
private slots:
    void WalksHeader()
    {
        const QByteArray data = Jpeg(App0 + Exif + Iptc + Dqt + Xmp);
        const std::optional<JpegHeader> header = WalkJpegHeader(data);
        QVERIFY(header);
        QCOMPARE(header->segments.size(), size_t(5));
        QCOMPARE(header->segments[0].marker, uchar(0xE0));
        // The first segment starts right after the two SOI bytes. Its size covers marker, length
        // and payload, the whole bytes Segment built.
        QCOMPARE(header->segments[0].offset, 2);
        QCOMPARE(header->segments[0].size, App0.size());
        QVERIFY(IsExifSegment(header->segments[1]));
        QVERIFY(IsIptcSegment(header->segments[2]));
        // Index 3 is the Dqt segment, which is none of the metadata kinds.
        QVERIFY(!IsExifSegment(header->segments[3]) && !IsXmpSegment(header->segments[3]));
        QVERIFY(IsXmpSegment(header->segments[4]));
        // scanOffset points at the first byte of the SOS segment's marker.
        QCOMPARE(header->scanOffset, data.indexOf(Sos));
        // The packet returned is the payload after the namespace name and its closing NUL.
        QCOMPARE(FindXmpPacket(data), std::optional<QByteArray>("<x:xmpmeta/>"_ba));
        QVERIFY(JpegRunsToItsEnd(data));
    }

    void RefusesBrokenFiles_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("headerWalks");
        QTest::addColumn<bool>("runsToEnd");
        const QByteArray whole = Jpeg(App0 + Dqt);
        QTest::newRow("whole") << whole << true << true;
        QTest::newRow("fill bytes before markers")
            << Soi + "\xFF\xFF"_ba + App0 + "\xFF"_ba + Sos + Coded + Eoi << true << true;
        QTest::newRow("empty") << QByteArray() << false << false;
        QTest::newRow("no SOI") << whole.sliced(2) << false << false;
        QTest::newRow("a PNG") << "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"_ba << false << false;
        QTest::newRow("cut after the header") << Soi + App0 + Dqt << false << false;
        QTest::newRow("cut inside the SOS") << Soi + App0 + Sos.left(5) << false << false;
        // Chopping three bytes removes EOI and one coded byte: the header is intact, but the file
        // no longer runs to its end.
        QTest::newRow("cut in the scan") << whole.chopped(3) << true << false;
        // The length field claims far more bytes than the four that follow.
        QTest::newRow("segment length past the end") << Soi + "\xFF\xE1\xFF\xF0"_ba + "Exif" << false << false;
        // A length of 1 cannot even cover the two length bytes themselves.
        QTest::newRow("segment length below 2") << Soi + "\xFF\xE0\x00\x01"_ba + Sos + Coded + Eoi << false << false;
        QTest::newRow("garbage between segments") << Soi + App0 + "\x00"_ba + Sos + Coded + Eoi << false << false;
        // With no SOS there is no header to walk, yet the stream still ends properly at EOI.
        QTest::newRow("end before any scan") << Soi + App0 + Eoi << false << true;
        // A payload of 65533 bytes gives length 65535, the largest the two length bytes can hold.
        QTest::newRow("APP1 of 64 KiB") << Jpeg(Segment(0xE1, QByteArray(65533, 'a'))) << true << true;
        QByteArray many = Soi;
        // Counting i from 0 through MaxJpegHeaderSegments adds one empty segment more than the
        // limit, each 4 bytes long.
        for (int i = 0; i <= MaxJpegHeaderSegments; ++i)
            many += Segment(0xFE, {});
        QTest::newRow("too many segments") << many + Sos + Coded + Eoi << false << false;
    }
    void RefusesBrokenFiles()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, headerWalks);
        QFETCH(bool, runsToEnd);
        QCOMPARE(WalkJpegHeader(data).has_value(), headerWalks);
        QCOMPARE(JpegRunsToItsEnd(data), runsToEnd);
    }

    void FindsNoPacketWithoutXmp()
    {
        QVERIFY(!FindXmpPacket(Jpeg(App0 + Exif)));
        // The namespace without its closing NUL is another segment's name.
        QVERIFY(!FindXmpPacket(Jpeg(Segment(0xE1, "http://ns.adobe.com/xap/1.0/x"_ba))));
    }
};

QTEST_GUILESS_MAIN(TestJpegSegments)
#include "tst_jpegsegments.moc"
