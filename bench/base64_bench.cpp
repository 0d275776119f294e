#include "engine/Codecs.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <cstdio>
#include <cstring>

namespace {

QByteArray randomBytes(qsizetype length)
{
    QByteArray data(length, Qt::Uninitialized);
    QRandomGenerator random(42);
    for (qsizetype i = 0; i < length; ++i)
        data[i] = static_cast<char>(random.bounded(256));
    return data;
}

// One attachment piece as the composer encodes it, and a larger buffer.
void BM_EncodeBase64Bytes(benchmark::State& state)
{
    const QByteArray source = randomBytes(state.range(0));
    for (auto _ : state) {
        QByteArray data = source;
        benchmark::DoNotOptimize(EncodeBase64Bytes(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeBase64Bytes)->Arg(11400)->Arg(1 << 20);

void BM_UUEncodeLine(benchmark::State& state)
{
    const QByteArray bytes = randomBytes(45);
    QString line;
    for (const char c : bytes)
        line += QChar(static_cast<unsigned char>(c));
    for (auto _ : state)
        benchmark::DoNotOptimize(UUEncodeLine(line));
    state.SetBytesProcessed(state.iterations() * 45);
}
BENCHMARK(BM_UUEncodeLine);

// Encodes the file in pieces of 11400 bytes, as attachments are sent, and writes the result to
// standard output; the encoding time alone goes to standard error. The file is read and the
// output written in blocks of 100 pieces, so that the run times the encoder rather than
// thousands of small system calls.
int encodeFile(const char* path)
{
    constexpr qsizetype kPiece = 11400;
    constexpr qsizetype kPiecesPerBlock = 100;
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    QByteArray block(kPiece * kPiecesPerBlock, Qt::Uninitialized);
    QByteArray piece;
    // Room for the encoding of one block, allocated once.
    QByteArray output(kPiecesPerBlock * (kPiece / 57) * 78, Qt::Uninitialized);
    qint64 encodeNanoseconds = 0;
    qint64 total = 0;
    QElapsedTimer timer;
    for (;;) {
        qint64 got = 0;
        while (got < block.size()) {
            const qint64 n = file.read(block.data() + got, block.size() - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (got <= 0)
            break;
        qsizetype filled = 0;
        for (qint64 at = 0; at < got; at += kPiece) {
            piece = block.mid(at, std::min<qint64>(kPiece, got - at));
            timer.start();
            const QByteArray encoded = EncodeBase64Bytes(piece);
            encodeNanoseconds += timer.nsecsElapsed();
            std::memcpy(output.data() + filled, encoded.constData(), encoded.size());
            filled += encoded.size();
        }
        total += filled;
        if (std::fwrite(output.constData(), 1, filled, stdout) != static_cast<size_t>(filled))
            return 1;
        if (got < block.size())
            break;
    }
    std::fprintf(stderr, "encoded %lld bytes in %.3f s\n", static_cast<long long>(total), encodeNanoseconds / 1e9);
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--encode-file") == 0)
        return encodeFile(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
